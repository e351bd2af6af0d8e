/*
 * Accepts TCP connections and turns each admitted one into a TLS-backed control channel for the
 * session, and adapts the paired-device store and the screen saver service to the session's types.
 * A connection needs an admission ticket first; the ticket travels with the channel, which accepts
 * only handshake-sized frames until authenticated() is called. Accepting is a loop on the queue
 * given to start(): each completed accept arms the next, and stop() breaks the loop by dropping
 * the acceptor.
 */
#include "session/session_transport.h"

#include <asio/ip/v6_only.hpp>

#include "hostcore/log.h"
#include "platform/linux/dbus_screensaver_inhibitor.h"
#include "transport/accept_error.h"
#include "transport/tls_connection.h"

namespace tavrin {

namespace {
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(200);

SessionDevice toSessionDevice(const PairedDevice& device) {
  return SessionDevice{device.id, device.name, device.publicKey};
}

}  // namespace

SecureControlChannel::SecureControlChannel(std::shared_ptr<SecureChannel> channel,
                                           std::unique_ptr<HandshakeAdmission::Ticket> ticket)
    : channel_(std::move(channel)), ticket_(std::move(ticket)) {
  if (ticket_) channel_->setMaxFrameLength(SecureChannel::kMaxHandshakeFrameLength);
}

// Ends the handshake phase: gives up the ticket, so this connection no longer counts as one in its
// handshake, and raises the frame limit to the normal one.
void SecureControlChannel::authenticated() {
  ticket_.reset();
  channel_->setMaxFrameLength(Framing::kMaxFrameLength);
}

void SecureControlChannel::setOnMessage(MessageHandler handler) {
  if (!handler) return channel_->setOnMessage(nullptr);
  // The stored handler holds a strong reference to this object, so it stays alive while the
  // handler is installed; passing an empty handler drops that reference.
  channel_->setOnMessage([self = shared_from_this(), handler = std::move(handler)](
                             const KVLEnvelope& envelope) { handler(envelope); });
}

void SecureControlChannel::setOnClose(CloseHandler handler) {
  if (!handler) return channel_->setOnClose(nullptr);
  channel_->setOnClose([self = shared_from_this(), handler = std::move(handler)](
                           const std::string& reason) {
    // A peer that closes before authenticating must give up its ticket too, and before the handler
    // runs, whatever that handler does.
    self->ticket_.reset();
    handler(reason);
  });
}

std::optional<SessionDevice> TransportTrust::findDevice(const std::string& id) {
  auto device = devices_->find(id);
  if (!device) return std::nullopt;
  return toSessionDevice(*device);
}

SessionDevice TransportTrust::addDevice(const std::string& name, const std::string& publicKey) {
  return toSessionDevice(devices_->add(name, publicKey));
}

// Keeps only a pointer to the queue, which must therefore outlive the listening. Returns once the
// first accept is armed.
void TlsChannelListener::start(SerialQueue& queue, uint16_t port, AcceptHandler onAccept) {
  queue_ = &queue;
  onAccept_ = std::move(onAccept);
  queue.sync([&] {
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(queue.context());
    auto& acceptor = *acceptor_;
    std::error_code ec;
    acceptor.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
      acceptor.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port), ec);
    }
    // Any failed open or bind lands here, not just missing IPv6. The IPv4 calls below take no
    // error code, so a failure there throws.
    if (ec) {
      // No IPv6 on this machine: listen on IPv4 alone.
      acceptor.close();
      acceptor.open(asio::ip::tcp::v4());
      acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
      acceptor.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port));
    }
    acceptor.listen();
    acceptNext();
  });
}

void TlsChannelListener::stop() {
  // The retry's timer belongs to the queue: release it here, before the queue goes away.
  if (retry_) retry_->cancel();
  retry_.reset();
  acceptor_.reset();
  onAccept_ = nullptr;
}

// The handlers hold the listener weakly, so a pending accept or retry does not keep it alive.
void TlsChannelListener::acceptNext() {
  std::weak_ptr<TlsChannelListener> weak = weak_from_this();
  acceptor_->async_accept([weak](const std::error_code& ec, asio::ip::tcp::socket socket) {
    auto self = weak.lock();
    // Dropping the acceptor aborts a pending accept, but a completion may already be queued; the
    // acceptor_ check stops that one.
    if (!self || !self->acceptor_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // A transient error pauses the loop for 200 ms; any other ends it, and nothing more is
      // accepted.
      if (isTransientAcceptError(ec)) {
        Log::warn("listener accept failed, retrying: " + ec.message());
        self->retry_ = self->queue_->postAfter(kAcceptRetryPause, [weak] {
          if (auto s = weak.lock(); s && s->acceptor_) s->acceptNext();
        });
      } else {
        Log::error("listener failed: " + ec.message());
      }
      return;
    }
    self->take(std::move(socket));
    self->acceptNext();
  });
}

void TlsChannelListener::take(asio::ip::tcp::socket socket) {
  std::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  Connection::Endpoint endpoint;
  if (!ec)
    endpoint = {remote.address().is_v4() ? Connection::Endpoint::Kind::ipv4
                                         : Connection::Endpoint::Kind::ipv6,
                remote.address().to_string()};
  auto ticket = admission_->admit(SecureChannel::address(endpoint));
  if (!ticket) {
    // Logged once per run of refusals; the next admitted connection rearms the warning.
    if (!refusing_) Log::warn("too many connections in their handshake; refusing new ones");
    refusing_ = true;
    socket.close(ec);
    return;
  }
  refusing_ = false;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto channel = SecureChannel::create(TlsConnection::create(std::move(socket), tls_));
  if (onAccept_)
    onAccept_(std::make_shared<SecureControlChannel>(std::move(channel), std::move(ticket)));
}

uint32_t ScreenSaverSleepInhibitor::acquire(const std::string& reason) {
  auto cookie = ScreenSaverInhibitor::inhibit("Tavrin Host", reason);
  if (!cookie) {
    Log::warn("display sleep: no screen saver service to inhibit");
    return 0;
  }
  // 0 means "none" to the session; a service that hands out 0 still gets released.
  return *cookie == 0 ? UINT32_MAX : *cookie;
}

// Undoes the mapping of acquire(): a cookie of 0 was handed out as 4294967295 and goes back as 0,
// while 7 passes unchanged.
void ScreenSaverSleepInhibitor::release(uint32_t id) {
  if (!ScreenSaverInhibitor::uninhibit(id == UINT32_MAX ? 0 : id))
    Log::warn("display sleep: release failed");
}

}  // namespace tavrin
