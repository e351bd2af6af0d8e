#include "rtc/rtp_pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tavrin {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t k60Fps = 1'000'000'000 / 60;
constexpr int64_t k30Fps = 1'000'000'000 / 30;
constexpr int64_t k25Fps = 40 * kMs;

std::vector<int64_t> sendTimes(RtpPacer& pacer, size_t packets) {
  std::vector<int64_t> times;
  for (size_t i = 0; i < packets; ++i) times.push_back(pacer.nextSendTime());
  return times;
}

// A pacer that owes a whole burst window at `atNs` (a burst has just left): its next frame
// starting then is spread from its first packet on.
RtpPacer indebted(int64_t atNs, double pacingBps) {
  RtpPacer pacer;
  const auto bytes = size_t(pacingBps * double(RtpPacer::kBurstWindowNs) / 1e9 / 8);
  pacer.beginFrame({atNs, atNs, 1, bytes}, atNs, k60Fps, pacingBps);
  pacer.nextSendTime();
  return pacer;
}

TEST(RtpPacer, SpreadsEachFrameAtTheRateOrWithinItsShareOfTheInterval) {
  struct Case {
    const char* name;
    size_t packets;
    size_t bytes;
    int64_t intervalNs;
    std::optional<double> targetKbps;  // none: no estimate yet, the device's maximum paces
    int64_t spacingNs;                 // expected, to the nanosecond
  } cases[] = {
      // 270 full packets at 60 fps would take 5.2 ms at 50 Mbit/s: squeezed into 12.5 ms of 16.7.
      {"key frame burst", 270, 270 * 1200, k60Fps, std::nullopt, 46296},
      // A delta frame at the target's pace: 9600 bits at 2.5 x 20 Mbit/s.
      {"delta frame at the rate", 20, 20 * 1200, k60Fps, 20000, 192000},
      {"one packet", 1, 300, k60Fps, 4000, 240000},
      {"tiny packets", 3, 3 * 100, k60Fps, std::nullopt, 16000},
      // 12.8 ms a packet at 750 kbit/s: the 25 fps interval bounds it to 3 ms.
      {"rate below the frame", 10, 10 * 1200, k25Fps, 300, 3000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t pts = 1000 * kMs, handedOver = pts + 5 * kMs;
    RtpPacer pacer = indebted(handedOver, RtpPacer::pacingBps(c.targetKbps, 20000));
    pacer.beginFrame({pts, handedOver, c.packets, c.bytes}, handedOver, c.intervalNs,
                     RtpPacer::pacingBps(c.targetKbps, 20000));
    EXPECT_EQ(pacer.spacingNs(), c.spacingNs);
    const auto times = sendTimes(pacer, c.packets);
    EXPECT_EQ(times.front(), handedOver);  // the first packet never waits
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], c.spacingNs);
    EXPECT_LE(int64_t(c.packets) * pacer.spacingNs(), int64_t(double(c.intervalNs) * RtpPacer::kSpreadShare));
  }
}

TEST(RtpPacer, FramesNeverOverlapAndTakeTheRateTheyBeganWith) {
  RtpPacer pacer = indebted(3 * kMs, RtpPacer::pacingBps(8000, 20000));
  // A late frame starts when it is cut into packets; the next one, cut before the first has
  // left, waits for it.
  pacer.beginFrame({0, 3 * kMs, 10, 10 * 1000}, 3 * kMs, k30Fps, RtpPacer::pacingBps(8000, 20000));
  EXPECT_EQ(pacer.frameStartNs(), 3 * kMs);
  const auto first = sendTimes(pacer, 10);
  EXPECT_EQ(pacer.spacingNs(), 400000);  // 8000 bits at 20 Mbit/s
  pacer.beginFrame({1 * kMs, 4 * kMs, 10, 10 * 1000}, 4 * kMs, k30Fps, RtpPacer::pacingBps(4000, 20000));
  EXPECT_EQ(pacer.frameStartNs(), first.back());
  EXPECT_EQ(pacer.spacingNs(), 800000);  // the new target halves the rate
  // A frame stamped after the previous one ended starts at its stamp.
  sendTimes(pacer, 10);
  pacer.beginFrame({100 * kMs, 50 * kMs, 1, 100}, 50 * kMs, k30Fps, RtpPacer::pacingBps(4000, 20000));
  EXPECT_EQ(pacer.nextSendTime(), 100 * kMs);
}

