#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "hostcore/yuv_frame_pool.h"
#include "rtc/rtc_encoder_bridge.h"
#include "unit/hostcore/log_capture.h"

namespace tavrin {
namespace {

YuvFramePtr picture(int w, int h, uint8_t luma) {
  auto f = std::make_shared<YuvFrame>(w, h);
  f->fill(luma, 128, 128);
  return f;
}

// Luma noise: as costly to encode as a picture gets.
YuvFramePtr noise(int w, int h, uint32_t seed) {
  auto f = std::make_shared<YuvFrame>(w, h);
  f->fill(128, 128, 128);
  for (int y = 0; y < f->height(); ++y)
    for (int x = 0; x < f->width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      f->y()[y * f->strideY() + x] = uint8_t(16 + (seed >> 24) % 220);
    }
  return f;
}

struct Collected {
  std::vector<RtcEncoderBridge::AccessUnit> units;
  RtcEncoderBridge::Sink sink() {
    return [this](RtcEncoderBridge::AccessUnit au) { units.push_back(std::move(au)); };
  }
};

TEST(RtcEncoderBridge, RateIsTheMaximumAndNeverBelow2000ForHevc) {
  struct Case {
    const char* codec;
    int max, expected;
  } cases[] = {{"H265", 20000, 20000}, {"h265", 500, 2000}, {"H264", 500, 500}, {"H264", 20000, 20000}};
  for (const Case& c : cases) EXPECT_EQ(RtcEncoderBridge::effectiveKbps(c.codec, c.max), c.expected) << c.codec;
  EXPECT_TRUE(RtcEncoderBridge::isHevc("h265"));
  EXPECT_FALSE(RtcEncoderBridge::isHevc("H264"));
}

TEST(RtcEncoderBridge, CarriesTimesMarksRepeatsAndCountsEncodes) {
  Collected out;
  RtcEncoderBridge bridge("H264", 30, 2000, out.sink());
  auto a = picture(128, 72, 60);
  auto b = picture(128, 72, 200);
  ASSERT_TRUE(bridge.encode(a, 1'000'000));
  ASSERT_TRUE(bridge.encode(a, 2'000'000));  // the same picture object again: a still repeat
  ASSERT_TRUE(bridge.encode(b, 3'000'000));
  ASSERT_EQ(out.units.size(), 3u);
  EXPECT_TRUE(out.units[0].keyframe);
  EXPECT_FALSE(out.units[0].repeated);
  EXPECT_TRUE(out.units[1].repeated);
  EXPECT_FALSE(out.units[2].repeated);
  EXPECT_EQ(out.units[1].ptsNs, 2'000'000);
  EXPECT_EQ(out.units[2].captureNs, 3'000'000u);
  EXPECT_EQ(out.units[2].frameNo, 3u);
  const auto c = bridge.counters();
  EXPECT_EQ(c.framesEncoded, 3u);
  EXPECT_GT(c.totalEncodeSec, 0);
  EXPECT_EQ(c.width, 128);
  EXPECT_EQ(c.targetKbps, 2000);
  // H.264 leaves as Constrained Baseline: SPS profile_idc 66 with constraint_set1.
  const auto& d = out.units[0].data;
  for (auto [s, e] : splitAnnexB(d)) {
    if ((d[s] & 0x1f) != 7) continue;
    EXPECT_EQ(d[s + 1], 66);
    EXPECT_TRUE(d[s + 2] & 0x40);
  }
}

// Pooled pictures: the memory of a picture let go comes back with the next one, which is a new
// picture and no repeat; the same picture object handed in again is one.
TEST(RtcEncoderBridge, APictureInTheMemoryOfOneLetGoIsNoRepeat) {
  Collected out;
  RtcEncoderBridge bridge("H264", 30, 2000, out.sink());
  YuvFramePool pool;
  auto first = pool.take(128, 72, PixelLayout::nv12);
  first->fill(60, 128, 128);
  const YuvFrame* memory = first.get();
  ASSERT_TRUE(bridge.encode(first, 1'000'000));
  first.reset();
  auto second = pool.take(128, 72, PixelLayout::nv12);
  ASSERT_EQ(second.get(), memory);
  second->fill(200, 128, 128);
  ASSERT_TRUE(bridge.encode(second, 2'000'000));
  ASSERT_TRUE(bridge.encode(second, 3'000'000));
  ASSERT_EQ(out.units.size(), 3u);
  EXPECT_FALSE(out.units[1].repeated);
  EXPECT_TRUE(out.units[2].repeated);
}

TEST(RtcEncoderBridge, SizeChangeKeyRequestAndReleaseEachStartWithAKeyFrame) {
  Collected out;
  RtcEncoderBridge bridge("H265", 30, 2000, out.sink());
  ASSERT_TRUE(bridge.encode(picture(192, 108, 50), 1));
  ASSERT_TRUE(bridge.encode(picture(192, 108, 60), 2));
  ASSERT_TRUE(bridge.encode(picture(128, 72, 70), 3));  // new size: new encoder
  ASSERT_TRUE(bridge.encode(picture(128, 72, 80), 4));
  bridge.requestKeyframe();
  ASSERT_TRUE(bridge.encode(picture(128, 72, 90), 5));
  bridge.release();
  ASSERT_TRUE(bridge.encode(picture(128, 72, 100), 6));  // reopened
  std::vector<bool> keys;
  for (auto& u : out.units) keys.push_back(u.keyframe);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false, true, true}));
  EXPECT_EQ(out.units[2].width, 128);
}

