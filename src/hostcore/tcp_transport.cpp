/*
 * Carries legacy frames over blocking sockets and accepts connections with asio. A TCPConnection
 * owns its descriptor and uses two locks, one that keeps whole sends apart and one that guards the
 * closed flag, so close() can interrupt a send or read in progress. The listener keeps its
 * acceptor, retry timer and counters in a State touched on its serial queue; public calls hop onto
 * that queue and wait. Each accept handler passes the new descriptor to onAccept and then arms the
 * next accept, so connections are handed over one at a time.
 */
#include "hostcore/tcp_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "hostcore/log.h"
#include "platform/serial_queue.h"

namespace tavrin::legacy {
namespace {

constexpr int kBacklog = 8;
// Pause before accepting again after a failed accept (out of descriptors, say).
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);

std::string errnoText(int error) { return std::system_category().message(error); }

}  // namespace

// --- TCPConnection ---

TCPConnection::TCPConnection(int fd, std::string peerAddress)
    : fd_(fd), peerAddress_(std::move(peerAddress)) {}

TCPConnection::~TCPConnection() {
  close();
  ::close(fd_);
}

std::unique_ptr<TCPConnection> TCPConnection::connect(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (status != 0 || list == nullptr) {
    if (list) freeaddrinfo(list);
    throw WireError::io(std::string("getaddrinfo: ") + gai_strerror(status));
  }
  // Frees the address list on every way out, the successful return and the final throw alike.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(list, &freeaddrinfo);
  std::string lastError = "no address";
  for (const addrinfo* a = list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return std::make_unique<TCPConnection>(fd, host);
    // Read errno before closing the descriptor, which may overwrite it.
    lastError = errnoText(errno);
    ::close(fd);
  }
  throw WireError::io("connect: " + lastError);
}

// The flag is set before the shutdown, so a thread woken by it already finds the connection closed
// or about to be once the lock is free. Later calls return early, and the descriptor number stays
// reserved until the destructor.
void TCPConnection::close() {
  std::lock_guard lock(closeLock_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

bool TCPConnection::isClosed() const {
  std::lock_guard lock(closeLock_);
  return closed_;
}

void TCPConnection::setNoDelay() {
  if (isClosed()) return;
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// On Linux this bounds the unsent bytes in the socket's queue above which poll stops reporting it
// writable, so it decides when waitWritable succeeds.
void TCPConnection::setNotSentLowWater(int32_t bytes) {
  if (isClosed()) return;
  const int value = bytes;
  setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
}

bool TCPConnection::waitWritable(int32_t timeoutMs) {
  if (isClosed()) return false;
  pollfd p{fd_, POLLOUT, 0};
  // A timeout, an interrupted poll and an error event without POLLOUT all give false; a negative
  // timeout waits without limit.
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLOUT) != 0;
}

void TCPConnection::send(std::span<const uint8_t> bytes) {
  // Held for the whole loop, since the system may take only part of the data per call: 10 bytes
  // may go as 4 and then 6, and another sender must not get in between. close() does not take this
  // lock, so it can end a blocked send.
  std::lock_guard lock(writeLock_);
  if (isClosed()) throw WireError::closed();
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WireError::io(errnoText(errno));
    if (n == 0) throw WireError::closed();
    sent += size_t(n);
  }
}

Bytes TCPConnection::readExactly(size_t count) {
  // Comes before the closed test, so a frame without payload still completes if close() arrives
  // after its type byte was read.
  if (count == 0) return {};
  if (isClosed()) throw WireError::closed();
  Bytes buffer(count);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd_, buffer.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WireError::io(errnoText(errno));
    // recv returns 0 once the peer has ended its side or close() has shut the socket down; bytes
    // already gathered are dropped.
    if (n == 0) throw WireError::closed();
    got += size_t(n);
  }
  return buffer;
}

TCPConnection::Message TCPConnection::readMessage() {
  ByteReader header(readExactly(4));
  // The length counts the type byte too: 5 means one type byte and 4 payload bytes, and 1 means an
  // empty payload. Refusing 0 also keeps length - 1 from wrapping around.
  const uint32_t length = header.u32();
  if (length == 0 || length > kMaxMessageLength) throw WireError::tooLarge(length);
  Message message;
  message.type = readExactly(1)[0];
  message.payload = readExactly(length - 1);
  return message;
}

// --- TCPListener ---

struct TCPListener::State {
  // Declared first so that it is destroyed last, after the acceptor and timer that use its
  // context.
  SerialQueue queue{"korvel.listener"};
  asio::ip::tcp::acceptor acceptor{queue.context()};
  asio::steady_timer retry{queue.context()};
  AcceptHandler onAccept;
  bool stopped = false;  // on the queue (or before the first accept is armed)
  uint64_t failedAccepts = 0;

