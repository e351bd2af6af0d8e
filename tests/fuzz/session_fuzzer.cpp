// Feeds arbitrary bytes to the session layer as a device's byte stream, cut into frames: on a
// new connection into the handshake (first byte even), or after a registered device has logged
// in into the session's dispatch (first byte odd). Time moves on after each input, so handshake
// deadlines and idle checks run too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/fake/fake_clock.h"
#include "platform/serial_queue.h"
#include "session/session_manager.h"
#include "transport/framing.h"
#include "protocol/envelope_codec.h"
#include "unit/session/session_fakes.h"

using namespace tavrin;
using test::FakeChannel;

namespace {

struct Host {
  FakeClock clock;
  SerialQueue main{"fuzz.main"};
  std::shared_ptr<test::FakeTrust> trust = std::make_shared<test::FakeTrust>();
  test::DeviceKey key;
  std::string deviceID;
  std::shared_ptr<SessionManager> manager;

  Host() {
    deviceID = trust->addDevice("Fuzz Pad", key.publicKeyDer()).id;
    SessionManager::Config config;
    config.hostID = "host-1";
    config.hostName = "fuzzhost";
    config.trust = trust;
    config.mainRunner = &main;
    config.clock = &clock;
    config.timers = &clock;
    config.addresses = [] { return std::vector<std::string>{"192.168.1.5"}; };
    manager = SessionManager::create(std::move(config));
  }

  void deliver(const std::shared_ptr<FakeChannel>& channel, const KVLEnvelope& envelope) {
    manager->queue().sync([&] { channel->receive(envelope); });
  }

  // Logs the registered device in on `channel`; false when the host did not accept it.
  bool logIn(const std::shared_ptr<FakeChannel>& channel) {
    KVLEnvelope hello;
    hello.mutable_hello()->set_version(4);
    hello.mutable_hello()->set_device_id(deviceID);
    hello.mutable_hello()->set_device_name("Fuzz Pad");
    deliver(channel, hello);
    if (channel->sent.empty() || !channel->sent.back().has_auth_challenge()) return false;
    KVLEnvelope answer;
    answer.mutable_auth_response()->set_signature(key.sign(
        trust->authMessage("host-1", deviceID, channel->sent.back().auth_challenge().nonce())));
    deliver(channel, answer);
    return !channel->isClosed();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host* host = new Host();  // one host for the whole run, as a real one lives
  if (size < 1) return 0;
  const bool inSession = data[0] & 1;
  // A few peer addresses, so that failures also reach the block of an address.
  const std::string peer = "192.168.7." + std::to_string(data[0] >> 4);
  auto channel = std::make_shared<FakeChannel>(peer, host->clock);
  host->manager->queue().sync([&] { host->manager->accept(channel); });
  if (inSession && !host->logIn(channel)) return 0;

  FrameBuffer buffer;
  buffer.append(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::string body;
  while (!channel->isClosed() &&
         buffer.next(body, 1 << 20) == FrameBuffer::Result::frame) {
    auto envelope = protocol::decodeEnvelope(body);
    if (!envelope) break;  // the channel ends the connection here
    host->deliver(channel, *envelope);
  }
  host->manager->queue().sync([&] {
    channel->peerClosed();
    host->clock.advance(std::chrono::seconds(30));
    // Failures of the upper half of the addresses add up to blocks; the others start afresh.
    if ((data[0] & 0x80) == 0) host->trust->clear(peer);
  });
  host->manager->inputQueue().sync([] {});
  host->main.sync([] {});
  return 0;
}
