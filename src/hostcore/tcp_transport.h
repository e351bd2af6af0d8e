#pragma once
// A plain, unencrypted TCP transport for the legacy frames of hostcore/legacy_wire.h:
// TCPListener accepts connections on one port over IPv4 and IPv6 at once and hands each to its
// owner as a TCPConnection; TCPConnection can also connect out, sends raw bytes and reads whole
// legacy frames. Every failure is a legacy::WireError. The product itself never starts a
// listener: its control protocol runs over TLS (transport/).

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "hostcore/legacy_wire.h"

namespace tavrin::legacy {

// One connected socket. Reads block the calling thread and are made by one thread at a time;
// send() may be called from several threads (whole calls never interleave); close() from any
// thread, any number of times.
//
// close() shuts the socket down (a read blocked on another thread then returns "closed"); the
// descriptor itself is closed only by the destructor, so no thread can ever read from or write
// to a descriptor number the system has already handed to someone else. After close(), send()
// and the reads throw WireError::closed() and the option setters do nothing.
class TCPConnection {
 public:
  // Takes ownership of a connected socket.
  TCPConnection(int fd, std::string peerAddress);
  ~TCPConnection();
  TCPConnection(const TCPConnection&) = delete;
  TCPConnection& operator=(const TCPConnection&) = delete;

  // Blocking outgoing connection, each resolved address in turn. Throws WireError::io with
  // "getaddrinfo: ..." or "connect: ..." (the last connect error, "no address" when no socket
  // could be made).
  static std::unique_ptr<TCPConnection> connect(const std::string& host, uint16_t port);

  int fd() const { return fd_; }
  const std::string& peerAddress() const { return peerAddress_; }

  void close();
  bool isClosed() const;
  void setNoDelay();
  void setNotSentLowWater(int32_t bytes);
  // Whether the socket can take more data within `timeoutMs` (poll once).
  bool waitWritable(int32_t timeoutMs);

  // Writes every byte (never raising SIGPIPE). Throws WireError::io with the system's text, or
  // WireError::closed() when the peer has closed or close() came first.
  void send(std::span<const uint8_t> bytes);
  // Blocks until `count` bytes arrived. Throws WireError::closed() when the peer closes first.
  Bytes readExactly(size_t count);

  struct Message {
    uint8_t type = 0;
    Bytes payload;
  };
  // One legacy frame. A length of 0 or above kMaxMessageLength throws WireError::tooLarge
  // before anything is allocated; the frame's bytes stay unread, so the caller closes.
  Message readMessage();

 private:
  const int fd_;
  const std::string peerAddress_;
  std::mutex writeLock_;
  mutable std::mutex closeLock_;
  bool closed_ = false;
};

// Accepts connections on one port, IPv6 with IPv4-mapped addresses (dual stack, V6ONLY off),
// SO_REUSEADDR, backlog 8, on an asio acceptor living on its own serial queue
// "korvel.listener". Accepting and every onAccept call run on that queue.
//
// Calling order: start() once, stop() before the listener goes away (the destructor stops it
// too). A failed accept (out of descriptors, say) is retried after a short pause instead of
// spinning.
class TCPListener {
 public:
  using AcceptHandler = std::function<void(std::unique_ptr<TCPConnection>)>;

  explicit TCPListener(uint16_t port);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // Opens, binds and listens. Throws WireError::io with "socket: ", "bind: " or "listen: "
  // followed by the system's error text. After a bind failure no socket is left; after a
  // listen failure the bound socket stays until stop().
  void start(AcceptHandler onAccept);
  // Stops accepting and closes the listening socket; accepted connections are not touched.
  // May be called from onAccept.
  void stop();

  uint16_t port() const { return port_; }
  // The port actually bound (the asked one, or the system's choice for port 0); 0 when none.
  uint16_t boundPort() const;
  // The listening descriptor, -1 while there is none.
  int fd() const;
  // How many accepts have failed so far (exposed for tests).
  uint64_t failedAccepts() const;

  // The peer address text of an accepted connection: IPv4 text for IPv4 and IPv4-mapped IPv6
  // addresses, IPv6 text (no zone) otherwise, "unknown" for other families.
  static std::string addressString(const sockaddr_storage& address);

 private:
  struct State;
  static void armAccept(const std::shared_ptr<State>& state);
  const uint16_t port_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::legacy
