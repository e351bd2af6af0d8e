#pragma once
// The stream's video encoder bridge: turns the captured YUV frames into access units for the
// RTP payloader through our EncoderService ("H265" -> HEVC Main; "H264" -> Constrained Baseline),
// one encoder per input size (a size change opens a new one, whose first frame is a key frame),
// at the rate the stream's congestion control sets (the stream's maximum until it says
// otherwise; never below 2000 kbps for HEVC). It keeps each submitted frame's times under its
// frame number until the access unit comes back, counts encode times for the statistics, and
// recognises a frame that hands the same picture object again (still refinement) as a repeat,
// logging the sizes of a run of repeats ("still refine: ...") when the run ends and came to
// 2000 bytes or more.
//
// Two ways in: encode() encodes on the calling thread (one frame at a time, also while the
// encoding thread encodes one; `sink` runs before it returns); submit() hands the frame to the
// bridge's own encoding thread ("korvel.encode"), where it waits while the previous frame is
// being encoded, and a newer frame replaces a waiting one, so the encoder never falls behind
// the capture: when it cannot keep up the frame rate drops, not the freshness. A key frame
// asked for while frames are replaced goes to the first frame actually encoded. With submit(),
// `sink` runs on the encoding thread.
// requestKeyframe(), release() and counters() may come from any thread.
// An admission check (setAdmission) can refuse a frame before it reaches the encoder: it is
// then not encoded at all (counted as skipped), so no reference is broken and no key frame is
// needed; a key frame asked for meanwhile goes to the next frame encoded.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostcore/encoder_service.h"
#include "hostcore/latest_slot.h"
#include "hostcore/yuv_frame.h"

namespace tavrin {

class RtcEncoderBridge {
 public:
  struct AccessUnit {
    std::vector<uint8_t> data;  // Annex B, parameter sets before every key frame
    bool keyframe = false;
    int64_t ptsNs = 0;          // the time the frame was handed in with
    uint64_t captureNs = 0;
    uint32_t frameNo = 0;
    int width = 0, height = 0;
    bool repeated = false;
    int targetKbps = 0;         // the target given when the frame went to the encoder
  };
  struct Counters {
    uint64_t framesEncoded = 0;
    uint64_t framesSkipped = 0;  // refused by the admission check
    double totalEncodeSec = 0;
    int width = 0, height = 0;
    int targetKbps = 0;
    std::string backend;
  };
  using Sink = std::function<void(AccessUnit)>;
  // Whether the frame captured at `captureNs` (MonoClock) is encoded now. Runs on the encoding
  // thread (or the caller of encode()), one frame at a time, without the bridge's locks.
  using Admission = std::function<bool(uint64_t captureNs)>;

  // codecName "H265" (any case) encodes HEVC; anything else H.264 Constrained Baseline.
  RtcEncoderBridge(const std::string& codecName, int fps, int bitrateKbps, Sink sink);
  ~RtcEncoderBridge();

  static constexpr int kMinHevcKbps = 2000;
  static bool isHevc(const std::string& codecName);
  // The rate the encoder runs at for a requested maximum.
  static int effectiveKbps(const std::string& codecName, int maxBitrateKbps);

  // Encodes one frame with its time; false when no encoder could be opened or the frame failed
  // (logged; the next frame tries again).
  // `captureNs` (the grab time, for measurements) travels with the frame; 0 takes ptsNs.
  bool encode(const YuvFramePtr& frame, int64_t ptsNs, uint64_t captureNs = 0);
  // Leaves the frame for the encoding thread, replacing a frame still waiting there.
  void submit(YuvFramePtr frame, int64_t ptsNs, uint64_t captureNs = 0);
  // Returns once the encoding thread has nothing left to do (not from inside `sink`).
  void drain();
  void requestKeyframe();
  // Set before the first frame.
  void setAdmission(Admission admission) { admission_ = std::move(admission); }
  // The rate the network allows (never below 2000 kbps for HEVC): the open encoder takes it
  // before its next frame (libx264 between two frames, HEVC by reopening) and encoders opened
  // later start from it. Any thread; it never waits for a frame being encoded.
  void setTargetKbps(int kbps);
  // The frame rate the capture now delivers. The encoder's rate control spends the target per
  // frame at the frame rate it was opened with: libx264 keeps that frame rate and is given the
  // target scaled to it, other encoders are replaced at the next frame (then a key frame).
  // Any thread.
  void setFps(int fps);
  // Closes the encoder; a frame waiting for the encoding thread and access units still inside
  // the encoder are dropped (a frame being encoded finishes first); the next frame opens a new
  // one.
  void release();
  Counters counters() const;
  // The plane layout frames should be captured in: the open encoder's (EncoderService::
  // inputLayout()), before the first frame the software encoder's for the codec. Any thread.
  PixelLayout inputLayout() const;

 private:
  struct Submitted {
    YuvFramePtr frame;
    int64_t ptsNs = 0;
    uint64_t captureNs = 0;
  };
  struct Pending {
    int64_t ptsNs = 0;
    uint64_t captureNs = 0;
    bool repeated = false;
    int targetKbps = 0;
  };
  void deliver(const EncoderService::EncodedFrame& frame);
  // With lock_ held through `lock`: keeps the open encoder when it fits `frame` (its size, and
  // its frame rate unless it retunes live), else opens one with `lock` released meanwhile;
  // false (logged) when none could be opened.
  bool openEncoderFor(const YuvFramePtr& frame, std::unique_lock<std::mutex>& lock);
  // Logs the sizes of the still refinement's repeats that ended (when they add up to 2000
  // bytes or more) and forgets them. Under lock_.
  void logStillRefineLocked();
  // The rate to give the open encoder for the target at the capture's frame rate.
  int encoderKbpsLocked() const;
  const char* prefix() const { return codec_ == VideoCodec::hevc ? "hevc" : "h264"; }

  const VideoCodec codec_;
  int fps_;   // under lock_
  int kbps_;  // under lock_
  int networkKbps_;  // the target as given, below the HEVC encoder's floor too; under lock_
  Sink sink_;
  Admission admission_;

  std::mutex encodeMutex_;  // held through each encode()
  mutable std::mutex lock_;  // guards everything below
  std::shared_ptr<EncoderService> encoder_;
  std::map<uint32_t, Pending> pending_;
  int encoderFps_ = 0;   // the frame rate encoder_ was opened with
  int encoderKbps_ = 0;  // the rate encoder_ was last given
  bool encoderRetunes_ = false;  // encoder_ takes a new rate without reopening
  // The last picture's owner, for identity only: a pooled picture's memory comes back under a
  // new owner, so its address does not tell pictures apart.
  std::weak_ptr<const YuvFrame> lastSource_;
  std::vector<size_t> repeatSizes_;
  uint32_t frameNo_ = 0;
  bool keyRequested_ = false;
  Counters counters_;

  std::unique_ptr<LatestSlot<Submitted>> slot_;  // last: its thread stops before the rest goes
};

}  // namespace tavrin
