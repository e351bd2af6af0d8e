#include <gtest/gtest.h>

#include <vector>

#include <gst/rtp/gstrtcpbuffer.h>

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

struct BufferUnref {
  void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

// An RTCP receiver report from `sender` with one block per (ssrc, fraction lost, LSR, DLSR).
struct Block {
  guint32 ssrc;
  guint8 fractionLost;
  guint32 lsr, dlsr;
};
GstBuffer* receiverReport(const std::vector<Block>& blocks) {
  GstBuffer* buffer = gst_rtcp_buffer_new(1400);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket packet;
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet);
  gst_rtcp_packet_rr_set_ssrc(&packet, 999);
  for (const Block& b : blocks) gst_rtcp_packet_add_rb(&packet, b.ssrc, b.fractionLost, 0, 1000, 0, b.lsr, b.dlsr);
  gst_rtcp_buffer_unmap(&rtcp);
  return buffer;
}

// 64-bit NTP time whose middle 32 bits are `middle`.
uint64_t ntpWithMiddle(uint32_t middle) { return uint64_t(middle) << 16; }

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
  EXPECT_EQ(cc->targetKbps(), 20000);  // the pacing starts from the maximum

  Clock::time_point t{};
  for (int i = 0; i < 5; ++i) cc->onTransportSummary(summary(20, 20'000'000, 0, 0).get(), t += Ms(100));
  RtcStatsInput free = tick();
  ASSERT_TRUE(free.availableOutBps);
  EXPECT_EQ(*free.availableOutBps, 20'000'000);
  EXPECT_EQ(free.qualityLimitation, "none");
  EXPECT_TRUE(rates.empty()) << "nothing to change at the maximum";

  // Each packet 2 ms later than the one before: the queue grows by 40 ms per 100 ms window.
  // The received rate is taken over the last 300 ms, so the second decrease goes by 4 Mbit/s.
  for (int i = 0; i < 6; ++i) cc->onTransportSummary(summary(20, 4'000'000, 0, 2'000'000).get(), t += Ms(100));
  RtcStatsInput limited = tick();
  ASSERT_TRUE(limited.availableOutBps);
  EXPECT_NEAR(*limited.availableOutBps, 0.85 * 4'000'000, 1000);
  EXPECT_EQ(limited.qualityLimitation, "bandwidth");
  ASSERT_FALSE(rates.empty());
  EXPECT_NEAR(rates.back(), 3400, 1);
  EXPECT_NEAR(cc->targetKbps(), 3400, 1);
}

TEST_F(RtcCongestionTest, UnacknowledgedWindowsAreNoEvidence) {
  Clock::time_point t{};
  // A window with nothing acknowledged looks like total loss with no delay: it must not count.
  for (int i = 0; i < 20; ++i) cc->onTransportSummary(summary(0, 0, 100, 0).get(), t += Ms(100));
  EXPECT_FALSE(tick().availableOutBps);
  EXPECT_TRUE(rates.empty());
}

TEST(RtcCongestionRoundTrip, FromTheReportBlockAndItsArrival) {
  struct Case {
    uint32_t lsr, dlsr, arrivalMiddle;
    double ms;
  } cases[] = {
      {0x10000, 0x8000, 0x10000 + 0x8000 + 0x0CCD, 50.0},  // 50 ms after the delay at the receiver
      {0xFFFFF000, 0x800, 0x000004CD, 50.0},               // across the 16-bit seconds wrap
      {0, 0x8000, 0x20000, -1},                            // answers no sender report
      {0x20000, 0, 0x10000, -1},                           // arrival before the report: a clock jump
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lsr);
    EXPECT_NEAR(RtcCongestion::roundTripMs(c.lsr, c.dlsr, ntpWithMiddle(c.arrivalMiddle)), c.ms, 0.05);
  }
}

