#include "rtc/rtc_congestion.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <algorithm>

#include "hostcore/log.h"

namespace tavrin {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The transport-wide sequence number header extension; the receiver answers with it.
constexpr const char* kTransportCcUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr double kFloorKbps = 300;
// Receiver reports steer the controller only when no transport-wide feedback came this recently.
constexpr auto kTransportFeedbackFresh = std::chrono::seconds(2);
// How often the stream sends RTCP sender reports.
constexpr std::chrono::nanoseconds kSenderReportInterval = std::chrono::milliseconds(250);
// A summary this soon after the previous one still spans at least this long.
constexpr double kMinSummarySec = 0.02;
// A received rate is counted over at least this span of reports; a block sooner than that
// after the last counted one (a receiver's extra report) adds to the next span.
constexpr double kMinCountedSec = 0.25;
// More packets than this between two counted blocks is no count of ours (a restarted sequence).
constexpr int64_t kMaxCountedPackets = 1 << 20;

struct WeakCongestion {
  std::weak_ptr<RtcCongestion> target;
};

// Seconds between the NTP epoch (1900) and the Unix epoch.
constexpr uint64_t kNtpUnixOffsetSec = 2208988800ull;
// A round trip beyond this is a report about another clock, not a measurement.
constexpr double kMaxPlausibleRttMs = 10000;

// The current time in 64-bit NTP format, on the clock rtpbin stamps its sender reports with
// (its default NTP time source: the real-time clock).
uint64_t ntpNow() {
  const gint64 us = g_get_real_time();
  const uint64_t sec = uint64_t(us / 1000000) + kNtpUnixOffsetSec;
  const uint64_t frac = (uint64_t(us % 1000000) << 32) / 1000000;
  return sec << 32 | frac;
}

uint32_t uintField(const GstStructure* s, const char* name) {
  guint v = 0;
  gst_structure_get_uint(s, name, &v);
  return v;
}

}  // namespace

RtcCongestion::RtcCongestion(int maxKbps, bool reopensOnChange, SetRate setRate)
    : targetKbps_(double(std::max(maxKbps, 1))),
      controller_({kFloorKbps, double(std::max(maxKbps, 1))}),
      policy_(reopensOnChange, std::max(maxKbps, 1)),
      setRate_(std::move(setRate)) {}

void RtcCongestion::requestTransportFeedback(GstCaps* rtpCaps) {
  gst_caps_set_simple(rtpCaps, "extmap-3", G_TYPE_STRING, kTransportCcUri, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN,
                      TRUE, nullptr);
}

void RtcCongestion::attach(GstElement* webrtc, uint32_t videoSsrc) {
  {
    std::lock_guard l(mutex_);
    videoSsrc_ = videoSsrc;
    if (internalSession_ || !webrtc) return;
  }
  // No lock of ours is held while rtpbin is asked for its sessions.
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (!rtpbin) return;
  GstElement* session = nullptr;
  GObject* internal = nullptr;
  g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &internal);
  gst_object_unref(rtpbin);
  if (!session || !internal) {  // not negotiated yet: the next tick tries again
    if (session) gst_object_unref(session);
    if (internal) g_object_unref(internal);
    return;
  }
  // A receiver report's round trip is that of the sender report it answers, so the queue a
  // device that sends only receiver reports shows is as old as our last sender report: rtpbin
  // sends one every five seconds, the stream one every quarter second.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(internal), "rtcp-min-interval"))
    g_object_set(internal, "rtcp-min-interval", guint64(kSenderReportInterval.count()), nullptr);
  std::lock_guard l(mutex_);
  rtpSessionElement_ = session;
  internalSession_ = internal;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(session), "twcc-stats")) {
    auto* weak = new WeakCongestion{weak_from_this()};
    summaryHandler_ = g_signal_connect_data(
        session, "notify::twcc-stats",
        G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer data) {
          auto self = static_cast<WeakCongestion*>(data)->target.lock();
          if (!self) return;
          GstStructure* stats = nullptr;
          g_object_get(obj, "twcc-stats", &stats, nullptr);
          if (!stats) return;
          self->onTransportSummary(stats, SteadyClock::now());
          gst_structure_free(stats);
        }),
        weak, [](gpointer data, GClosure*) { delete static_cast<WeakCongestion*>(data); }, GConnectFlags(0));
  }
  rtcpHandler_ = g_signal_connect_data(
      internal, "on-receiving-rtcp",
      G_CALLBACK(+[](GObject*, GstBuffer* buffer, gpointer data) {
        if (auto self = static_cast<WeakCongestion*>(data)->target.lock())
          self->onRtcp(buffer, ntpNow(), SteadyClock::now());
      }),
      new WeakCongestion{weak_from_this()}, [](gpointer data, GClosure*) { delete static_cast<WeakCongestion*>(data); },
      GConnectFlags(0));
  Log::info("rtc congestion control attached");
}

