#pragma once
// The Connection backend for accepted device connections: TLS (server side, as configured by
// the given context: HostIdentity::serverContext() gives TLS 1.3 minimum, no client
// certificate) over an accepted TCP socket. Every handler runs on the thread of the socket's
// io_context: give it a socket of the session queue's context. Call it only on that queue.
//
// start() runs the TLS handshake: success reports ready, failure reports failed with OpenSSL's
// description. cancel() reports cancelled, sends the TLS close alert and closes the socket once
// the peer answers or drops TCP, or after kShutdownGrace; when the peer has already dropped
// TCP (or a read failed) it closes the socket at once. A peer that closes TCP without the TLS close alert
// counts as the end of the stream, not as an error.
//
// A queue that stops drops the connection's waiting work without running it; the connection
// then lets go of its state handler, which usually holds its owner (and the owner holds the
// connection), so that both are freed with the queue.

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "transport/connection.h"

namespace tavrin {

class TlsConnection final : public Connection,
                            public std::enable_shared_from_this<TlsConnection> {
 public:
  static constexpr std::chrono::seconds kShutdownGrace{2};
  // The read buffer starts at this size and doubles (up to the reader's maximum) each time a
  // read fills it, so an idle or slow peer costs little memory.
  static constexpr size_t kInitialReadSize = 4096;

  static std::shared_ptr<TlsConnection> create(asio::ip::tcp::socket socket,
                                               std::shared_ptr<asio::ssl::context> tls);

  Endpoint remoteEndpoint() const override { return remote_; }
  void start(StateHandler handler) override;
  void clearStateHandler() override { stateHandler_ = nullptr; }
  void receive(size_t maxBytes, ReceiveHandler handler) override;
  void send(std::string bytes, SendCompletion completion) override;
  void cancel() override;

  // The negotiated protocol version (TLS1_3_VERSION, ...) once ready; 0 before.
  int protocolVersion() const;

 private:
  class Hold;
  TlsConnection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);
  Hold hold();
  void report(State state, const std::string& error);
  void writeNext();
  void failPendingWrites();
  void closeSocket();

  struct PendingWrite {
    std::string bytes;
    SendCompletion completion;
  };

  std::shared_ptr<asio::ssl::context> tls_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  asio::steady_timer shutdownTimer_;
  Endpoint remote_;
  StateHandler stateHandler_;
  bool ready_ = false;
  bool cancelled_ = false;
  bool socketClosed_ = false;
  bool peerGone_ = false;  // a read failed or the peer dropped TCP without a close alert
  bool writing_ = false;
  std::deque<PendingWrite> writes_;
  std::vector<char> readBuffer_;
  size_t readSize_ = kInitialReadSize;
};

}  // namespace tavrin