TEST(RtpPacer, AFrameThatWaitedBehindTheOneBeforeCatchesUp) {
  // 25 fps: a frame may spread over 30 ms from its hand-over; the rate alone would take 128 ms.
  const double slow = RtpPacer::pacingBps(300, 20000);
  RtpPacer pacer = indebted(0, slow);
  pacer.beginFrame({0, 0, 10, 10 * 1200}, 0, k25Fps, slow);
  EXPECT_EQ(pacer.spacingNs(), 3 * kMs);
  EXPECT_EQ(sendTimes(pacer, 10).back(), 27 * kMs);
  // Handed over at 10 ms, cut once the frame before has left at 27 ms: 13 ms left of its 30.
  pacer.beginFrame({5 * kMs, 10 * kMs, 10, 10 * 1200}, 27 * kMs, k25Fps, slow);
  EXPECT_EQ(pacer.spacingNs(), 1300000);
  EXPECT_LE(sendTimes(pacer, 10).back(), 40 * kMs);
  // One that waited beyond its share leaves at once.
  pacer.beginFrame({8 * kMs, 12 * kMs, 10, 10 * 1200}, 45 * kMs, k25Fps, slow);
  EXPECT_EQ(pacer.spacingNs(), 0);
  EXPECT_EQ(sendTimes(pacer, 10), std::vector<int64_t>(10, 45 * kMs));
}

TEST(RtpPacer, PacketsBeyondTheCountLeaveWithTheLastOneNeverLater) {
  RtpPacer pacer = indebted(0, RtpPacer::pacingBps(300, 20000));
  pacer.beginFrame({0, 0, 4, 4 * 1200}, 0, k60Fps, RtpPacer::pacingBps(300, 20000));
  const auto times = sendTimes(pacer, 7);
  const int64_t last = 3 * pacer.spacingNs();
  EXPECT_EQ(times[3], last);
  EXPECT_EQ(times[6], last);
  EXPECT_LT(last, k60Fps);
}

TEST(RtpPacer, AFrameAfterAQuietSpellLeavesAtOnceWhileTheBurstWindowAllows) {
  const double rate = RtpPacer::pacingBps(8000, 20000);  // 20 Mbit/s: a window of 100 000 bytes
  {
    SCOPED_TRACE("a change after a still screen");
    RtpPacer pacer;
    pacer.beginFrame({50 * kMs, 50 * kMs, 40, 40 * 1200}, 51 * kMs, k30Fps, rate);
    EXPECT_EQ(sendTimes(pacer, 40), std::vector<int64_t>(40, 51 * kMs));
    // The next change a still period later, too.
    pacer.beginFrame({400 * kMs, 400 * kMs, 40, 40 * 1200}, 400 * kMs, k30Fps, rate);
    EXPECT_EQ(sendTimes(pacer, 40), std::vector<int64_t>(40, 400 * kMs));
  }
  {
    SCOPED_TRACE("a steady stream is spread");
    RtpPacer pacer;
    const size_t bytes = 8000 * 1000 / 8 / 30;  // 33 333 bytes a frame at 30 fps
    const size_t packets = RtpPacer::packetsFor(bytes, 1400);
    for (int i = 0; i < 30; ++i) {
      const int64_t at = i * k30Fps;
      pacer.beginFrame({at, at, packets, bytes}, at, k30Fps, rate);
      const auto times = sendTimes(pacer, packets);
      if (i == 0) continue;  // the first one found the sender quiet
      ASSERT_EQ(pacer.burstPackets(), 1u) << "frame " << i;
      EXPECT_EQ(times.back() - times.front(), int64_t(packets - 1) * pacer.spacingNs());
      EXPECT_GT(pacer.spacingNs(), 0);
    }
  }
  {
    SCOPED_TRACE("a key frame after a still screen, and the frame right after it");
    RtpPacer pacer;
    pacer.beginFrame({0, 0, 270, 270 * 1200}, 0, k60Fps, rate);
    EXPECT_EQ(pacer.burstPackets(), 83u);  // 100 000 bytes of 1200-byte packets
    const auto times = sendTimes(pacer, 270);
    EXPECT_EQ(times[82], 0);
    EXPECT_GT(times[83], 0);
    EXPECT_LE(times.back(), int64_t(double(k60Fps) * RtpPacer::kSpreadShare));
    pacer.beginFrame({k60Fps, k60Fps, 10, 10 * 1200}, k60Fps, k60Fps, rate);
    EXPECT_EQ(pacer.burstPackets(), 1u);
    EXPECT_GT(pacer.spacingNs(), 0);
    // Five intervals later the sender is quiet again, but the key frame's bits are not yet
    // drained: only part of a window is left for the next burst.
    sendTimes(pacer, 10);
    pacer.beginFrame({6 * k60Fps, 6 * k60Fps, 100, 100 * 1200}, 6 * k60Fps, k60Fps, rate);
    EXPECT_GT(pacer.burstPackets(), 1u);
    EXPECT_LT(pacer.burstPackets(), 83u);
  }
}

