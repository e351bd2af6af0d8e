#pragma once
// Brings a device's session up the way a device does: registers `key` with the trust store,
// then runs hello and the signed answer on a new fake channel from a home address. Call from
// the test's thread; the steps run on the manager's session queue. Returns the channel, the
// session's control channel when the handshake succeeded.

#include "session/session_manager.h"
#include "unit/session/session_fakes.h"

namespace tavrin::test {

inline std::shared_ptr<FakeChannel> logIn(SessionManager& manager, FakeTrust& trust,
                                          const DeviceKey& key, FakeClock& clock) {
  const std::string id = trust.addDevice("Tab", key.publicKeyDer()).id;
  auto channel = std::make_shared<FakeChannel>("192.168.1.20", clock);
  manager.queue().sync([&] {
    manager.accept(channel);
    KVLEnvelope hello;
    hello.mutable_hello()->set_version(4);
    hello.mutable_hello()->set_device_id(id);
    channel->receive(hello);
    KVLEnvelope answer;
    answer.mutable_auth_response()->set_signature(key.sign(trust.authMessage(
        manager.hostID(), id, channel->sent.back().auth_challenge().nonce())));
    channel->receive(answer);
  });
  return channel;
}

}  // namespace tavrin::test
