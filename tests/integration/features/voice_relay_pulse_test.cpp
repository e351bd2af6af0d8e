// The voice relay against a private PulseAudio server and Xvfb: the "BlackHole 2ch" null sink
// is loaded by each test, a dictation app is played by parec recording its monitor in another
// process, and the Fn and Escape keys go through the input injector over XTest to an observing
// X client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "features/voice_relay.h"
#include "hostcore/input_injector.h"
#include "hostcore/mac_keys.h"
#include "integration/features/pulse_tools.h"
#include "integration/hostcore/x_observer.h"
#include "platform/linux/pulse_audio_system.h"
#include "platform/linux/x_input_backend.h"
#include "unit/hostcore/log_capture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::ObservedEvent;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr const char* kSink = "blackhole_2ch";
const std::string kMonitor = std::string(kSink) + ".monitor";
const uint8_t kFnKeycode = uint8_t(*MacKeys::evdevCode(MacKeys::Key::function) + 8);
const uint8_t kEscapeKeycode = uint8_t(*MacKeys::evdevCode(MacKeys::Key::escape) + 8);
constexpr size_t kChunkBytes = 3200;  // 100 ms

class VoiceRelayPulse : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::shell("pactl info >/dev/null && echo ok"), "ok") << "no PulseAudio";
    module = test::loadNullSink(kSink, "BlackHole 2ch");
    ASSERT_FALSE(module.empty());
    // A held key would repeat; the observer should see each press and release once.
    ASSERT_EQ(std::system("xset r off"), 0);
    backend = XInputBackend::open(nullptr, MacKeys::mappedEvdevCodes());
    ASSERT_TRUE(backend) << "no X server";
    injector = std::make_unique<InputInjector>(backend);
    observer = std::make_unique<test::XObserver>();

    relay = VoiceRelay::create({std::make_shared<PulseAudioSystem>("voice relay test"), nullptr, nullptr});
    VoiceRelay::Callbacks callbacks;
    callbacks.pressFn = [this](bool down) {
      input.post([this, down] {
        injector->key(MacKeys::Key::function, down, down ? MacKeys::kFlagFn : 0);
        backend->sync();
      });
    };
    callbacks.tapEscape = [this] {
      input.post([this] {
        injector->tapKey(MacKeys::Key::escape, 0);
        backend->sync();
      });
    };
    callbacks.onState = [this](bool active, uint32_t seq, const std::string& error) {
      std::lock_guard lock(mutex);
      states.push_back(std::to_string(active) + " " + std::to_string(seq) + (error.empty() ? "" : " " + error));
      changed.notify_all();
    };
    relay->setCallbacks(callbacks);
  }

  void TearDown() override {
    relay.reset();
    input.sync([] {});
    if (!module.empty()) test::shell("pactl unload-module " + module);
  }

  // Starts a dictation app on the device's monitor and waits until the relay has seen it.
  std::unique_ptr<test::Recorder> startReader() {
    test::LogCapture log;
    auto reader = std::make_unique<test::Recorder>(kMonitor);
    EXPECT_TRUE(test::waitUntil([&] { return log.text().find("voice: reader started") != std::string::npos; }));
    return reader;
  }

  void ptt(KVLVoicePtt::Action action, uint32_t seq, uint32_t last = 0) {
    KVLVoicePtt m;
    m.set_action(action);
    m.set_seq(seq);
    m.set_last_index(last);
    relay->ptt(m);
  }
  // Sends `audio` as chunks of 100 ms; returns the last index.
  uint32_t send(uint32_t seq, const std::string& audio, std::optional<uint32_t> skip = {}) {
    uint32_t index = 0;
    for (size_t at = 0; at < audio.size(); at += kChunkBytes, ++index) {
      if (skip == index) continue;
      KVLVoiceChunk m;
      m.set_seq(seq);
      m.set_index(index);
      m.set_pcm(audio.substr(at, kChunkBytes));
      relay->chunk(m);
    }
    return index - 1;
  }
  bool waitForState(const std::string& state, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      return std::find(states.begin(), states.end(), state) != states.end();
    });
  }
  // The key presses and releases the X client saw.
  std::vector<std::string> keyEvents() {
    std::vector<std::string> out;
    for (const auto& e : observer->events()) {
      if (e.type != XCB_KEY_PRESS && e.type != XCB_KEY_RELEASE) continue;
      const std::string key = e.detail == kFnKeycode ? "fn" : e.detail == kEscapeKeycode ? "escape" : "other";
      out.push_back(key + (e.type == XCB_KEY_PRESS ? " down" : " up"));
    }
    return out;
  }
  // The relay's recordings: its own record streams on the server.
  static std::string micRecordings() {
    return test::shell(
        "pactl list source-outputs | grep -c 'application.name = \"voice relay test\"'");
  }
  bool waitForKeys(size_t count) {
    return observer->waitFor([&](const auto&) { return keyEvents().size() >= count; }, 20s);
  }

  std::string module;
  std::shared_ptr<XInputBackend> backend;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<test::XObserver> observer;
  SerialQueue input{"test.input"};
  std::shared_ptr<VoiceRelay> relay;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> states;
};

