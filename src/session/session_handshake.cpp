// The handshake of every new connection: hello, signed challenge and pairing.
#include "hostcore/log.h"
#include "platform/random_id.h"
#include "protocol/text.h"
#include "session/session_manager.h"
#include "session/session_texts.h"
#include "transport/device_store.h"

namespace tavrin {

namespace {

// Compared for equality, so a device with a lower or a higher version is turned away.
constexpr uint32_t kProtocolVersion = 4;
constexpr size_t kNonceBytes = 32;
// Counted in user-perceived characters, not bytes, when a pairing name is cut.
constexpr size_t kMaxNameCharacters = 64;
constexpr double kHomeLanFileRate = 5'000'000.0;  // bytes per second
constexpr double kRemoteFileRate = 1'000'000.0;   // loopback and Tailscale

KVLEnvelope helloAck(KVLHelloAck::Status status) {
  KVLEnvelope envelope;
  envelope.mutable_hello_ack()->set_status(status);
  return envelope;
}

}  // namespace

// Runs the handshake as a small state machine. At stage 0 a hello leads to the challenge and stage
// 1, or a pair request ends the handshake; at stage 1 only an auth response is accepted. A second
// hello, or an auth response before any hello, closes the connection.
void SessionManager::onHandshakeMessage(const std::shared_ptr<Handshake>& context,
                                        const std::shared_ptr<ControlChannel>& channel,
                                        const KVLEnvelope& envelope) {
  // A blocked address gets the same answer whatever it sends, at any stage.
  if (config_.trust->isBlocked(channel->peer())) {
    Log::warn("rejected: rate limited");
    channel->sendAndClose(helloAck(KVLHelloAck::RATE_LIMITED));
    return;
  }
  if (envelope.has_hello() && context->stage == 0) {
    handleHello(*context, channel, envelope.hello());
  } else if (envelope.has_auth_response() && context->stage == 1) {
    handleAuthResponse(*context, channel, envelope.auth_response());
  } else if (envelope.has_pair_request() && context->stage == 0) {
    context->finish();
    handlePair(envelope.pair_request(), channel);
  } else {
    context->finish();
    Log::warn("handshake: unexpected message");
    if (!channel->isClosed()) channel->close();
  }
}

// Checks version and registration, then stores in the context what handleAuthResponse needs. The
// challenge is the only reply on success; the hello ack waits until the signature has been
// verified.
void SessionManager::handleHello(Handshake& context, const std::shared_ptr<ControlChannel>& channel,
                                 const KVLHello& hello) {
  // A wrong version is not counted as a failure against the address, while an unknown device below
  // is.
  if (hello.version() != kProtocolVersion) {
    context.finish();
    channel->sendAndClose(helloAck(KVLHelloAck::BAD_VERSION));
    return;
  }
  auto device = config_.trust->findDevice(hello.device_id());
  if (!device) {
    context.finish();
    config_.trust->fail(channel->peer());
    Log::warn("rejected: unknown device");
    channel->sendAndClose(helloAck(KVLHelloAck::UNKNOWN_DEVICE));
    return;
  }
  context.device = device;
  context.channelKind = hello.channel();
  context.deviceKind = hello.device_kind();
  // The name sent in the hello wins over the registered one. Cleaning can leave it empty, which
  // handleAuthResponse replaces with the default name.
  context.name = cleanDeviceName(hello.device_name().empty() ? device->name : hello.device_name());
  // A fresh nonce per hello makes a signature recorded from an earlier handshake useless.
  context.nonce = secureRandomBytes(kNonceBytes);
  context.stage = 1;
  if (channel->isClosed()) return;
  KVLEnvelope challenge;
  challenge.mutable_auth_challenge()->set_nonce(context.nonce);
  channel->send(challenge);
}

// Ends the handshake whatever the result: one wrong signature costs the connection, and another
// try needs a new hello and a new nonce.
void SessionManager::handleAuthResponse(Handshake& context,
                                        const std::shared_ptr<ControlChannel>& channel,
                                        const KVLAuthResponse& response) {
  context.finish();
  // The registration is read again now: a device removed since its hello gets no session.
  std::optional<SessionDevice> device;
  if (context.device) device = config_.trust->findDevice(context.device->id);
  // The key must still equal the one seen at hello, so an id registered again with another key in
  // between fails too. The signature covers host id, device id and nonce, which ties it to this
  // host, this device and this handshake.
  const bool verified =
      device && device->publicKey == context.device->publicKey &&
      DeviceStore::verifySignature(
          device->publicKey, config_.trust->authMessage(config_.hostID, device->id, context.nonce),
          response.signature());
  if (!verified) {
    config_.trust->fail(channel->peer());
    Log::warn("rejected: bad signature");
    channel->sendAndClose(helloAck(KVLHelloAck::AUTH_FAILED));
    return;
  }
  // Success clears what fail() recorded for this address, so earlier mistakes no longer count
  // against the device.
  config_.trust->clear(channel->peer());
  channel->authenticated();
  const std::string name =
      context.name.empty() ? std::string(session_texts::kDefaultDeviceName) : context.name;
  // Both kinds of channel pass the same signature check; only here do they part. A file channel
  // joins a running session and a control channel begins one.
  if (context.channelKind == KVLHello::FILES) {
    attachFileChannel(channel, *device);
    return;
  }
  beginSession(channel, *device, name, context.deviceKind);
}

// Accepts a file channel only for the device that holds the control session, so the control
// channel has to be authenticated first. It never starts or replaces a session.
void SessionManager::attachFileChannel(const std::shared_ptr<ControlChannel>& channel,
                                       const SessionDevice& device) {
  if (!control_ || currentDeviceID_ != device.id) {
    Log::warn("file channel rejected (no session)");
    channel->sendAndClose(helloAck(KVLHelloAck::NO_SESSION));
    return;
  }
  if (!channel->isClosed()) {
    KVLEnvelope envelope = helloAck(KVLHelloAck::OK);
    envelope.mutable_hello_ack()->set_host_name(hostNameForDevices());
    envelope.mutable_hello_ack()->set_host_id(config_.hostID);
    channel->send(envelope);
  }
  const double rate = peerCategory(channel->peer()) == PeerCategory::homeLAN
                          ? kHomeLanFileRate
                          : kRemoteFileRate;
  features_.files->attach(channel, rate);
  // The new channel is attached before the older one is closed, and the comparison keeps a channel
  // from closing itself.
  if (auto older = fileChannel_.lock(); older && older != channel && !older->isClosed())
    older->close();
  fileChannel_ = channel;
}

// Registers a new device in exchange for a pairing token. The connection ends here in every case:
// the device has to connect again and say hello with the id it receives.
void SessionManager::handlePair(const KVLPairRequest& request,
                                const std::shared_ptr<ControlChannel>& channel) {
  auto refuse = [&] {
    KVLEnvelope envelope;
    envelope.mutable_pair_ack()->set_status(KVLHelloAck::PAIRING_INVALID);
    channel->sendAndClose(envelope);
  };
  // The token is checked before anything else in the request is used. A bad token counts as a
  // failure for the address; a bad key further down does not.
  if (!config_.trust->consumePairingToken(request.token())) {
    config_.trust->fail(channel->peer());
    Log::warn("pairing rejected (token invalid, expired or used)");
    refuse();
    return;
  }
  if (!DeviceStore::isP256PublicKey(request.public_key())) {
    Log::warn("pairing rejected (bad public key)");
    refuse();
    return;
  }
  std::string name = firstCharacters(request.device_name(), kMaxNameCharacters);
  if (name.empty()) name = std::string(session_texts::kDefaultDeviceName);
  const SessionDevice device = config_.trust->addDevice(name, request.public_key());
  config_.trust->clear(channel->peer());
  Log::info("paired: " + device.name);
  // The device is registered by now even if the connection has closed, so only the reply is
  // skipped and onPaired is still reported.
  if (!channel->isClosed()) {
    KVLEnvelope envelope;
    auto* ack = envelope.mutable_pair_ack();
    ack->set_status(KVLHelloAck::OK);
    ack->set_device_id(device.id);
    ack->set_host_id(config_.hostID);
    ack->set_host_name(hostNameForDevices());
    channel->sendAndClose(envelope);
  }
  std::weak_ptr<SessionManager> weak = weak_from_this();
  postMain([weak, name = device.name] {
    auto self = weak.lock();
    if (self && self->onPaired) self->onPaired(name);
  });
}

}  // namespace tavrin
