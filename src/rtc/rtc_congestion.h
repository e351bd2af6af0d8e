#pragma once
// The stream's bandwidth adaptation on webrtcbin: reads the receiver's feedback from
// webrtcbin's internal rtpbin (session 0: the stream is bundled), runs the CongestionController
// and hands its target to the encoder through the EncoderRatePolicy.
//
// Two feedback paths. A receiver that negotiated transport-wide congestion control sends a
// feedback packet every few tens of milliseconds; rtpbin's "twcc-stats" sums each one up
// (notified on a streaming thread). A receiver without it (aiortc) sends only RTCP receiver
// reports, read from our video source once a second by tick(). While transport-wide feedback
// flows, the receiver reports give only the round trip.
//
// Owned by the stream session through a shared_ptr; the GStreamer handler holds it weakly.
// tick() runs on the statistics queue, the feedback handler on a streaming thread; one mutex
// guards the controller. `setRate` is called with that mutex held and must not call back.

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "rtc/congestion_controller.h"
#include "rtc/encoder_rate_policy.h"
#include "rtc/rtc_stats.h"

namespace tavrin {

class RtcCongestion : public std::enable_shared_from_this<RtcCongestion> {
 public:
  using SetRate = std::function<void(int kbps)>;

  // `maxKbps`: the device's maximum and the starting rate. `reopensOnChange`: the encoder is
  // reopened (with a key frame) for each new rate.
  RtcCongestion(int maxKbps, bool reopensOnChange, SetRate setRate);

  // Asks for the transport-wide sequence number on every video packet and for the receiver's
  // transport-wide feedback: fields of the video RTP caps (the capsfilter after the payloader
  // and the transceiver's codec preferences).
  static void requestTransportFeedback(GstCaps* rtpCaps);

  // Once a second from the statistics tick: connects to webrtcbin's session once it exists,
  // reads the receiver report of `videoSsrc`, and fills the estimate, the limitation and the
  // round trip into `in` (whose bytesSent gives the rate sent since the last tick).
  void tick(GstElement* webrtc, uint32_t videoSsrc, RtcStatsInput& in);
  // Disconnects from webrtcbin; call after the pipeline has stopped.
  void detach();

  // The transport-wide feedback of one rtpbin "twcc-stats" summary, fed to the controller.
  // Public for the tests; `at` is the arrival of the summary.
  void onTransportSummary(const GstStructure* stats, std::chrono::steady_clock::time_point at);
  // One receiver report of the video source ("application/x-rtp-source-stats"), fed when new.
  void onSourceStats(const GstStructure* stats, double sentKbps, std::chrono::steady_clock::time_point at);

 private:
  void attach(GstElement* webrtc);
  void applyTarget(std::chrono::steady_clock::time_point at);  // under mutex_

  std::mutex mutex_;
  CongestionController controller_;
  EncoderRatePolicy policy_;
  SetRate setRate_;
  std::optional<std::chrono::steady_clock::time_point> lastSummaryAt_;
  std::optional<std::chrono::steady_clock::time_point> lastTransportFeedbackAt_;
  std::optional<double> reportRttMs_;
  uint64_t lastReportKey_ = 0;
  std::optional<uint64_t> lastBytesSent_;
  std::optional<std::chrono::steady_clock::time_point> lastTickAt_;
  GstElement* rtpSessionElement_ = nullptr;  // owned reference while attached
  GObject* internalSession_ = nullptr;       // owned reference while attached
  gulong summaryHandler_ = 0;
};

}  // namespace tavrin
