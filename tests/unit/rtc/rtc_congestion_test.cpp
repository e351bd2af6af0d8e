#include <gtest/gtest.h>

#include <vector>

#include "rtc/gst_handles.h"
#include "rtc/rtc_congestion.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// rtpbin's summary of one transport-wide feedback window.
gst::StructurePtr summary(guint packetsRecv, guint bitrateRecv, double lossPct, gint64 deltaOfDeltaNs) {
  return gst::StructurePtr(gst_structure_new("RTPTWCCStats", "packets-sent", G_TYPE_UINT, packetsRecv + 1,
                                             "packets-recv", G_TYPE_UINT, packetsRecv, "bitrate-sent", G_TYPE_UINT,
                                             bitrateRecv, "bitrate-recv", G_TYPE_UINT, bitrateRecv,
                                             "packet-loss-pct", G_TYPE_DOUBLE, lossPct, "avg-delta-of-delta",
                                             G_TYPE_INT64, deltaOfDeltaNs, nullptr));
}

// Our video source's statistics with the last receiver report about it.
gst::StructurePtr sourceStats(bool haveReport, guint fractionLost, guint lsr, guint highestSeq, double rttSec) {
  return gst::StructurePtr(gst_structure_new(
      "application/x-rtp-source-stats", "internal", G_TYPE_BOOLEAN, TRUE, "have-rb", G_TYPE_BOOLEAN, haveReport,
      "rb-fractionlost", G_TYPE_UINT, fractionLost, "rb-exthighestseq", G_TYPE_UINT, highestSeq, "rb-lsr", G_TYPE_UINT,
      lsr, "rb-round-trip", G_TYPE_UINT, guint(rttSec * 65536), nullptr));
}

class RtcCongestionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { gst::ensureInit(); }
  std::vector<int> rates;
  std::shared_ptr<RtcCongestion> cc =
      std::make_shared<RtcCongestion>(20000, false, [this](int kbps) { rates.push_back(kbps); });
  RtcStatsInput tick() {
    RtcStatsInput in;
    cc->tick(nullptr, 1234, in);
    return in;
  }
};

TEST_F(RtcCongestionTest, NoEstimateUntilFeedbackThenTheEstimateAndItsReason) {
  RtcStatsInput before = tick();
  EXPECT_FALSE(before.availableOutBps);
  EXPECT_EQ(before.qualityLimitation, "");
  EXPECT_FALSE(before.roundTripSec);

  Clock::time_point t{};
  for (int i = 0; i < 5; ++i) cc->onTransportSummary(summary(20, 20'000'000, 0, 0).get(), t += Ms(100));
  RtcStatsInput free = tick();
  ASSERT_TRUE(free.availableOutBps);
  EXPECT_EQ(*free.availableOutBps, 20'000'000);
  EXPECT_EQ(free.qualityLimitation, "none");
  EXPECT_TRUE(rates.empty()) << "nothing to change at the maximum";

  // Each packet 2 ms later than the one before: the queue grows by 40 ms per 100 ms window.
  for (int i = 0; i < 3; ++i) cc->onTransportSummary(summary(20, 4'000'000, 0, 2'000'000).get(), t += Ms(100));
  RtcStatsInput limited = tick();
  ASSERT_TRUE(limited.availableOutBps);
  EXPECT_NEAR(*limited.availableOutBps, 0.85 * 4'000'000, 1000);
  EXPECT_EQ(limited.qualityLimitation, "bandwidth");
  ASSERT_FALSE(rates.empty());
  EXPECT_NEAR(rates.back(), 3400, 1);
}

TEST_F(RtcCongestionTest, UnacknowledgedWindowsAreNoEvidence) {
  Clock::time_point t{};
  // A window with nothing acknowledged looks like total loss with no delay: it must not count.
  for (int i = 0; i < 20; ++i) cc->onTransportSummary(summary(0, 0, 100, 0).get(), t += Ms(100));
  EXPECT_FALSE(tick().availableOutBps);
  EXPECT_TRUE(rates.empty());
}

TEST_F(RtcCongestionTest, ReceiverReportsSteerOnlyWithoutTransportFeedbackAndGiveTheRoundTrip) {
  Clock::time_point t{};
  // No report block yet: nothing.
  cc->onSourceStats(sourceStats(false, 0, 0, 0, 0).get(), 20000, t += Ms(1000));
  EXPECT_FALSE(tick().availableOutBps);
  // The first report: 20 ms round trip, no loss.
  cc->onSourceStats(sourceStats(true, 0, 100, 1000, 0.020).get(), 20000, t += Ms(1000));
  RtcStatsInput first = tick();
  ASSERT_TRUE(first.roundTripSec);
  EXPECT_NEAR(*first.roundTripSec, 0.020, 0.001);
  EXPECT_TRUE(first.availableOutBps);
  // The same report read again at the next tick is not a second report.
  for (int i = 0; i < 3; ++i) cc->onSourceStats(sourceStats(true, 128, 100, 1000, 0.020).get(), 20000, t += Ms(1000));
  EXPECT_TRUE(rates.empty());
  // A new report: half the packets lost and the round trip up by 500 ms: down.
  cc->onSourceStats(sourceStats(true, 128, 200, 2000, 0.520).get(), 20000, t += Ms(1000));
  ASSERT_FALSE(rates.empty());
  EXPECT_LT(rates.back(), 10000);
  EXPECT_EQ(tick().qualityLimitation, "bandwidth");

  // With transport-wide feedback flowing, reports give the round trip and nothing else.
  auto withTwcc = std::make_shared<RtcCongestion>(20000, false, [this](int kbps) { rates.push_back(kbps); });
  rates.clear();
  withTwcc->onTransportSummary(summary(20, 20'000'000, 0, 0).get(), t += Ms(100));
  withTwcc->onSourceStats(sourceStats(true, 0, 300, 3000, 0.020).get(), 20000, t += Ms(100));
  withTwcc->onSourceStats(sourceStats(true, 255, 400, 4000, 0.900).get(), 20000, t += Ms(1000));
  EXPECT_TRUE(rates.empty());
  RtcStatsInput in;
  withTwcc->tick(nullptr, 1234, in);
  ASSERT_TRUE(in.roundTripSec);
  EXPECT_NEAR(*in.roundTripSec, 0.9, 0.001);
}

TEST_F(RtcCongestionTest, FeedbackIsAskedForOnTheVideoCaps) {
  gst::CapsPtr caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", nullptr));
  RtcCongestion::requestTransportFeedback(caps.get());
  const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
  EXPECT_STREQ(gst_structure_get_string(s, "extmap-3"),
               "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  gboolean fb = FALSE;
  EXPECT_TRUE(gst_structure_get_boolean(s, "rtcp-fb-transport-cc", &fb) && fb);
}

}  // namespace
}  // namespace tavrin
