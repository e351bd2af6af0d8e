// System audio capture against a real PulseAudio server (null sink as the default) and Xvfb:
// a tone played into the default sink comes back through the capture's onAudio.

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hostcore/capture_service.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Runs CaptureService with audio on against the sound server: one test plays a tone into the
// default sink and waits for it in onAudio, the other names a server socket that does not exist
// and expects start to throw. The callback runs on another thread than the test, so one mutex
// guards what it writes and a condition variable wakes the test.
TEST(CaptureAudio, DefaultSinkMonitorArrivesAt48kHzStereo) {
  CaptureService service;
  std::mutex m;
  std::condition_variable cv;
  int blocks = 0;
  double loudest = 0;
  bool formatOk = true;
  std::thread::id audioThread;
  service.onFrame = [](const CaptureService::Frame&) {};
  service.onAudio = [&](const CaptureService::AudioBuffer& b) {
    std::lock_guard l(m);
    ++blocks;
    audioThread = std::this_thread::get_id();
    // One bad block keeps this false for good. The sample count covers both channels, hence frames
    // times 2.
    formatOk = formatOk && b.sampleRate == 48000 && b.channels == 2 && b.samples.size() == size_t(b.frames) * 2;
    double sum = 0;
    for (float s : b.samples) sum += double(s) * s;
    if (!b.samples.empty()) loudest = std::max(loudest, std::sqrt(sum / double(b.samples.size())));
    cv.notify_all();
  };
  service.capturesAudio = true;
  service.start(0, 320, 240, 30, true);

  // Play one second of a 440 Hz tone at half scale into the default sink.
  std::atomic<bool> playing{true};
  std::thread player([&] {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, "capture test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                   nullptr, &error);
    if (out == nullptr) {
      ADD_FAILURE() << "playback: " << pa_strerror(error);
      return;
    }
    std::vector<float> buf(4800 * 2);
    for (int chunk = 0; chunk < 10 && playing; ++chunk) {
      for (int i = 0; i < 4800; ++i) {
        // The phase runs on across chunks, so the ten chunks of 4800 frames join into one second
        // without clicks.
        const float v = 0.5f * float(std::sin(2 * M_PI * 440 * (chunk * 4800 + i) / 48000.0));
        buf[2 * i] = buf[2 * i + 1] = v;
      }
      pa_simple_write(out, buf.data(), buf.size() * sizeof(float), &error);
    }
    pa_simple_drain(out, &error);
    pa_simple_free(out);
  });
  {
    std::unique_lock l(m);
    // A sine at half scale has an RMS of 0.5 / 1.414 = 0.35, so 0.2 is passed even by a block that
    // is partly silence.
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return loudest > 0.2; })) << "loudest block RMS " << loudest;
    EXPECT_TRUE(formatOk);
    EXPECT_NE(audioThread, std::this_thread::get_id());
  }
  playing = false;
  player.join();
  service.stop();
  int after;
  {
    std::lock_guard l(m);
    after = blocks;
  }
  // Gives a late block time to arrive and raise the count.
  std::this_thread::sleep_for(200ms);
  std::lock_guard l(m);
  EXPECT_EQ(blocks, after) << "no audio after stop";
}

TEST(CaptureAudio, NoSoundServerIsAnAudioFailure) {
  // Set before start(), as the client library takes the server's address from the environment.
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1);
  CaptureService service;
  service.capturesAudio = true;
  try {
    service.start(0, 320, 240, 30, false);
    FAIL() << "started";
  } catch (const ServiceError& e) {
    EXPECT_TRUE(CaptureService::isAudioFailure(e)) << e.what();
  }
  EXPECT_FALSE(service.isRunning());
}

}  // namespace
}  // namespace tavrin