  ~State() {
    // The acceptor and timer belong to the queue's io_context: release them before it stops.
    std::error_code ec;
    acceptor.close(ec);
    retry.cancel();
  }
};

TCPListener::TCPListener(uint16_t port) : port_(port), state_(std::make_shared<State>()) {}

TCPListener::~TCPListener() {
  stop();
  // End the queue's thread here: it may still hold the state for a moment after a call that
  // waited on it returned, and the last holder releases the socket, poller and timer.
  if (state_) state_->queue.shutdown();
}

void TCPListener::start(AcceptHandler onAccept) {
  auto& acceptor = state_->acceptor;
  std::error_code ec;
  state_->queue.sync([&] {
    acceptor.open(asio::ip::tcp::v6(), ec);
    if (ec) throw WireError::io("socket: " + ec.message());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Must be set before bind; with it off, the one IPv6 socket also takes IPv4 clients, whose
    // addresses appear as IPv4-mapped.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port_), ec);
    if (ec) {
      // A separate variable, so that closing does not overwrite the bind error reported below.
      std::error_code ignored;
      acceptor.close(ignored);
      throw WireError::io("bind: " + ec.message());
    }
    acceptor.listen(kBacklog, ec);
    if (ec) throw WireError::io("listen: " + ec.message());
    // Handler and flag must be in place before the first accept is armed, as its completion reads
    // both.
    state_->onAccept = std::move(onAccept);
    state_->stopped = false;
    armAccept(state_);
  });
}

void TCPListener::stop() {
  if (!state_) return;
  state_->queue.sync([state = state_] {
    // Set before the cancel and close, so a completion that is already queued sees it and neither
    // calls onAccept nor arms again.
    state->stopped = true;
    state->retry.cancel();
    std::error_code ec;
    state->acceptor.close(ec);
  });
}

uint16_t TCPListener::boundPort() const {
  return state_->queue.sync([state = state_] {
    std::error_code ec;
    if (!state->acceptor.is_open()) return uint16_t(0);
    const auto endpoint = state->acceptor.local_endpoint(ec);
    return ec ? uint16_t(0) : endpoint.port();
  });
}

int TCPListener::fd() const {
  return state_->queue.sync([state = state_] {
    return state->acceptor.is_open() ? int(state->acceptor.native_handle()) : -1;
  });
}

// The counter is a plain integer changed on the queue, so it is read there as well.
uint64_t TCPListener::failedAccepts() const {
  return state_->queue.sync([state = state_] { return state->failedAccepts; });
}

std::string TCPListener::addressString(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return text;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    std::string out = text;
    if (out.rfind("::ffff:", 0) == 0 && out.find('.') != std::string::npos) out.erase(0, 7);
    return out;
  }
  return "unknown";
}

void TCPListener::armAccept(const std::shared_ptr<State>& state) {
  // The handler is stored with the acceptor that State owns; a shared pointer in it would keep
  // State alive through its own pending accept.
  std::weak_ptr<State> weak = state;
  state->acceptor.async_accept([weak](std::error_code ec, asio::ip::tcp::socket socket) {
    auto s = weak.lock();
    if (!s || s->stopped) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      ++s->failedAccepts;
      Log::warn("listener: accept failed: " + ec.message());
      // Accepting resumes only from this timer, so a lasting failure costs one attempt and one log
      // line about every 200 ms.
      s->retry.expires_after(kAcceptRetry);
      s->retry.async_wait([weak](std::error_code waitError) {
        auto again = weak.lock();
        if (!waitError && again && !again->stopped) armAccept(again);
      });
      return;
    }
    // Zeroed, so if the remote endpoint cannot be read the family matches neither IPv4 nor IPv6
    // and the address text is "unknown".
    sockaddr_storage peer{};
    std::error_code endpointError;
    const auto endpoint = socket.remote_endpoint(endpointError);
    if (!endpointError) std::memcpy(&peer, endpoint.data(), std::min(sizeof peer, size_t(endpoint.size())));
    // Detaches the descriptor from the asio socket, which would otherwise close it at the end of
    // this handler; the TCPConnection owns it from here.
    const int fd = socket.release(endpointError);
    if (fd >= 0) s->onAccept(std::make_unique<TCPConnection>(fd, TCPListener::addressString(peer)));
    // Tested again because onAccept may have called stop().
    if (!s->stopped) armAccept(s);
  });
}

}  // namespace tavrin::legacy