// A frame the admission check refuses never reaches the encoder: the next one follows the last
// encoded frame as a delta frame, and a key frame asked for meanwhile goes to the next one encoded.
TEST(RtcEncoderBridge, AFrameRefusedBeforeTheEncoderBreaksNoReferenceAndCostsNoKeyFrame) {
  Collected out;
  RtcEncoderBridge bridge("H264", 30, 2000, out.sink());
  std::vector<uint64_t> asked;
  bool admit = true;
  bridge.setAdmission([&](uint64_t captureNs) {
    asked.push_back(captureNs);
    return admit;
  });
  ASSERT_TRUE(bridge.encode(picture(128, 72, 50), 1, 10));
  admit = false;
  ASSERT_TRUE(bridge.encode(picture(128, 72, 60), 2, 20));
  ASSERT_TRUE(bridge.encode(picture(128, 72, 70), 3, 30));
  admit = true;
  ASSERT_TRUE(bridge.encode(picture(128, 72, 80), 4, 40));
  admit = false;
  bridge.requestKeyframe();
  ASSERT_TRUE(bridge.encode(picture(128, 72, 90), 5, 50));
  admit = true;
  ASSERT_TRUE(bridge.encode(picture(128, 72, 100), 6, 60));
  EXPECT_EQ(asked, (std::vector<uint64_t>{10, 20, 30, 40, 50, 60}));
  std::vector<std::pair<int64_t, bool>> sent;
  for (auto& u : out.units) sent.emplace_back(u.ptsNs, u.keyframe);
  EXPECT_EQ(sent, (std::vector<std::pair<int64_t, bool>>{{1, true}, {4, false}, {6, true}}));
  EXPECT_EQ(bridge.counters().framesSkipped, 3u);
  EXPECT_EQ(bridge.counters().framesEncoded, 3u);
}

TEST(RtcEncoderBridge, TargetRateReachesTheEncoderWithAKeyFrameOnlyWhereItMustReopen) {
  struct Case {
    const char* codec;
    int target, expectedKbps;
    bool keyframe;
  } cases[] = {{"H264", 700, 700, false},    // libx264 takes it between frames
               {"H265", 3000, 3000, true},   // HEVC is reopened
               {"H265", 500, 2000, true}};   // and never goes below its floor
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec + std::string(" ") + std::to_string(c.target));
    Collected out;
    RtcEncoderBridge bridge(c.codec, 30, 8000, out.sink());
    ASSERT_TRUE(bridge.encode(picture(128, 72, 50), 1));
    ASSERT_TRUE(bridge.encode(picture(128, 72, 60), 2));
    bridge.setTargetKbps(c.target);
    EXPECT_EQ(bridge.counters().targetKbps, c.expectedKbps);
    ASSERT_TRUE(bridge.encode(picture(128, 72, 70), 3));
    ASSERT_EQ(out.units.size(), 3u);
    EXPECT_EQ(out.units[2].keyframe, c.keyframe);
    // An encoder opened later (a new size) starts at the target.
    bridge.setTargetKbps(c.target);  // unchanged: nothing to do
    ASSERT_TRUE(bridge.encode(picture(96, 64, 80), 4));
    EXPECT_EQ(bridge.counters().targetKbps, c.expectedKbps);
  }
}

