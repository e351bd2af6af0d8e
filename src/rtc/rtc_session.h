#pragma once
// One screen stream to one device over WebRTC: a GStreamer webrtcbin pipeline fed by the
// stream's own CaptureService (through our EncoderService and, on request, the system audio
// as Opus), one send-only video transceiver ("H264" or "H265"), an optional send-only Opus
// track, and the ordered data channel "control", which carries raw bytes (one message = one
// framed envelope, built and read by the session layer; the stream never looks into them).
// The host is always the offerer; only host candidates are gathered (no ICE servers) and they
// leave one by one through onLocalCandidate (trickle ICE).
//
// Ownership: made with create() and held by its owner (the session manager) in a shared_ptr;
// everything the stream starts internally (capture callbacks, timers, webrtcbin signals) holds
// it weakly. Releasing the last reference closes it, but the owner calls close() itself.
//
// Threads and the callback guarantee:
// - Set every callback and every "before start" setting, then call start() once. Callbacks are
//   never reassigned afterwards; close() detaches them all.
// - Callbacks arrive on the stream's internal threads, never on the caller's queue (see each
//   callback). They may post work anywhere and may call sendData(), repeatLastFrame() and
//   updateRegion(); they must never wait for the queue that calls close() (no blocking sync to
//   the session queue).
// - close(): when it returns no callback starts any more, and every callback that was running
//   on another thread has returned. So after close() the owner hears nothing of this stream.
//   close() from inside a callback (or releasing the last reference there) is allowed: it does
//   not wait for that callback, and the pipeline is stopped on a thread of its own.
// - start(), updateViewport() and setExcludedWindows() block the calling thread (the session
//   layer's start task or a worker); the other operations return at once and may be called from
//   any thread (the session queue, the main thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostcore/capture_sizing.h"
#include "hostcore/service_error.h"
#include "rtc/rtc_stats.h"

namespace tavrin {

class RtcSession : public std::enable_shared_from_this<RtcSession> {
 public:
  // Errors thrown by start(): ServiceError with this domain and code 1 "peerConnection の作成に失敗"
  // (the pipeline could not be built), code 2 "transceiver の作成に失敗" (the video transceiver
  // could not be added) or code 3 (no first frame within 10 s, or webrtcbin made or took no
  // offer); the capture's own ServiceError unchanged; Cancelled when close() came during start().
  // After a failed start the owner calls close().
  static constexpr const char* kDomain = "RtcSession";
  enum ErrorCode { kPeerConnectionFailed = 1, kTransceiverFailed = 2, kOfferFailed = 3 };
  class Cancelled : public std::runtime_error {
   public:
    Cancelled() : std::runtime_error("cancelled") {}
  };

  enum class Degradation { maintainFramerate = 1, maintainResolution = 2, balanced = 3 };

  // codec: the name the device asked for ("H265" or "H264", any case; any other name logs
  // "rtc: codec <name> is not available; using defaults" and streams H264). maxBitrateKbps: the
  // encoder's highest rate (congestion control lowers it to what the network carries; H265
  // never below 2000). fps: clamped 1...120.
  static std::shared_ptr<RtcSession> create(std::string codec, int maxBitrateKbps, int fps);
  ~RtcSession();
  RtcSession(const RtcSession&) = delete;
  RtcSession& operator=(const RtcSession&) = delete;

  // --- Callbacks (set before start) ---
  // The offer, exactly as set as local description; once. Runs on the thread calling start().
  std::function<void(const std::string& sdp)> onLocalSdp;
  // Each local ICE candidate: mid ("" when none), m-line index, candidate line ("candidate:...").
  // Runs on a webrtcbin thread.
  std::function<void(const std::string& mid, int32_t mlineIndex, const std::string& candidate)>
      onLocalCandidate;
  // Each message received on "control" (binary and text alike). Runs on the data channel's thread.
  std::function<void(const std::vector<uint8_t>& bytes)> onDataMessage;
  // Once a second after the offer. Runs on "korvel.rtcstats".
  std::function<void(const RtcStatsSample& sample)> onStats;
  // Capture started or resized. Runs on the thread of start() or on "korvel.rtc.reconfig".
  std::function<void(uint32_t displayID, int width, int height)> onCaptureConfigured;
  // Capture region applied (normalised), with the output size. Same threads as above.
  std::function<void(RectD region, int width, int height)> onRegionConfigured;
  // The capture stopped by itself (display or server gone); the stream stays open. Runs on
  // "korvel.capture".
  std::function<void(const std::optional<ServiceError>& error)> onCaptureStopped;
  // ICE connection state by name: "new", "checking", "connected", "completed", "failed",
  // "disconnected", "closed", "unknown". Runs on a webrtcbin thread.
  std::function<void(const std::string& state)> onConnectionState;
  // The media pipeline ended with an error (what webrtcbin posts when the peer simply goes
  // away, a DTLS or transport end): the stream sends nothing more; the owner may close it. Not
  // a connection failure. At most once. Runs on a GStreamer streaming thread.
  std::function<void(const std::string& reason)> onStreamEnded;

