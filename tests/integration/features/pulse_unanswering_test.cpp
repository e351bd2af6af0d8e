// The sound server stops answering (SIGSTOP, as a hung server or one a debugger holds): each
// call to it fails within its own time instead of waiting for ever, and once the server goes
// on, calls reach it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "integration/features/pulse_tools.h"
#include "platform/linux/pulse_audio_system.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSpeakers = "tavrin_null";

// The environment's PulseAudio, stopped for as long as this object lives.
class StoppedServer {
 public:
  StoppedServer() {
    const char* dir = std::getenv("TAVRIN_ENV_DIR");
    // "[p]" keeps the pattern from matching the shell that runs pgrep.
    const std::string pattern = std::string("[p]ulseaudio .*socket=") + (dir ? dir : "") + "/pulse/native";
    pid_ = dir ? std::atoi(test::shell("pgrep -f '" + pattern + "'").c_str()) : 0;
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  ~StoppedServer() { resume(); }
  bool stopped() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

 private:
  pid_t pid_ = 0;
};

// Each call on a connected system of its own, so that each meets the server's silence.
TEST(PulseUnanswering, EachCallFailsInItsTimeAndTheServerIsReachedAgainAfter) {
  using Call = std::function<bool(PulseAudioSystem&, const AudioSink&)>;
  const std::vector<std::pair<std::string, Call>> calls = {
      {"set mute", [](PulseAudioSystem& p, const AudioSink& s) { return bool(p.setSinkMute(s, true)); }},
      {"find a sink",
       [](PulseAudioSystem& p, const AudioSink&) { return p.sinkByName(kSpeakers).has_value(); }},
      {"open a recording",
       [](PulseAudioSystem& p, const AudioSink& s) {
         std::string error;
         return p.record(s.monitor, {48000, 2}, [](const uint8_t*, size_t) {}, error) != nullptr;
       }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    PulseAudioSystem pulse("unanswering server test");
    const auto speakers = pulse.sinkByName(kSpeakers);
    ASSERT_TRUE(speakers) << "no PulseAudio";
    StoppedServer server;
    ASSERT_TRUE(server.stopped());
    const auto started = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&, &call = call] { return call(pulse, *speakers); });
    // A wide margin over the call's own time, and still short of libpulse's own 30 s for a
    // reply: only a call that waits for the server fails it.
    if (answer.wait_for(20s) != std::future_status::ready) {
      server.resume();  // lets the call, and the test, end
      answer.wait();
      FAIL() << "the call waited for the stopped server";
    }
    EXPECT_FALSE(answer.get());
    std::printf("%s failed after %.2f s\n", what.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    server.resume();
    EXPECT_TRUE(test::waitUntil([&] { return pulse.sinkByName(kSpeakers).has_value(); }))
        << "the server answers again";
    EXPECT_TRUE(pulse.setSinkMute(*speakers, false));
  }
}

}  // namespace
}  // namespace tavrin
