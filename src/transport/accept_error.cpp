#include "transport/accept_error.h"

#include <asio/error.hpp>
#include <cerrno>

namespace tavrin {

bool isTransientAcceptError(const std::error_code& ec) {
  // asio reports accept errors in its own category (the raw errno as value), which never
  // compares equal to a std::errc; read the errno of either system category directly.
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category() && ec.category() != std::generic_category())
    return false;
  switch (ec.value()) {
    // Out of descriptors, memory or buffers: accepting works again once they free up.
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    // The peer or the network failed before the connection was taken; the next one may work.
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace tavrin