void RtcCongestion::detach() {
  std::lock_guard l(mutex_);
  if (rtpSessionElement_) {
    if (summaryHandler_) g_signal_handler_disconnect(rtpSessionElement_, summaryHandler_);
    gst_object_unref(rtpSessionElement_);
  }
  if (internalSession_) {
    if (rtcpHandler_) g_signal_handler_disconnect(internalSession_, rtcpHandler_);
    g_object_unref(internalSession_);
  }
  rtcpHandler_ = 0;
  rtpSessionElement_ = nullptr;
  internalSession_ = nullptr;
  summaryHandler_ = 0;
}

void RtcCongestion::onTransportSummary(const GstStructure* stats, SteadyClock::time_point at) {
  const uint32_t received = uintField(stats, "packets-recv");
  std::lock_guard l(mutex_);
  const double sec = lastSummaryAt_ ? std::chrono::duration<double>(at - *lastSummaryAt_).count() : 0;
  lastSummaryAt_ = at;
  // A window nothing in was acknowledged for says nothing about the link (a receiver that
  // sends no feedback would otherwise read as a lossless one).
  if (received == 0) return;
  gint64 deltaOfDeltaNs = 0;
  gst_structure_get_int64(stats, "avg-delta-of-delta", &deltaOfDeltaNs);
  double lossPct = 0;
  gst_structure_get_double(stats, "packet-loss-pct", &lossPct);
  // The mean growth between consecutive packets times the packets: how much the queue grew
  // over the window this summary covers.
  const double gradient = sec > 0 ? double(deltaOfDeltaNs) / 1e6 * received / std::max(sec, kMinSummarySec) : 0;
  if (!lastTransportFeedbackAt_) Log::info("rtc congestion control: transport-wide feedback from the receiver");
  lastTransportFeedbackAt_ = at;
  controller_.onTransportFeedback(
      {at, uintField(stats, "bitrate-recv") / 1000.0, std::clamp(lossPct / 100, 0.0, 1.0), gradient});
  applyTarget(at);
}

double RtcCongestion::roundTripMs(uint32_t lsr, uint32_t dlsr, uint64_t arrivalNtp) {
  if (lsr == 0) return -1;
  const uint32_t arrival = uint32_t(arrivalNtp >> 16);  // the middle 32 bits, 1/65536 s
  const int64_t units = int64_t(uint32_t(arrival - lsr - dlsr) & 0x7FFFFFFF);
  const double ms = double(units) * 1000 / 65536;
  return ms <= kMaxPlausibleRttMs ? ms : -1;
}