// The target can fall between a frame's encoding and its sending (the stream judges a key
// frame's size then): each access unit carries the target it was made for, as the network
// gave it (below the HEVC encoder's floor too).
TEST(RtcEncoderBridge, EachAccessUnitCarriesTheTargetItWasMadeFor) {
  for (const char* codec : {"H264", "H265"}) {
    SCOPED_TRACE(codec);
    Collected out;
    RtcEncoderBridge bridge(codec, 30, 8000, [&](RtcEncoderBridge::AccessUnit au) {
      bridge.setTargetKbps(1000);
      out.units.push_back(std::move(au));
    });
    ASSERT_TRUE(bridge.encode(noise(320, 180, 1), 0));
    ASSERT_TRUE(bridge.encode(noise(320, 180, 2), 33'333'333));
    bridge.drain();
    ASSERT_EQ(out.units.size(), 2u);
    EXPECT_TRUE(out.units[0].keyframe);
    EXPECT_EQ(out.units[0].targetKbps, 8000);
    EXPECT_EQ(out.units[1].targetKbps, 1000);
  }
}

TEST(RtcEncoderBridge, AtALowerFrameRateTheEncoderStillSpendsItsTarget) {
  // The capture gives 8 frames a second instead of 30: opened for 30, the encoder would spend
  // a thirtieth of the target on each frame and send barely a quarter of it. libx264 keeps its
  // frame rate and is given more, without a key frame; HEVC's encoder is opened anew.
  struct Case {
    const char* codec;
    int kbps;
    bool keyframe;
  } cases[] = {{"H264", 400, false}, {"H265", 2000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    Collected out;
    RtcEncoderBridge bridge(c.codec, 30, c.kbps, out.sink());
    ASSERT_TRUE(bridge.encode(noise(320, 180, 1), 0));
    bridge.setFps(8);
    constexpr int kFrames = 48, kSettle = 8;
    constexpr int64_t kIntervalNs = 125'000'000;
    for (int i = 1; i <= kFrames; ++i) ASSERT_TRUE(bridge.encode(noise(320, 180, uint32_t(i + 1)), i * kIntervalNs));
    bridge.drain();
    ASSERT_EQ(out.units.size(), size_t(kFrames + 1));
    EXPECT_EQ(out.units[1].keyframe, c.keyframe);
    size_t bytes = 0;
    for (int i = 1 + kSettle; i <= kFrames; ++i) bytes += out.units[size_t(i)].data.size();
    const double kbps = double(bytes) * 8 / 1000 / ((kFrames - kSettle) * 0.125);
    EXPECT_GT(kbps, 0.6 * c.kbps) << kbps << " kbit/s";
    EXPECT_LT(kbps, 1.5 * c.kbps) << kbps << " kbit/s";
  }
}

TEST(RtcEncoderBridge, ATargetSetWhileAFrameIsEncodedWaitsForNothingAndReachesTheNextFrame) {
  // The congestion controller's thread sets the rate while the encoding thread is inside the
  // encoder: it only leaves the rate, which the next frame takes.
  Collected out;
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  bool first = true;
  RtcEncoderBridge bridge("H264", 30, 8000, [&](RtcEncoderBridge::AccessUnit au) {
    if (std::exchange(first, false)) {
      inside.set_value();
      released.wait();
    }
    out.units.push_back(std::move(au));
  });
  bridge.submit(noise(320, 180, 1), 0);
  inside.get_future().wait();
  auto set = std::async(std::launch::async, [&] { bridge.setTargetKbps(1000); });
  const bool returned = set.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(returned) << "setting the target waited for the frame being encoded";
  set.wait();
  bridge.drain();
  EXPECT_EQ(bridge.counters().targetKbps, 1000);
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(bridge.encode(noise(320, 180, uint32_t(i + 1)), i * 33'333'333));
  ASSERT_EQ(out.units.size(), 41u);
  size_t bytes = 0;
  for (size_t i = 11; i <= 40; ++i) bytes += out.units[i].data.size();  // one second
  EXPECT_LT(double(bytes) * 8 / 1000, 1.5 * 1000) << "the new rate did not reach the encoder";
}

TEST(RtcEncoderBridge, AFrameEncodedBesideTheEncodingThreadSharesItsEncoder) {
  // The still refinement encodes on its own thread while captured frames go through the
  // encoding thread. Both arriving before the first encoder is open must still open only one:
  // two encoders would put two interleaved streams on the wire.
  for (const char* codec : {"H264", "H265"}) {
    SCOPED_TRACE(codec);
    test::LogCapture log;
    std::mutex m;
    std::vector<bool> keyframes;
    RtcEncoderBridge bridge(codec, 30, 2000, [&](RtcEncoderBridge::AccessUnit au) {
      std::lock_guard l(m);
      keyframes.push_back(au.keyframe);
    });
    std::promise<void> go;
    auto ready = go.get_future().share();
    std::thread still([&] {
      ready.wait();
      bridge.encode(picture(320, 180, 90), 1);
    });
    go.set_value();
    bridge.submit(picture(320, 180, 200), 2);
    still.join();
    bridge.drain();
    std::lock_guard l(m);
    EXPECT_EQ(keyframes.size(), 2u);
    size_t starts = 0;
    for (size_t at = 0; (at = log.text().find("rtc encoder start", at)) != std::string::npos; ++at) ++starts;
    EXPECT_EQ(starts, 1u) << log.text();
  }
}

TEST(RtcEncoderBridge, ShortRunOfRepeatsIsNotLogged) {
  Collected out;
  RtcEncoderBridge bridge("H264", 30, 2000, out.sink());
  test::LogCapture log;
  auto still = picture(64, 64, 90);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bridge.encode(still, i + 1));
  ASSERT_TRUE(bridge.encode(picture(64, 64, 10), 10));
  EXPECT_EQ(log.text().find("still refine: "), std::string::npos);
}

