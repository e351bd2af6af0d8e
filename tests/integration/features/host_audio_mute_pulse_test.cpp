// Host audio mute against a private PulseAudio server: the speakers (the environment's default
// null sink "tavrin_null") go silent while the stream's capture still gets the sound, the
// output's state comes back afterwards, also after the host was killed, and a new default
// output takes the mute over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "features/host_audio_mute.h"
#include "integration/features/pulse_tools.h"
#include "platform/linux/pulse_audio_capture.h"
#include "platform/linux/pulse_audio_system.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSpeakers = "tavrin_null";
constexpr const char* kChildVariable = "TAVRIN_MUTING_CHILD";

std::string muted(const std::string& sink) { return test::shell("pactl get-sink-mute " + sink); }
std::string volume(const std::string& sink) {
  return test::shell("pactl get-sink-volume " + sink + " | head -1 | awk '{print $5}'");
}
bool routeExists() {
  return test::shell(std::string("pactl list short sinks | grep -c ") + PulseAudioSystem::kCaptureSink) == "1";
}
std::string defaultSink() { return test::shell("pactl get-default-sink"); }

// What the stream's capture gets: the loud frames it has seen so far.
class DeviceEar {
 public:
  DeviceEar() {
    capture_.start([this](AudioBlock block) {
      size_t loud = 0;
      for (int f = 0; f < block.frames; ++f)
        if (std::abs(block.samples[size_t(f) * 2]) > 0.2f) ++loud;
      loudFrames_ += loud;
    });
  }
  size_t loudFrames() const { return loudFrames_; }
  // Waits until another `seconds` of loud sound came in.
  bool hears(double seconds) {
    const size_t target = loudFrames_ + size_t(seconds * PulseAudioCapture::kSampleRate * 0.5);
    return test::waitUntil([&] { return loudFrames_ >= target; });
  }

 private:
  PulseAudioCapture capture_{"device ear"};
  std::atomic<size_t> loudFrames_{0};
};

size_t loudSamples(const std::string& bytes) {
  size_t loud = 0;
  for (int16_t s : test::samples(bytes))
    if (std::abs(int(s)) > 4000) ++loud;
  return loud;
}

class HostAudioMutePulse : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kChildVariable)) return;
    ASSERT_EQ(test::shell("pactl info >/dev/null && echo ok"), "ok") << "no PulseAudio";
    std::filesystem::remove_all(folder);
    mute = make(settings);
  }
  void TearDown() override {
    if (mute) main.sync([&] { mute->set(false); });
  }
  std::shared_ptr<HostAudioMute> make(SettingsStore& store) {
    auto m = std::make_shared<HostAudioMute>(pulse, main);
    m->useSettings(&store);
    return m;
  }
  void set(bool on) {
    main.sync([&] { mute->set(on); });
  }

  std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "mute-settings";
  std::shared_ptr<PulseAudioSystem> pulse = std::make_shared<PulseAudioSystem>("mute test");
  SerialQueue main{"test.main"};
  SettingsStore settings{"com.tavrinremote.host", folder};
  std::shared_ptr<HostAudioMute> mute;
};

TEST_F(HostAudioMutePulse, TheSpeakersAreSilentWhileTheStreamStillHearsTheSound) {
  // A computer with a microphone: without one, the server's default input is the default
  // output's monitor, and recordings of it would follow the capture sink.
  const std::string microphone = test::loadNullSink("microphone", "Microphone");
  test::shell("pactl set-default-source microphone.monitor");
  test::shell(std::string("pactl set-sink-volume ") + kSpeakers + " 80%");
  const std::string volumeBefore = volume(kSpeakers);
  for (const bool captureFirst : {false, true}) {
    SCOPED_TRACE(captureFirst ? "capture running before the mute" : "capture started after the mute");
    // A media player on the default output.
    auto player = std::make_unique<test::Player>("", test::tone(1.0));
    test::Recorder speakers(std::string(kSpeakers) + ".monitor");
    ASSERT_TRUE(test::waitUntil([&] { return loudSamples(speakers.bytes()) > 1600; }))
        << "the speakers play the tone before the mute";

    std::unique_ptr<DeviceEar> device;
    if (captureFirst) device = std::make_unique<DeviceEar>();
    set(true);
    EXPECT_EQ(muted(kSpeakers), "Mute: yes");
    if (!captureFirst) device = std::make_unique<DeviceEar>();
    // Sound the speakers' recorder had in flight at the mute comes out first.
    ASSERT_TRUE(device->hears(1.0));
    const size_t speakersBefore = speakers.bytes().size();
    ASSERT_TRUE(device->hears(1.0));
    EXPECT_EQ(loudSamples(speakers.bytes().substr(speakersBefore)), 0u) << "the speakers are heard";
    // A stream that starts while muted (the first one ends: the two could cancel out).
    player.reset();
    test::Player later("", test::tone(1.0, 660));
    ASSERT_TRUE(device->hears(0.5));

    set(false);  // the session ends
    EXPECT_EQ(muted(kSpeakers), "Mute: no");
    EXPECT_EQ(volume(kSpeakers), volumeBefore);
    EXPECT_EQ(defaultSink(), kSpeakers);
    EXPECT_FALSE(routeExists());
    const size_t restoredAt = speakers.bytes().size();
    EXPECT_TRUE(test::waitUntil([&] { return loudSamples(speakers.bytes().substr(restoredAt)) > 1600; }))
        << "the stream is back on the speakers";
  }
  test::shell("pactl unload-module " + microphone);
}