  // Measurement only (the latency benchmark): for each frame, its grab time and the MonoClock
  // time its first RTP packet left the payloader. Runs on a GStreamer streaming thread.
  std::function<void(uint64_t captureNs, uint64_t firstPacketNs)> onFirstPacket;
  // Measurement only (the congestion test's control run): false keeps the encoder at the
  // maximum rate whatever the receiver's feedback says. The host never clears it.
  bool congestionControl = true;

  // --- Settings (set before start) ---
  double captureScale = 1.0;  // viewport side x scale (rounded, at least 64) = capture request
  Degradation degradation = Degradation::maintainResolution;  // how the picture gives way to the network
  bool audioEnabled = false;  // add the Opus track and capture system audio
  // Also offer 127.0.0.1 as a host candidate (set when the device reached the host over loopback;
  // the ICE agent leaves loopback out otherwise). The candidates are then 127.0.0.1 and this
  // computer's IPv4 interface addresses.
  // A peer that stops answering ICE keepalives turns the connection "failed" after about 50 s.
  bool offerLoopback = false;
  // Still refinement: a screen that stops changing is sent again `stillRepeats` times, the first
  // stillDelaySec after the last real frame, then every stillIntervalSec. The repeats come at a
  // steady 0.1 s from the last frame on: a libwebrtc receiver counts a gap in the frames of more
  // than about 150 ms beyond its mean as a freeze, so a screen that changes at least every
  // 0.8 s never looks frozen to it.
  double stillDelaySec = 0.1;
  int stillRepeats = 8;
  double stillIntervalSec = 0.1;
  // Whether frames show the pointer; any thread, any time.
  void setShowsCursor(bool on);
  bool showsCursor() const;

  const std::string& codecName() const { return codecName_; }
  int maxBitrateKbps() const { return maxBitrateKbps_; }
  int fps() const { return fps_; }
  bool closed() const;

  // --- Operations ---
  // Builds the pipeline, starts the capture (with canRetryCapture: the retry policy, each attempt
  // with the 8 s deadline; canRetryCapture may block briefly, e.g. ask the session queue),
  // creates the offer (every codec the host can send, the asked one first), rewrites it, sets it,
  // calls onLocalSdp and starts the statistics. Blocks until then; throws as described above.
  void start(uint32_t displayID, int viewportW, int viewportH,
             std::function<bool()> canRetryCapture = {}, std::function<void()> onVideoOnly = {});
  // Applies the device's answer (Opus stereo parameters added). The codec the answer picked is
  // the one the encoder produces from then on; frames flow only from the first answer on.
  // Failures are logged only.
  void setAnswer(const std::string& sdp);
  // Adds one remote candidate; an empty or end-of-candidates line is ignored. Logged on failure.
  void addRemoteCandidate(const std::string& mid, int32_t mlineIndex, const std::string& sdp);
  // Sends one binary message on "control", or queues it (in order, unbounded) until the channel
  // opens; after close() it is dropped.
  void sendData(std::vector<uint8_t> bytes);
  // Idempotent teardown (see the callback guarantee above). Logs "rtc session closed" once.
  void close();

  // Wanted viewport; blocks until the resulting capture reconfiguration has run. Returns at
  // once after close(), and when close() overtakes a reconfiguration still waiting to run.
  void updateViewport(int width, int height);
  // Wanted normalised region (clamped); returns at once, applied on "korvel.rtc.reconfig".
  void updateRegion(RectD region);
  // Windows to keep out of the capture (may come before start); blocks; failures are logged.
  void setExcludedWindows(std::vector<uint32_t> windowIDs);
  // Sends the last captured frame again now.
  void repeatLastFrame();

  // The stream pipelines of this process that are not yet released, closed or not: a stream
  // that was closed and dropped leaves none behind once its pipeline has wound down (which it
  // does on a thread of its own, shortly after). Any thread.
  static int livePipelines();

  // SDP rewriting (see sdp_rewrite.h).
  static std::string preferCodec(const std::string& sdp, const std::string& name);
  static std::string opusStereo(const std::string& sdp, bool receiver);

  struct Impl;

 private:
  RtcSession(std::string codec, int maxBitrateKbps, int fps);

  const std::string codecName_;
  const int maxBitrateKbps_;
  const int fps_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