TEST(RtcEncoderBridge, LongRunOfRefiningRepeatsIsLoggedWhenItEnds) {
  Collected out;
  RtcEncoderBridge bridge("H264", 30, 1000, out.sink());
  // Noise at a low rate: the first picture is coarse and each repeat refines it.
  auto noisy = noise(640, 360, 12345);
  test::LogCapture log;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(bridge.encode(noisy, i + 1));
  size_t repeatBytes = 0;
  for (auto& u : out.units)
    if (u.repeated) repeatBytes += u.data.size();
  ASSERT_TRUE(bridge.encode(picture(640, 360, 10), 20));
  const std::string text = log.text();
  EXPECT_GE(repeatBytes, 2000u);
  EXPECT_NE(text.find("still refine: 8 frames bytes=["), std::string::npos) << text;
  EXPECT_NE(text.find("] target=1000kbps"), std::string::npos);
}

TEST(RtcEncoderBridge, SubmittedFramesSkipToTheNewestWhileEncodingAndAKeyRequestCarriesOver) {
  // The sink holds the first access unit until the test lets it go: the encoding thread is busy.
  std::promise<void> first, gate;
  std::shared_future<void> open = gate.get_future().share();
  std::mutex m;
  std::vector<RtcEncoderBridge::AccessUnit> units;
  RtcEncoderBridge bridge("H265", 30, 2000, [&](RtcEncoderBridge::AccessUnit au) {
    const bool isFirst = au.ptsNs == 1;
    {
      std::lock_guard l(m);
      units.push_back(std::move(au));
    }
    if (isFirst) {
      first.set_value();
      open.wait();
    }
  });
  bridge.submit(picture(128, 72, 40), 1);
  first.get_future().wait();
  bridge.submit(picture(128, 72, 50), 2);
  bridge.submit(picture(128, 72, 60), 3);  // replaces 2 before it is encoded
  bridge.requestKeyframe();
  bridge.submit(picture(128, 72, 70), 4);  // replaces 3, which the key frame was asked for on
  gate.set_value();
  bridge.drain();
  bridge.submit(picture(128, 72, 80), 5);
  bridge.drain();
  std::lock_guard l(m);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[1].ptsNs, 4);
  EXPECT_TRUE(units[1].keyframe);
  EXPECT_EQ(units[2].ptsNs, 5);
  EXPECT_FALSE(units[2].keyframe);
  EXPECT_EQ(bridge.counters().framesEncoded, 3u);
}

}  // namespace
}  // namespace tavrin
