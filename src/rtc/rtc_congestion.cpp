#include "rtc/rtc_congestion.h"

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
// A summary this soon after the previous one still spans at least this long.
constexpr double kMinSummarySec = 0.02;

struct WeakCongestion {
  std::weak_ptr<RtcCongestion> target;
};

uint32_t uintField(const GstStructure* s, const char* name) {
  guint v = 0;
  gst_structure_get_uint(s, name, &v);
  return v;
}

}  // namespace

RtcCongestion::RtcCongestion(int maxKbps, bool reopensOnChange, SetRate setRate)
    : controller_({kFloorKbps, double(std::max(maxKbps, 1))}),
      policy_(reopensOnChange, std::max(maxKbps, 1)),
      setRate_(std::move(setRate)) {}

void RtcCongestion::requestTransportFeedback(GstCaps* rtpCaps) {
  gst_caps_set_simple(rtpCaps, "extmap-3", G_TYPE_STRING, kTransportCcUri, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN,
                      TRUE, nullptr);
}

void RtcCongestion::attach(GstElement* webrtc) {
  {
    std::lock_guard l(mutex_);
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
  Log::info("rtc congestion control attached");
}

void RtcCongestion::detach() {
  std::lock_guard l(mutex_);
  if (rtpSessionElement_) {
    if (summaryHandler_) g_signal_handler_disconnect(rtpSessionElement_, summaryHandler_);
    gst_object_unref(rtpSessionElement_);
  }
  if (internalSession_) g_object_unref(internalSession_);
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
  lastTransportFeedbackAt_ = at;
  controller_.onTransportFeedback(
      {at, uintField(stats, "bitrate-recv") / 1000.0, std::clamp(lossPct / 100, 0.0, 1.0), gradient});
  applyTarget(at);
}

void RtcCongestion::onSourceStats(const GstStructure* stats, double sentKbps, SteadyClock::time_point at) {
  gboolean haveReport = FALSE;
  gst_structure_get_boolean(stats, "have-rb", &haveReport);
  if (!haveReport) return;
  const uint64_t key = uint64_t(uintField(stats, "rb-lsr")) << 32 | uintField(stats, "rb-exthighestseq");
  std::lock_guard l(mutex_);
  if (key == lastReportKey_) return;  // the report seen at the previous tick
  lastReportKey_ = key;
  const uint32_t lsr = uintField(stats, "rb-lsr");
  // The round trip is in 1/65536 s; it needs a sender report answered (LSR set).
  const double rttMs = lsr != 0 ? uintField(stats, "rb-round-trip") * 1000.0 / 65536 : -1;
  if (rttMs >= 0) reportRttMs_ = rttMs;
  const bool transportFresh = lastTransportFeedbackAt_ && at - *lastTransportFeedbackAt_ < kTransportFeedbackFresh;
  if (transportFresh) return;
  controller_.onReceiverReport({at, uintField(stats, "rb-fractionlost") / 256.0, rttMs, sentKbps});
  applyTarget(at);
}

void RtcCongestion::tick(GstElement* webrtc, uint32_t videoSsrc, RtcStatsInput& in) {
  const auto now = SteadyClock::now();
  GObject* internal = nullptr;
  attach(webrtc);
  double sentKbps = 0;
  {
    std::lock_guard l(mutex_);
    if (in.bytesSent && lastBytesSent_ && lastTickAt_ && now > *lastTickAt_ && *in.bytesSent >= *lastBytesSent_)
      sentKbps = double(*in.bytesSent - *lastBytesSent_) * 8 / 1000 /
                 std::chrono::duration<double>(now - *lastTickAt_).count();
    if (in.bytesSent) lastBytesSent_ = in.bytesSent;
    lastTickAt_ = now;
    if (internalSession_) internal = G_OBJECT(g_object_ref(internalSession_));
  }
  if (internal) {
    GObject* source = nullptr;
    g_signal_emit_by_name(internal, "get-source-by-ssrc", guint(videoSsrc), &source);
    if (source) {
      GstStructure* stats = nullptr;
      g_object_get(source, "stats", &stats, nullptr);
      if (stats) {
        onSourceStats(stats, sentKbps, now);
        gst_structure_free(stats);
      }
      g_object_unref(source);
    }
    g_object_unref(internal);
  }
  std::lock_guard l(mutex_);
  if (auto available = controller_.availableKbps()) {
    in.availableOutBps = *available * 1000;
    in.qualityLimitation = controller_.bandwidthLimited() ? "bandwidth" : "none";
  }
  if (reportRttMs_) in.roundTripSec = *reportRttMs_ / 1000;
}

void RtcCongestion::applyTarget(SteadyClock::time_point at) {
  if (auto kbps = policy_.offer(at, controller_.targetKbps())) {
    if (setRate_) setRate_(*kbps);
  }
}

}  // namespace tavrin