TEST_F(HostAudioMutePulse, AStreamStartedOnTheMutedSpeakersByNameReachesTheStream) {
  const std::string microphone = test::loadNullSink("microphone", "Microphone");
  test::shell("pactl set-default-source microphone.monitor");
  set(true);
  DeviceEar device;
  // A player that remembers its output and asks for the speakers by name.
  test::Player pinned(kSpeakers, test::tone(1.0));
  EXPECT_TRUE(device.hears(1.0)) << "the stream does not get the player's sound";

  test::Recorder speakers(std::string(kSpeakers) + ".monitor");
  set(false);
  EXPECT_TRUE(test::waitUntil([&] { return loudSamples(speakers.bytes()) > 1600; }))
      << "the player is back on the speakers";
  test::shell("pactl unload-module " + microphone);
}

TEST_F(HostAudioMutePulse, AnOutputMutedBeforeStaysMuted) {
  test::shell(std::string("pactl set-sink-mute ") + kSpeakers + " 1");
  set(true);
  EXPECT_TRUE(routeExists());
  set(false);
  EXPECT_EQ(muted(kSpeakers), "Mute: yes");
  EXPECT_FALSE(routeExists());
  test::shell(std::string("pactl set-sink-mute ") + kSpeakers + " 0");
}

TEST_F(HostAudioMutePulse, ANewDefaultOutputTakesTheMuteOver) {
  const std::string module = test::loadNullSink("headphones", "Headphones");
  set(true);
  test::shell("pactl set-default-sink headphones");
  EXPECT_TRUE(test::waitUntil([] { return muted("headphones") == "Mute: yes"; }));
  EXPECT_EQ(muted(kSpeakers), "Mute: no");
  EXPECT_TRUE(routeExists());
  EXPECT_EQ(defaultSink(), PulseAudioSystem::kCaptureSink);
  set(false);
  EXPECT_EQ(muted("headphones"), "Mute: no");
  EXPECT_EQ(defaultSink(), "headphones");
  test::shell(std::string("pactl set-default-sink ") + kSpeakers);
  test::shell("pactl unload-module " + module);
}

// Run as a separate process by the test below: mutes, says so, and waits to be killed.
TEST_F(HostAudioMutePulse, MutingChild) {
  const char* folderForChild = std::getenv(kChildVariable);
  if (!folderForChild) GTEST_SKIP() << "only as the killed host of the test below";
  SettingsStore store{"com.tavrinremote.host", folderForChild};
  auto m = make(store);
  main.sync([&] { m->set(true); });
  std::printf("\nmuted\n");
  std::fflush(stdout);
  pause();
}

TEST_F(HostAudioMutePulse, AHostKilledWhileMutingRestoresAtItsNextStart) {
  mute.reset();
  test::shell(std::string("pactl set-sink-volume ") + kSpeakers + " 55%");
  const std::string volumeBefore = volume(kSpeakers);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string variable = std::string(kChildVariable) + "=" + folder.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  const char* argv[] = {"host", "--gtest_filter=HostAudioMutePulse.MutingChild", nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string said;
  char buffer[256];
  ssize_t n;
  while (said.find("\nmuted\n") == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) > 0)
    said.append(buffer, size_t(n));
  close(fds[0]);
  ASSERT_NE(said.find("\nmuted\n"), std::string::npos) << said;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  EXPECT_EQ(muted(kSpeakers), "Mute: yes");
  EXPECT_TRUE(routeExists());
  SettingsStore afterKill{"com.tavrinremote.host", folder};
  EXPECT_TRUE(afterKill.contains(HostAudioMute::kSavedKey));

  auto nextRun = make(afterKill);
  main.sync([&] { nextRun->restoreIfLeft(); });
  EXPECT_EQ(muted(kSpeakers), "Mute: no");
  EXPECT_EQ(volume(kSpeakers), volumeBefore);
  EXPECT_FALSE(routeExists());
  EXPECT_EQ(defaultSink(), kSpeakers);
  EXPECT_FALSE(afterKill.contains(HostAudioMute::kSavedKey));
}

}  // namespace
}  // namespace tavrin
