/*
 * Covers the way of audio from float samples to the 16-bit stereo blocks handed to a sink. The
 * conversion functions are checked alone first, then the device that passes blocks on only between
 * start and stop, and last the feed in front of it, whose log lines are read back through a
 * capture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rtc/push_audio_device.h"
#include "unit/hostcore/log_capture.h"

namespace tavrin {
namespace {

// Full scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. Fractions are cut toward
// zero: 0.5 * 32767 = 16383.5 becomes 16383, and -0.5 becomes -16383.
TEST(AudioConvert, SamplesBecomeSixteenBitWithNaNAsSilence) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0}, {1.0f, 32767}, {1.5f, 32767}, {-1.0f, -32767}, {-1.5f, -32767}, {0.5f, 16383}, {-0.5f, -16383},
      {std::numeric_limits<float>::quiet_NaN(), 0}, {-std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_convert::sampleToS16(c.in), c.out) << c.in;
}

TEST(AudioConvert, MonoGoesToBothSidesAndExtraChannelsAreDropped) {
  std::vector<int16_t> pcm;
  const float mono[] = {0.25f, -1.5f, NAN};
  ASSERT_EQ(audio_convert::toStereoS16(mono, 3, 1, pcm), 3);
  EXPECT_EQ(pcm, (std::vector<int16_t>{8191, 8191, -32767, -32767, 0, 0}));

  const float three[] = {0.5f, -0.5f, 0.9f, 1.0f, 0.0f, 0.9f};
  ASSERT_EQ(audio_convert::toStereoS16(three, 2, 3, pcm), 2);
  EXPECT_EQ(std::vector<int16_t>(pcm.begin(), pcm.begin() + 4), (std::vector<int16_t>{16383, -16383, 32767, 0}));
  // The two frames fill only four samples; the last two are left from the mono call. The returned
  // frame count, not the vector's size, tells how much is valid.
  EXPECT_EQ(pcm.size(), 6u);  // reused, never shrinks
}

// Keeps a copy of each delivered block. A frame is one left and one right sample, hence frames *
// 2. The sink holds a pointer to this object, which must not move while the device may call it.
struct Pushed {
  std::vector<std::vector<int16_t>> blocks;
  PushAudioDevice::Sink sink() {
    return [this](const int16_t* s, uint32_t frames) { blocks.emplace_back(s, s + frames * 2); };
  }
};

TEST(PushAudioDevice, DeliversOnlyWhileRecording) {
  PushAudioDevice device;
  Pushed pushed;
  device.initialize(pushed.sink());
  std::vector<int16_t> block(960, 7);  // 480 frames, 10 ms
  device.pushSamples(block.data(), 480);
  device.startRecording();
  device.pushSamples(block.data(), 0);
  device.pushSamples(block.data(), 480);
  device.stopRecording();
  device.pushSamples(block.data(), 480);
  device.startRecording();
  // Terminating while recording also ends delivery, without a stop first.
  device.terminate();
  device.pushSamples(block.data(), 480);
  ASSERT_EQ(pushed.blocks.size(), 1u);
  EXPECT_EQ(pushed.blocks[0].size(), 960u);
}

TEST(AudioFeed, UnsupportedRateWarnsOnceAndSuppressesTheFirstBlockLine) {
  PushAudioDevice device;
  Pushed pushed;
  device.initialize(pushed.sink());
  device.startRecording();
  AudioFeed feed(device);
  test::LogCapture log;
  AudioBlock bad{std::vector<float>(882, 0.1f), 441, 2, 44100, 0};
  feed.feed(bad);
  feed.feed(bad);
  AudioBlock good{std::vector<float>(960, 0.5f), 480, 2, 48000, 0};
  feed.feed(good);
  const std::string text = log.text();
  EXPECT_NE(text.find("rtc audio: unsupported format 44100.0Hz flags=9 bits=32"), std::string::npos);
  EXPECT_EQ(text.find("unsupported format", text.find("unsupported format") + 1), std::string::npos);
  EXPECT_EQ(text.find("rtc audio: first "), std::string::npos);
  // Only the 48 kHz block arrives; the warning does not block later good ones.
  ASSERT_EQ(pushed.blocks.size(), 1u);
  EXPECT_EQ(pushed.blocks[0][0], 16383);
}

TEST(AudioFeed, FirstBlockIsLoggedOnce) {
  PushAudioDevice device;
  // The device was never started, so the line reports recording=false: logging does not depend on
  // delivery.
  AudioFeed feed(device);
  test::LogCapture log;
  AudioBlock good{std::vector<float>(960, 0.0f), 480, 2, 48000, 0};
  feed.feed(good);
  feed.feed(good);
  const std::string text = log.text();
  const std::string line = "rtc audio: first 480 frames, 2ch interleaved, webrtc recording=false";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
}

}  // namespace
}  // namespace tavrin
