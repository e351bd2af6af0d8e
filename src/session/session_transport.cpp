#include "session/session_transport.h"

#include <asio/ip/v6_only.hpp>

#include "hostcore/log.h"
#include "platform/linux/dbus_screensaver_inhibitor.h"
#include "transport/tls_connection.h"

namespace tavrin {

namespace {
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(200);

SessionDevice toSessionDevice(const PairedDevice& device) {
  return SessionDevice{device.id, device.name, device.publicKey};
}

// Errors after which accepting works again once resources free up or the peer is gone.
bool isTransientAcceptError(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::connection_aborted || ec == std::errc::not_enough_memory ||
         ec == std::errc::no_buffer_space || ec == std::errc::interrupted ||
         ec == std::errc::protocol_error || ec == std::errc::connection_reset;
}
}  // namespace

void SecureControlChannel::setOnMessage(MessageHandler handler) {
  if (!handler) return channel_->setOnMessage(nullptr);
  channel_->setOnMessage([self = shared_from_this(), handler = std::move(handler)](
                             const KVLEnvelope& envelope) { handler(envelope); });
}

void SecureControlChannel::setOnClose(CloseHandler handler) {
  if (!handler) return channel_->setOnClose(nullptr);
  channel_->setOnClose([self = shared_from_this(), handler = std::move(handler)](
                           const std::string& reason) { handler(reason); });
}

std::optional<SessionDevice> TransportTrust::findDevice(const std::string& id) {
  auto device = devices_->find(id);
  if (!device) return std::nullopt;
  return toSessionDevice(*device);
}

SessionDevice TransportTrust::addDevice(const std::string& name, const std::string& publicKey) {
  return toSessionDevice(devices_->add(name, publicKey));
}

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
  if (retry_) retry_->cancel();
  acceptor_.reset();
  onAccept_ = nullptr;
}

void TlsChannelListener::acceptNext() {
  std::weak_ptr<TlsChannelListener> weak = weak_from_this();
  acceptor_->async_accept([weak](const std::error_code& ec, asio::ip::tcp::socket socket) {
    auto self = weak.lock();
    if (!self || !self->acceptor_ || ec == asio::error::operation_aborted) return;
    if (ec) {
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
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto channel = SecureChannel::create(TlsConnection::create(std::move(socket), self->tls_));
    if (self->onAccept_) self->onAccept_(std::make_shared<SecureControlChannel>(channel));
    self->acceptNext();
  });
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

void ScreenSaverSleepInhibitor::release(uint32_t id) {
  if (!ScreenSaverInhibitor::uninhibit(id == UINT32_MAX ? 0 : id))
    Log::warn("display sleep: release failed");
}

}  // namespace tavrin