TEST_F(VoiceRelayPulse, ATalkReachesTheDictationAppWhileFnIsHeld) {
  auto reader = startReader();
  const auto down = std::chrono::steady_clock::now();
  ptt(KVLVoicePtt::DOWN, 21);
  ASSERT_TRUE(waitForState("1 21"));
  ASSERT_TRUE(waitForKeys(1));
  EXPECT_TRUE(observer->keyIsDown(kFnKeycode));
  const uint32_t last = send(21, test::tone(1.0));
  EXPECT_EQ(last, 9u);
  ptt(KVLVoicePtt::UP, 21, last);

  ASSERT_TRUE(waitForState("0 21"));
  // The second of audio plays in real time before the release.
  EXPECT_GE(std::chrono::steady_clock::now() - down, 1100ms);
  ASSERT_TRUE(waitForKeys(2));
  EXPECT_THAT(keyEvents(), ElementsAre("fn down", "fn up"));
  EXPECT_FALSE(observer->keyIsDown(kFnKeycode));

  const auto heard = reader->sound();
  EXPECT_NEAR(heard.hz, 440, 15);
  // All of the tone, once: a busy machine may let the playback run dry for a moment, which adds
  // silence inside it (so its span is only bounded from below), never more tone.
  const double sent = test::analyse(test::samples(test::tone(1.0))).loudSeconds;
  EXPECT_NEAR(heard.loudSeconds, sent, 0.1);
  EXPECT_GE(heard.seconds, 0.85);
}

TEST_F(VoiceRelayPulse, ALostLastChunkReleasesFnFiveSecondsAfterTheRelease) {
  auto reader = startReader();
  test::LogCapture log;
  ptt(KVLVoicePtt::DOWN, 3);
  const uint32_t last = send(3, test::tone(1.0), 9u);
  ptt(KVLVoicePtt::UP, 3, last);
  const auto up = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForState("0 3"));
  EXPECT_GE(std::chrono::steady_clock::now() - up, 4900ms);
  EXPECT_THAT(log.text(), HasSubstr("(終わりの声が届かない)"));
  ASSERT_TRUE(waitForKeys(2));
  EXPECT_THAT(keyEvents(), ElementsAre("fn down", "fn up"));
}

TEST_F(VoiceRelayPulse, AReaderThatComesLateGetsTheHeldAudioFirst) {
  // The dictation app records elsewhere first and turns to the device 0.8 s into the talk.
  test::Recorder reader("tavrin_null.monitor");
  std::string stream;
  ASSERT_TRUE(test::waitUntil([&] { return !(stream = test::sourceOutputOf(reader.pid())).empty(); }));
  ptt(KVLVoicePtt::DOWN, 8);
  const uint32_t last = send(8, test::tone(0.6));
  ASSERT_TRUE(waitForState("1 8"));
  std::this_thread::sleep_for(800ms);
  test::LogCapture log;
  test::shell("pactl move-source-output " + stream + " " + kMonitor);
  ASSERT_TRUE(test::waitUntil([&] { return log.text().find("voice: reader started") != std::string::npos; }));
  ptt(KVLVoicePtt::UP, 8, last);
  ASSERT_TRUE(waitForState("0 8"));
  const auto heard = reader.sound();
  // As above, a busy machine may add silence inside the tone, never more tone.
  const double sent = test::analyse(test::samples(test::tone(0.6))).loudSeconds;
  EXPECT_NEAR(heard.loudSeconds, sent, 0.1) << "the audio from before the reader came is not lost";
  EXPECT_GE(heard.seconds, 0.5);
  EXPECT_NEAR(heard.hz, 440, 15);
  std::lock_guard lock(mutex);
  EXPECT_THAT(states, ElementsAre("1 8", "0 8")) << "no hint while a reader came in time";
}

