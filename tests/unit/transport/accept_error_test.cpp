#include "transport/accept_error.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace tavrin {
namespace {

TEST(AcceptError, ResourceAndPerConnectionErrorsAreTransientInEveryCategory) {
  struct Case {
    const char* name;
    std::error_code ec;
    bool transient;
  };
  const Case cases[] = {
      // What asio's accept really reports: its own category, never equal to a std::errc.
      {"asio too many open files", asio::error::no_descriptors, true},
      {"asio connection aborted", asio::error::connection_aborted, true},
      {"asio connection reset", asio::error::connection_reset, true},
      {"asio no buffer space", asio::error::no_buffer_space, true},
      {"asio no memory", asio::error::no_memory, true},
      {"asio interrupted", asio::error::interrupted, true},
      {"asio network down", asio::error::network_down, true},
      {"asio host unreachable", asio::error::host_unreachable, true},
      {"system file table full", std::error_code(ENFILE, std::system_category()), true},
      {"generic protocol error", std::make_error_code(std::errc::protocol_error), true},
      {"system permission denied by a firewall", std::error_code(EPERM, std::system_category()),
       true},
      // Errors of the listening socket itself: accepting again cannot help.
      {"asio bad descriptor", asio::error::bad_descriptor, false},
      {"asio invalid argument", asio::error::invalid_argument, false},
      {"asio not a socket", asio::error::not_socket, false},
      // Same numbers in categories that are not errno.
      {"asio already open (misc 1, as EPERM)", asio::error::already_open, false},
      {"tls stream truncated", asio::ssl::error::stream_truncated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTransientAcceptError(c.ec), c.transient);
  }
}

}  // namespace
}  // namespace tavrin