TEST_F(RtcCongestionTest, ReceiverReportsAboutOurVideoSteerOnlyWithoutTransportFeedback) {
  tick();  // learns the video SSRC 1234
  Clock::time_point t{};
  // A block about another SSRC (the audio) with heavy loss changes nothing.
  BufferPtr audioOnly(receiverReport({{77, 200, 0x10000, 0}}));
  cc->onRtcp(audioOnly.get(), ntpWithMiddle(0x10000 + 0x0148), t += Ms(1000));
  EXPECT_FALSE(tick().availableOutBps);
  // Our block: 5 ms round trip, no loss.
  BufferPtr first(receiverReport({{77, 0, 0, 0}, {1234, 0, 0x10000, 0}}));
  cc->onRtcp(first.get(), ntpWithMiddle(0x10000 + 0x0148), t += Ms(1000));
  RtcStatsInput in = tick();
  ASSERT_TRUE(in.roundTripSec);
  EXPECT_NEAR(*in.roundTripSec, 0.005, 0.0005);
  EXPECT_TRUE(in.availableOutBps);
  EXPECT_TRUE(rates.empty());
  // Half the packets lost and the round trip up by half a second: down.
  cc->onReportBlock(128, 505, t += Ms(1000));
  ASSERT_FALSE(rates.empty());
  EXPECT_LT(rates.back(), 20000);
  EXPECT_EQ(tick().qualityLimitation, "bandwidth");

  // With transport-wide feedback flowing, reports give the round trip and nothing else.
  auto withTwcc = std::make_shared<RtcCongestion>(20000, false, [this](int kbps) { rates.push_back(kbps); });
  rates.clear();
  withTwcc->onTransportSummary(summary(20, 20'000'000, 0, 0).get(), t += Ms(100));
  withTwcc->onReportBlock(0, 20, t += Ms(100));
  withTwcc->onReportBlock(255, 900, t += Ms(1000));
  EXPECT_TRUE(rates.empty());
  RtcStatsInput twcc;
  withTwcc->tick(nullptr, 1234, twcc);
  ASSERT_TRUE(twcc.roundTripSec);
  EXPECT_NEAR(*twcc.roundTripSec, 0.9, 0.001);
}

// A receiver report's highest sequence number and cumulative loss count the packets that
// reached the receiver since its previous report; at the mean size of the packets we send, that
// is the rate an over-use decrease starts from.
TEST_F(RtcCongestionTest, ReceiverReportCountsGiveTheRateThatArrived) {
  struct Report {
    int atMs;
    RtcCongestion::ReportCounts counts;
  };
  struct Case {
    const char* what;
    std::vector<Report> before;  // with no queue
    Report deep;                 // 200 ms of queue: down to 60 % of what arrived
    double arrivedKbps;
  } cases[] = {
      {"500 packets in a second", {{0, {1000, 0}}}, {1000, {1500, 0}}, 4000},
      {"100 of them lost", {{0, {1000, 0}}}, {1000, {1500, 100}}, 3200},
      {"across the wrap of the sequence number", {{0, {0xFFFFFF00u, 0}}}, {1000, {0xF4, 0}}, 4000},
      {"an extra report soon after counts with the next", {{0, {1000, 0}}, {100, {1100, 0}}}, {1000, {1500, 0}}, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rates.clear();
    cc = std::make_shared<RtcCongestion>(20000, false, [this](int kbps) { rates.push_back(kbps); });
    RtcStatsInput sending;
    sending.bytesSent = 0;
    sending.packetsSent = 0;
    cc->tick(nullptr, 1234, sending);
    sending.bytesSent = 1'000'000;  // 1000-byte packets
    sending.packetsSent = 1000;
    cc->tick(nullptr, 1234, sending);
    const Clock::time_point t0{};
    for (const Report& r : c.before) cc->onReportBlock(0, 2, t0 + Ms(r.atMs), r.counts);
    cc->onReportBlock(0, 202, t0 + Ms(c.deep.atMs), c.deep.counts);
    ASSERT_FALSE(rates.empty());
    EXPECT_NEAR(rates.back(), 0.6 * c.arrivedKbps, 1);
  }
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
