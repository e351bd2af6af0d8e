#pragma once
// The session layer's seams on the real transport: a SecureChannel as a ControlChannel, the
// device registry, pairing token and failure limiter as the handshake's SessionTrust, and
// the TLS listener on the session queue.

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <memory>

#include "platform/serial_queue.h"
#include "session/session_features.h"
#include "session/session_manager.h"
#include "transport/device_store.h"
#include "transport/failure_limiter.h"
#include "transport/handshake_admission.h"
#include "transport/pairing_manager.h"
#include "transport/secure_channel.h"

namespace tavrin {

// The adapter lives as long as the channel runs: the handlers it installs on the channel hold
// it, and the channel drops its handlers when it finishes.
//
// A channel made with a handshake ticket accepts only handshake-sized frames and holds the
// ticket until authenticated() or until it closes.
class SecureControlChannel final : public ControlChannel,
                                   public std::enable_shared_from_this<SecureControlChannel> {
 public:
  explicit SecureControlChannel(std::shared_ptr<SecureChannel> channel,
                                std::unique_ptr<HandshakeAdmission::Ticket> ticket = nullptr);
  const std::string& peer() const override { return channel_->peer(); }
  void start() override { channel_->start(); }
  void send(const KVLEnvelope& envelope) override { channel_->send(envelope); }
  void sendThen(const KVLEnvelope& envelope, std::function<void()> done) override {
    channel_->send(envelope, std::move(done));
  }
  void sendAndClose(const KVLEnvelope& envelope) override { channel_->sendAndClose(envelope); }
  void close() override { channel_->close(); }
  bool isClosed() const override { return channel_->isClosed(); }
  std::chrono::steady_clock::time_point lastReceive() const override {
    return channel_->lastReceive();
  }
  void authenticated() override;
  void setOnMessage(MessageHandler handler) override;
  void setOnClose(CloseHandler handler) override;
  const std::shared_ptr<SecureChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<SecureChannel> channel_;
  std::unique_ptr<HandshakeAdmission::Ticket> ticket_;
};

class TransportTrust final : public SessionTrust {
 public:
  TransportTrust(std::shared_ptr<DeviceStore> devices, std::shared_ptr<PairingManager> pairing,
                 const Clock& clock = SystemClock::shared())
      : devices_(std::move(devices)), pairing_(std::move(pairing)), limiter_(clock) {}

  std::optional<SessionDevice> findDevice(const std::string& id) override;
  SessionDevice addDevice(const std::string& name, const std::string& publicKey) override;
  bool consumePairingToken(const std::string& token) override { return pairing_->consume(token); }
  std::string authMessage(const std::string& hostID, const std::string& deviceID,
                          const std::string& nonce) override {
    return DeviceStore::authMessage(hostID, deviceID, nonce);
  }
  bool isBlocked(const std::string& peer) override { return limiter_.isBlocked(peer); }
  void fail(const std::string& peer) override { limiter_.fail(peer); }
  void clear(const std::string& peer) override { limiter_.clear(peer); }

 private:
  std::shared_ptr<DeviceStore> devices_;
  std::shared_ptr<PairingManager> pairing_;
  FailureLimiter limiter_;
};

// The dual-stack TCP listener with TLS, living on the session queue. An accept error that
// the system recovers from (too many open files, a connection aborted before it was taken)
// re-arms the accept after a short pause; any other error ends the listener with
// "listener failed: ..." logged.
//
// Connections beyond the handshake limits (see HandshakeAdmission) are closed as soon as they
// are accepted, before any TLS work.
class TlsChannelListener final : public ChannelListener,
                                 public std::enable_shared_from_this<TlsChannelListener> {
 public:
  explicit TlsChannelListener(std::shared_ptr<asio::ssl::context> tls,
                              HandshakeAdmission::Limits limits = {})
      : tls_(std::move(tls)), admission_(HandshakeAdmission::create(limits)) {}
  void start(SerialQueue& queue, uint16_t port, AcceptHandler onAccept) override;
  void stop() override;

 private:
  void acceptNext();
  void take(asio::ip::tcp::socket socket);
  SerialQueue* queue_ = nullptr;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<HandshakeAdmission> admission_;
  bool refusing_ = false;  // the last connection was refused (logged once per run of refusals)
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<Cancelable> retry_;
  AcceptHandler onAccept_;
};

// Keeps the display awake through the desktop's screen saver service while a session runs.
class ScreenSaverSleepInhibitor final : public DisplaySleepInhibitor {
 public:
  uint32_t acquire(const std::string& reason) override;
  void release(uint32_t id) override;
};

}  // namespace tavrin