// Content that changes more slowly than the stream's nominal frame rate is still a steady
// stream: its frames are spread, not each sent as a burst, once the gaps between them are known.
// After it stops, the next change finds the sender quiet again.
TEST(RtpPacer, TheQuietRuleUsesTheMeasuredIntervalBetweenFrames) {
  const double rate = RtpPacer::pacingBps(4000, 20000);
  const size_t bytes = 4000 * 1000 / 8 / 30;
  const size_t packets = RtpPacer::packetsFor(bytes, 1400);
  for (int contentFps : {30, 20, 10, 5}) {
    SCOPED_TRACE(contentFps);
    const int64_t gap = 1'000'000'000 / contentFps;
    RtpPacer pacer;
    int64_t at = 0;
    for (int i = 0; i < 12; ++i, at += gap) {
      pacer.beginFrame({at, at, packets, bytes}, at, k60Fps, rate);
      sendTimes(pacer, packets);
      if (i >= 2) {
        EXPECT_EQ(pacer.burstPackets(), 1u) << "frame " << i;
      }
    }
    EXPECT_EQ(pacer.measuredIntervalNs(k60Fps), std::min(gap, RtpPacer::kMaxMeasuredIntervalNs));
    // A still second, then a change: a lone frame again.
    at += 1'000'000'000;
    pacer.beginFrame({at, at, packets, bytes}, at, k60Fps, rate);
    EXPECT_GT(pacer.burstPackets(), 1u);
  }
}

TEST(RtpPacer, TheMeasuredIntervalIsTheMedianGapWithinItsBounds) {
  RtpPacer pacer;
  EXPECT_EQ(pacer.measuredIntervalNs(k60Fps), k60Fps);  // nothing measured yet
  int64_t at = 0;
  auto frame = [&](int64_t gap) {
    at += gap;
    pacer.beginFrame({at, at, 1, 100}, at, k60Fps, 1e6);
    pacer.nextSendTime();
  };
  frame(0);
  for (int64_t gap : {33 * kMs, 34 * kMs, 2000 * kMs, 33 * kMs, 5 * kMs}) frame(gap);
  EXPECT_EQ(pacer.measuredIntervalNs(k60Fps), 33 * kMs);  // one long or short gap moves nothing
  EXPECT_EQ(pacer.measuredIntervalNs(k25Fps), k25Fps);    // never below the nominal interval
  for (int i = 0; i < 8; ++i) frame(900 * kMs);
  EXPECT_EQ(pacer.measuredIntervalNs(k60Fps), RtpPacer::kMaxMeasuredIntervalNs);
}

// A frame is encoded only when its first packet can leave within 200 ms of its capture; behind a
// key frame still being paced the frames are skipped, but never for longer than those 200 ms.
TEST(RtpPacer, AFrameThatWouldLeaveTooLateIsNotEncoded) {
  struct Case {
    const char* name;
    int64_t captureMs, nowMs, busyUntilMs;
    std::optional<int64_t> lastEncodedMs;
    bool admitted;
  } cases[] = {
      {"sender idle, fresh frame", 1000, 1010, 900, 990, true},
      {"sender busy for a while yet, within the bound", 1000, 1010, 1190, 990, true},
      {"behind a key frame paced until 1.25 s", 1000, 1010, 1250, 990, false},
      {"waited too long for the encoder itself", 1000, 1220, 1000, 1100, false},
      {"nothing went for 200 ms: goes whatever its age", 1000, 1300, 1500, 1100, true},
      {"the first frame goes whatever its age", 1000, 1300, 1500, std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto last = c.lastEncodedMs ? std::optional(*c.lastEncodedMs * kMs) : std::nullopt;
    EXPECT_EQ(RtpPacer::admitsFrame(c.captureMs * kMs, c.nowMs * kMs, c.busyUntilMs * kMs, last), c.admitted)
        << c.name;
  }
}

TEST(RtpPacer, FrameEndIsTheSendTimeOfItsLastPacket) {
  const double rate = RtpPacer::pacingBps(1000, 20000);
  RtpPacer pacer = indebted(0, rate);
  pacer.beginFrame({10 * kMs, 10 * kMs, 20, 20 * 1200}, 10 * kMs, k30Fps, rate);
  const auto times = sendTimes(pacer, 20);
  EXPECT_EQ(pacer.frameEndNs(), times.back());
  EXPECT_GT(pacer.frameEndNs(), pacer.frameStartNs());
}

TEST(RtpPacer, RateAndPacketCount) {
  EXPECT_DOUBLE_EQ(RtpPacer::pacingBps(std::nullopt, 20000), 50e6);
  EXPECT_DOUBLE_EQ(RtpPacer::pacingBps(0.0, 20000), 50e6);
  EXPECT_DOUBLE_EQ(RtpPacer::pacingBps(1200, 20000), 3e6);
  const size_t payload = 1400 - RtpPacer::kPacketOverheadBytes;
  struct {
    size_t bytes, packets;
  } counts[] = {{0, 1}, {1, 1}, {payload, 1}, {payload + 1, 2}, {270 * payload, 270}};
  for (const auto& c : counts) EXPECT_EQ(RtpPacer::packetsFor(c.bytes, 1400), c.packets) << c.bytes;
}

}  // namespace
}  // namespace tavrin
