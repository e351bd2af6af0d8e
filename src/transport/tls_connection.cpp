/*
 * Runs the connection as a chain of asio operations, each keeping the object alive through a Hold.
 * Sent data waits in writes_ until the handshake sets ready_, then goes out one entry at a time,
 * each completion starting the next; each receive() starts one read. cancel() stops new work,
 * reports, and leads to closeSocket(), directly or after the TLS close alert. The flags have no
 * lock and rely on calls and handlers sharing one thread.
 */
#include "transport/tls_connection.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

namespace tavrin {
namespace {

Connection::Endpoint endpointOf(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  // A peer that has already gone leaves no address to ask for; the result is then a default
  // Endpoint instead of an exception.
  if (ec) return {};
  const auto address = remote.address();
  if (address.is_v4()) return {Connection::Endpoint::Kind::ipv4, address.to_string()};
  return {Connection::Endpoint::Kind::ipv6, address.to_string()};
}

}  // namespace

// What each handler given to asio holds: the connection, and whether the handler has run. One
// destroyed unrun was dropped by a stopping queue; nothing of this connection runs again.
class TlsConnection::Hold {
 public:
  explicit Hold(std::shared_ptr<TlsConnection> connection) : connection_(std::move(connection)) {}
  // Moving empties the source's pointer, so its destructor does nothing; asio moves handlers
  // around before they run.
  Hold(Hold&& other) noexcept : connection_(std::move(other.connection_)), ran_(other.ran_) {}
  Hold& operator=(Hold&&) = delete;
  ~Hold() {
    if (connection_ && !ran_) connection_->stateHandler_ = nullptr;
  }
  // Called first by the handler that runs.
  TlsConnection* run() {
    // Without this the destructor would clear the state handler after a normal run too. The
    // returned pointer is good for as long as this Hold lives.
    ran_ = true;
    return connection_.get();
  }