void RtcCongestion::onRtcp(GstBuffer* buffer, uint64_t arrival, SteadyClock::time_point at) {
  uint32_t ssrc;
  {
    std::lock_guard l(mutex_);
    ssrc = videoSsrc_;
  }
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_validate_reduced(buffer) || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
    if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR) continue;
    const guint blocks = gst_rtcp_packet_get_rb_count(&packet);
    for (guint i = 0; i < blocks; ++i) {
      guint32 blockSsrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
      guint8 fraction = 0;
      gint32 lost = 0;
      gst_rtcp_packet_get_rb(&packet, i, &blockSsrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
      if (blockSsrc == ssrc) onReportBlock(fraction, roundTripMs(lsr, dlsr, arrival), at, ReportCounts{highest, lost});
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
}

void RtcCongestion::onReportBlock(unsigned fractionLost, double rttMs, SteadyClock::time_point at,
                                  std::optional<ReportCounts> counts) {
  std::lock_guard l(mutex_);
  if (rttMs >= 0) reportRttMs_ = rttMs;
  const double received = counts ? receivedKbps(*counts, at) : 0;
  const bool transportFresh = lastTransportFeedbackAt_ && at - *lastTransportFeedbackAt_ < kTransportFeedbackFresh;
  if (transportFresh) return;
  controller_.onReceiverReport({at, std::min(fractionLost, 256u) / 256.0, rttMs, sentKbps_, received});
  applyTarget(at);
}

double RtcCongestion::receivedKbps(const ReportCounts& counts, SteadyClock::time_point at) {
  if (!countedBlock_) {
    countedBlock_ = CountedBlock{counts, at};
    return 0;
  }
  const double sec = std::chrono::duration<double>(at - countedBlock_->at).count();
  if (sec < kMinCountedSec) return 0;
  // The highest sequence number is extended with its wraps; the loss can fall when duplicates
  // arrive.
  const int64_t packets = int64_t(uint32_t(counts.highestSeq - countedBlock_->counts.highestSeq));
  const int64_t received = packets - (int64_t(counts.cumulativeLost) - countedBlock_->counts.cumulativeLost);
  countedBlock_ = CountedBlock{counts, at};
  if (packets > kMaxCountedPackets || received < 0 || packetBytes_ <= 0) return 0;
  return double(received) * packetBytes_ * 8 / 1000 / sec;
}

void RtcCongestion::tick(GstElement* webrtc, uint32_t videoSsrc, RtcStatsInput& in) {
  const auto now = SteadyClock::now();
  attach(webrtc, videoSsrc);
  std::lock_guard l(mutex_);
  if (in.bytesSent && lastBytesSent_ && *in.bytesSent >= *lastBytesSent_) {
    const double bytes = double(*in.bytesSent - *lastBytesSent_);
    if (lastTickAt_ && now > *lastTickAt_)
      sentKbps_ = bytes * 8 / 1000 / std::chrono::duration<double>(now - *lastTickAt_).count();
    if (in.packetsSent && lastPacketsSent_ && *in.packetsSent > *lastPacketsSent_)
      packetBytes_ = bytes / double(*in.packetsSent - *lastPacketsSent_);
  }
  if (in.bytesSent) lastBytesSent_ = in.bytesSent;
  if (in.packetsSent) lastPacketsSent_ = in.packetsSent;
  lastTickAt_ = now;
  if (auto available = controller_.availableKbps()) {
    in.availableOutBps = *available * 1000;
    in.qualityLimitation = controller_.bandwidthLimited() ? "bandwidth" : "none";
  }
  if (reportRttMs_) in.roundTripSec = *reportRttMs_ / 1000;
}

void RtcCongestion::onPictureRaised() {
  const auto now = SteadyClock::now();
  std::lock_guard l(mutex_);
  const double before = controller_.targetKbps();
  controller_.onSendRateRaised(now, sentKbps_);
  if (controller_.targetKbps() >= before) return;
  Log::info("rtc target for the raised picture: " + std::to_string(int(before)) + " -> " +
            std::to_string(int(controller_.targetKbps())) + " kbps, " + std::to_string(int(sentKbps_)) +
            " kbps sent");
  applyTarget(now);
}

void RtcCongestion::applyTarget(SteadyClock::time_point at) {
  targetKbps_ = controller_.targetKbps();
  if (auto kbps = policy_.offer(at, controller_.targetKbps())) {
    if (setRate_) setRate_(*kbps);
  }
}

}  // namespace tavrin
