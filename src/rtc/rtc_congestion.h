#pragma once
// The stream's bandwidth adaptation on webrtcbin: reads the receiver's feedback from
// webrtcbin's internal rtpbin (session 0: the stream is bundled), runs the CongestionController
// and hands its target to the encoder through the EncoderRatePolicy.
//
// Two feedback paths. A receiver that negotiated transport-wide congestion control sends a
// feedback packet every few tens of milliseconds; rtpbin's "twcc-stats" sums each one up
// (notified on a streaming thread). A receiver without it (aiortc) sends only RTCP receiver
// reports: their block about our video SSRC is read from each incoming RTCP packet (rtpbin
// keeps only the last block of each receiver, which under bundle may be about the audio).
// While transport-wide feedback flows, the receiver reports give only the round trip.
//
// Owned by the stream session through a shared_ptr; the GStreamer handler holds it weakly.
// tick() runs on the statistics queue, the feedback handlers on streaming threads; one mutex
// guards the controller. `setRate` is called with that mutex held and must not call back.

#include <gst/gst.h>

#include <atomic>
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

  // Once a second from the statistics tick: connects to webrtcbin's session once it exists
  // (reports about `videoSsrc` count from then on), and fills the estimate, the limitation
  // and the round trip into `in` (whose bytesSent gives the rate we send).
  void tick(GstElement* webrtc, uint32_t videoSsrc, RtcStatsInput& in);
  // Disconnects from webrtcbin; call after the pipeline has stopped.
  void detach();
  // The controller's target in kbit/s (the device's maximum until feedback lowers it), before
  // the encoder's hysteresis: the rate the packet pacer works from. Any thread.
  double targetKbps() const { return targetKbps_.load(); }
  // The picture's level went up (a higher frame rate, a larger picture): the encoder is about
  // to send more for the same target, and the controller hears what was sent last second
  // (CongestionController::onSendRateRaised). Any thread.
  void onPictureRaised();

  // The transport-wide feedback of one rtpbin "twcc-stats" summary, fed to the controller.
  // Public for the tests; `at` is the arrival of the summary.
  void onTransportSummary(const GstStructure* stats, std::chrono::steady_clock::time_point at);
  // One incoming RTCP packet (compound), arrived at `arrivalNtp` (64-bit NTP format): its report
  // blocks about our video SSRC go to onReportBlock().
  void onRtcp(GstBuffer* rtcp, uint64_t arrivalNtp, std::chrono::steady_clock::time_point at);
  // A report block's running counts: the extended highest sequence number received and the
  // cumulative number of packets lost.
  struct ReportCounts {
    uint32_t highestSeq = 0;
    int32_t cumulativeLost = 0;
  };
  // One report block about our video SSRC, as it came in an RTCP SR or RR: fraction lost
  // (of 256), the round trip in ms when the block answers a sender report (else < 0), and its
  // counts, from which the rate that reached the receiver since its previous report follows.
  void onReportBlock(unsigned fractionLost, double rttMs, std::chrono::steady_clock::time_point at,
                     std::optional<ReportCounts> counts = std::nullopt);
  // The round trip of a report block from its LSR and DLSR (1/65536 s) and the NTP time it
  // arrived (64-bit NTP format); negative when it answers no sender report or is implausible.
  static double roundTripMs(uint32_t lsr, uint32_t dlsr, uint64_t arrivalNtp);

 private:
  void attach(GstElement* webrtc, uint32_t videoSsrc);
  void applyTarget(std::chrono::steady_clock::time_point at);  // under mutex_
  // What reached the receiver between the block counted before and this one, in kbit/s; 0
  // when unknown. Under mutex_.
  double receivedKbps(const ReportCounts& counts, std::chrono::steady_clock::time_point at);

  std::mutex mutex_;
  std::atomic<double> targetKbps_;
  CongestionController controller_;
  EncoderRatePolicy policy_;
  SetRate setRate_;
  std::optional<std::chrono::steady_clock::time_point> lastSummaryAt_;
  std::optional<std::chrono::steady_clock::time_point> lastTransportFeedbackAt_;
  std::optional<double> reportRttMs_;
  uint32_t videoSsrc_ = 0;
  double sentKbps_ = 0;
  double packetBytes_ = 0;  // the mean size of the video packets we sent last second
  std::optional<uint64_t> lastBytesSent_;
  std::optional<uint64_t> lastPacketsSent_;
  struct CountedBlock {
    ReportCounts counts;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<CountedBlock> countedBlock_;
  std::optional<std::chrono::steady_clock::time_point> lastTickAt_;
  GstElement* rtpSessionElement_ = nullptr;  // owned reference while attached
  GObject* internalSession_ = nullptr;       // owned reference while attached
  gulong summaryHandler_ = 0;
  gulong rtcpHandler_ = 0;
};

}  // namespace tavrin