 private:
  std::shared_ptr<TlsConnection> connection_;
  bool ran_ = false;
};

// shared_from_this() needs an existing shared owner, so this must not be called from the
// constructor.
TlsConnection::Hold TlsConnection::hold() { return Hold(shared_from_this()); }

std::shared_ptr<TlsConnection> TlsConnection::create(asio::ip::tcp::socket socket,
                                                     std::shared_ptr<asio::ssl::context> tls) {
  return std::shared_ptr<TlsConnection>(new TlsConnection(std::move(socket), std::move(tls)));
}

// The members' order matters: stream_ is built from *tls_, and remote_ is read from stream_.
TlsConnection::TlsConnection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
    : tls_(std::move(tls)),
      stream_(std::move(socket), *tls_),
      shutdownTimer_(stream_.get_executor()),
      remote_(endpointOf(stream_.next_layer())) {
  std::error_code ignored;
  // Small writes go out without waiting to be merged; if the option cannot be set, the connection
  // still works.
  stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
}

void TlsConnection::report(State state, const std::string& error) {
  StateHandler handler = stateHandler_;  // the handler may clear itself
  if (handler) handler(state, error);
}

void TlsConnection::start(StateHandler handler) {
  stateHandler_ = std::move(handler);
  stream_.async_handshake(asio::ssl::stream_base::server, [hold = hold()](const std::error_code& ec) mutable {
    TlsConnection* self = hold.run();
    // cancel() has posted its own report, so neither failed nor ready may follow it.
    if (self->cancelled_) return;
    // Data queued during the handshake stays queued after a failure; cancel() is what completes it
    // with an error.
    if (ec) {
      self->report(State::failed, ec.message());
      return;
    }
    // Must come before writeNext(), which does nothing until ready_ is set; this call sends what
    // was queued during the handshake.
    self->ready_ = true;
    self->writeNext();
    self->report(State::ready, {});
  });
}

void TlsConnection::receive(size_t maxBytes, ReceiveHandler handler) {
  if (cancelled_ || !ready_) {
    // Posted, so that the handler does not run inside receive() itself.
    asio::post(stream_.get_executor(), [handler = std::move(handler)] {
      handler({}, false, std::string("the connection is not open"));
    });
    return;
  }
  // A maximum of 0 counts as 1, since an empty buffer could not take in any data.
  const size_t limit = std::max<size_t>(maxBytes, 1);
  // asio fills this buffer until the handler runs, so the next receive() must wait for that.
  readBuffer_.resize(std::min(readSize_, limit));
  stream_.async_read_some(
      asio::buffer(readBuffer_),
      [hold = hold(), limit, handler = std::move(handler)](const std::error_code& ec, size_t n) mutable {
        TlsConnection* self = hold.run();
        // With a limit of 10000, full reads grow from 4096 to 8192 to 10000. Filling a smaller
        // limit brings the size back down to it.
        if (n == self->readBuffer_.size()) self->readSize_ = std::min(self->readSize_ * 2, limit);
        if (ec && ec != asio::error::eof) {
          // The peer dropped TCP (or the stream broke): nobody is left to answer a close
          // alert. (After the peer's own close alert, ours goes out and completes at once.)
          self->peerGone_ = true;
          // Ends the wait for the peer's answer that cancel() began, without using up the grace
          // time.
          if (self->cancelled_) self->closeSocket();
        }
        // Copied out first, because the handler may call receive() again, which reuses the buffer.
        std::string bytes(self->readBuffer_.data(), n);
        if (!ec)
          handler(std::move(bytes), false, std::nullopt);
        else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          handler(std::move(bytes), true, std::nullopt);
        else
          handler(std::move(bytes), false, ec.message());
      });
}

void TlsConnection::send(std::string bytes, SendCompletion completion) {
  if (cancelled_) {
    if (completion)
      asio::post(stream_.get_executor(), [completion = std::move(completion)] {
        completion(std::string("the connection is closed"));
      });
    return;
  }
  writes_.push_back({std::move(bytes), std::move(completion)});
  writeNext();
}

void TlsConnection::writeNext() {
  // One write at a time: overlapping async_write calls on a stream could mix their data.
  if (!ready_ || writing_ || cancelled_ || writes_.empty()) return;
  writing_ = true;
  // asio reads straight from the front entry, which therefore stays in the deque until the write
  // ends; push_back() on a deque does not move existing elements.
  asio::async_write(stream_, asio::buffer(writes_.front().bytes),
                    [hold = hold()](const std::error_code& ec, size_t) mutable {
                      TlsConnection* self = hold.run();
                      // The entry leaves the queue and writing_ is cleared before the completion
                      // runs, since that may call send() and start the next write; the writeNext()
                      // below then finds writing_ set and returns.
                      PendingWrite done = std::move(self->writes_.front());
                      self->writes_.pop_front();
                      self->writing_ = false;
                      if (done.completion)
                        done.completion(ec ? std::optional<std::string>(ec.message())
                                           : std::nullopt);
                      if (self->cancelled_)
                        self->failPendingWrites();
                      else
                        self->writeNext();
                    });
}

void TlsConnection::failPendingWrites() {
  // While a write runs, asio still uses the front entry. Its handler calls this again once it is
  // done.
  while (!writing_ && !writes_.empty()) {
    PendingWrite dropped = std::move(writes_.front());
    writes_.pop_front();
    if (dropped.completion) dropped.completion(std::string("the connection is closed"));
  }
}

void TlsConnection::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // Posted, so that the state handler does not run inside cancel(); it hears of the cancellation
  // before the waiting writes are failed.
  asio::post(stream_.get_executor(), [hold = hold()]() mutable {
    TlsConnection* self = hold.run();
    self->report(State::cancelled, {});
    self->failPendingWrites();
  });
  // Before the handshake is done no close alert can be sent, and a peer that has gone would not
  // answer one.
  if (!ready_ || peerGone_) {
    closeSocket();
    return;
  }
  // Send the close alert; close the socket when the peer answers or the grace time is over.
  shutdownTimer_.expires_after(kShutdownGrace);
  // Cancelling the timer also runs this handler, with an error, so only a real expiry closes the
  // socket.
  shutdownTimer_.async_wait([hold = hold()](const std::error_code& ec) mutable {
    TlsConnection* self = hold.run();
    if (!ec) self->closeSocket();
  });
  stream_.async_shutdown([hold = hold()](const std::error_code&) mutable { hold.run()->closeSocket(); });
}

// The timer, the shutdown and a failed read may each get here; the first one closes. Closing ends
// the operations still open, and their handlers let go of the connection.
void TlsConnection::closeSocket() {
  if (socketClosed_) return;
  socketClosed_ = true;
  shutdownTimer_.cancel();
  std::error_code ignored;
  stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

int TlsConnection::protocolVersion() const {
  // native_handle() is not const, hence the cast; SSL_version() only reads.
  return ready_ ? SSL_version(const_cast<asio::ssl::stream<asio::ip::tcp::socket>&>(stream_)
                                  .native_handle())
                : 0;
}

}  // namespace tavrin
