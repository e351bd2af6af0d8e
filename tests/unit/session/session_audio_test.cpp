// The sound features as the session wires them: the voice relay's Fn and Escape reach the
// session's input injector on the input queue with the keys and flags the injector maps, and the
// desktop seam mutes through the host audio mute while its other calls still reach the seam it
// wraps.
#include "session/session_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "hostcore/mac_keys.h"
#include "platform/fake/fake_audio_system.h"
#include "session/session_manager.h"

namespace tavrin {
namespace {

using testing::ElementsAre;

// Both recorders write to one list, so it also shows the order of calls across them. The lock is
// needed because calls arrive on other queues than the test's thread.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> list;
  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    list.push_back(call);
  }
  // Empties the list while reading it, so each expectation sees only the calls made since the
  // previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(list, {});
  }
};

struct RecordingInput : SessionInput {
  explicit RecordingInput(Calls& c) : calls(c) {}
  void key(uint16_t code, bool down, uint64_t flags) override {
    calls.add("key " + std::to_string(code) + (down ? " down " : " up ") + std::to_string(flags));
  }
  void tapKey(uint16_t code, uint64_t flags) override {
    calls.add("tap " + std::to_string(code) + " " + std::to_string(flags));
  }
  Calls& calls;
};

struct RecordingDesktop : SessionDesktop {
  explicit RecordingDesktop(Calls& c) : calls(c) {}
  void setProbeLevel(uint32_t level) override { calls.add("probe " + std::to_string(level)); }
  void hidePatch() override { calls.add("hide patch"); }
  std::optional<std::pair<float, float>> showPatch(uint32_t display) override {
    calls.add("show patch " + std::to_string(display));
    return std::nullopt;
  }
  // Leaves a mark that no expected list contains: if the mute were passed on to the wrapped seam,
  // the exact match on the desktop calls would fail.
  void setHostAudioMuted(bool) override { calls.add("inner mute"); }
  Calls& calls;
};

TEST(SessionAudio, VoiceKeysGoThroughTheInjectorAndTheDesktopSeamMutes) {
  // Declared first and so destroyed last, because the recorders keep a reference to it.
  Calls calls;
  SerialQueue main("test.main");
  auto audio = std::make_shared<FakeAudioSystem>();
  audio->addSink({1, "blackhole", "BlackHole 2ch", ""});
  audio->addSink({2, "speakers", "Speakers", ""});
  audio->setDefaultSink("speakers");

  SessionManager::Config config;
  config.features.input = std::make_shared<RecordingInput>(calls);
  config.features.desktop = std::make_shared<RecordingDesktop>(calls);
  // Must run before the manager is created, since it fills in the features, among them the voice
  // relay used below, that the manager takes from the config. Connecting needs the finished
  // manager and so comes last.
  auto desktopAudio = makeDesktopAudio(config.features, main, audio);
  auto manager = SessionManager::create(config);
  connectDesktopAudio(*desktopAudio, manager);

  // DOWN holds Fn. CANCEL then taps Escape while Fn is still down and releases Fn afterwards,
  // which gives the three entries expected below in that order.
  KVLVoicePtt ptt;
  ptt.set_seq(1);
  ptt.set_action(KVLVoicePtt::DOWN);
  manager->features().voice->ptt(ptt);
  ptt.set_action(KVLVoicePtt::CANCEL);
  manager->features().voice->ptt(ptt);
  // The voice queue is drained first because its work posts to the input queue. In the other order
  // the input queue could be found empty too early.
  desktopAudio->voice->queue().sync([] {});
  manager->inputQueue().sync([] {});
  const auto fn = std::to_string(MacKeys::Key::function);
  EXPECT_THAT(calls.take(),
              ElementsAre("key " + fn + " down " + std::to_string(MacKeys::kFlagFn),
                          "tap " + std::to_string(MacKeys::Key::escape) + " 0", "key " + fn + " up 0"));

  auto desktop = manager->features().desktop;
  // Desktop calls are made on the queue that was handed to makeDesktopAudio.
  main.sync([&] {
    desktop->setProbeLevel(2);
    desktop->hidePatch();
    desktop->showPatch(3);
    desktop->setHostAudioMuted(true);
  });
  // Four calls were made but three are listed: the mute was handled on the way and shows up at the
  // default sink instead.
  EXPECT_THAT(calls.take(), ElementsAre("probe 2", "hide patch", "show patch 3"));
  EXPECT_EQ(audio->muteOf("speakers"), true);
  main.sync([&] { desktop->setHostAudioMuted(false); });
  EXPECT_EQ(audio->muteOf("speakers"), false);
}

}  // namespace
}  // namespace tavrin