TEST_F(VoiceRelayPulse, WithoutAReaderTheAudioPlaysAfterAHint) {
  // This process's own recording does not count as a reader.
  std::mutex heardMutex;
  std::string heard;
  std::string error;
  PulseAudioSystem pulse("monitor check");
  auto monitor = pulse.record(
      kMonitor, {16000, 1},
      [&](const uint8_t* data, size_t bytes) {
        std::lock_guard lock(heardMutex);
        heard.append(reinterpret_cast<const char*>(data), bytes);
      },
      error);
  ASSERT_TRUE(monitor) << error;
  ptt(KVLVoicePtt::DOWN, 4);
  const uint32_t last = send(4, test::tone(0.5));
  ptt(KVLVoicePtt::UP, 4, last);
  ASSERT_TRUE(waitForState(std::string("1 4 ") + voice_texts::kNoReader));
  ASSERT_TRUE(waitForState("0 4"));
  monitor.reset();
  std::lock_guard lock(heardMutex);
  EXPECT_NEAR(test::analyse(test::samples(heard)).hz, 440, 15);
}

TEST_F(VoiceRelayPulse, WithoutTheDeviceNothingIsPressed) {
  test::shell("pactl unload-module " + module);
  module.clear();
  ptt(KVLVoicePtt::DOWN, 5);
  ASSERT_TRUE(waitForState(std::string("0 5 ") + voice_texts::kDeviceMissing));
  relay->queue().sync([] {});
  input.sync([] {});
  backend->sync();
  EXPECT_TRUE(keyEvents().empty());
}

TEST_F(VoiceRelayPulse, CancelTapsEscapeBeforeFnGoesAndANewPressEndsTheOldTalk) {
  auto reader = startReader();
  ptt(KVLVoicePtt::DOWN, 1);
  ptt(KVLVoicePtt::DOWN, 2);
  ptt(KVLVoicePtt::CANCEL, 1);  // stale
  ASSERT_TRUE(waitForState("1 2"));
  ptt(KVLVoicePtt::CANCEL, 2);
  ASSERT_TRUE(waitForState("0 2"));
  ASSERT_TRUE(waitForKeys(6));
  EXPECT_THAT(keyEvents(), ElementsAre("fn down", "fn up", "fn down", "escape down", "escape up", "fn up"));
  std::lock_guard lock(mutex);
  EXPECT_THAT(states, ElementsAre("1 1", "0 1", "1 2", "0 2"));
}

TEST_F(VoiceRelayPulse, TheMicrophoneFeedsTheDeviceOnlyWhileAReaderRecords) {
  // The computer's microphone: an input of its own (not a monitor), fed from a null sink
  // playing a tone.
  const std::string feedModule = test::loadNullSink("microphone_feed", "Microphone feed");
  const std::string micModule = test::shell(
      "pactl load-module module-remap-source master=microphone_feed.monitor "
      "source_name=microphone \"source_properties='device.description=\\\"Microphone\\\"'\"");
  ASSERT_FALSE(micModule.empty());
  test::shell("pactl set-default-source microphone");
  test::Player voice("microphone_feed", test::tone(1.0, 440));
  EXPECT_EQ(micRecordings(), "0");
  {
    auto reader = startReader();
    ASSERT_TRUE(test::waitUntil([&] { return reader->sound().seconds > 0.5; }));
    EXPECT_NEAR(reader->sound().hz, 440, 15);
    EXPECT_EQ(micRecordings(), "1");

    // A talk from the device stops it at once.
    ptt(KVLVoicePtt::DOWN, 1);
    ASSERT_TRUE(waitForState("1 1"));
    EXPECT_EQ(micRecordings(), "0");
    ptt(KVLVoicePtt::UP, 1, send(1, test::tone(0.1)));
    ASSERT_TRUE(waitForState("0 1"));
  }
  EXPECT_EQ(micRecordings(), "0");
  test::shell("pactl unload-module " + micModule);
  test::shell("pactl unload-module " + feedModule);
}

TEST_F(VoiceRelayPulse, WithoutAMicrophoneTheComputersOwnSoundIsNotRelayed) {
  // No capture device: the server's default input is the default output's monitor, and the
  // only other inputs are monitors too.
  test::shell("pactl set-default-source tavrin_null.monitor");
  test::Player music("tavrin_null", test::tone(1.0, 440));
  test::LogCapture log;
  auto reader = startReader();
  const std::string why = "voice: no microphone, only the monitors of outputs → no mic relay";
  EXPECT_TRUE(test::waitUntil([&] { return log.text().find(why) != std::string::npos; }))
      << log.text();
  EXPECT_EQ(micRecordings(), "0");
  EXPECT_LT(reader->sound().loudSeconds, 0.05) << "the computer's sound reached the dictation app";
}

}  // namespace
}  // namespace tavrin
