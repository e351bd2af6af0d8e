#pragma once
// When each RTP packet of the video stream leaves. Nothing in webrtcbin paces packets: a frame
// would leave as one burst at line rate (a key frame is a few hundred packets), which a shallow
// router queue drops. The pacer spreads each frame's packets evenly, at a pacing rate above the
// congestion controller's target (Google congestion control paces at 2.5 times its target, so
// the queue a frame leaves behind drains before the next one), and never beyond a share of the
// frame interval counted from the moment the frame was handed to the sender: the last packet of
// a frame leaves before the next frame's first, and pacing adds at most that share of an
// interval to a frame's delay (its wait behind the frame before included), so it never builds
// up a queue.
//
// A frame that finds the sender quiet (no frame began for two frame intervals: a change after a
// still screen) is a lone frame with nothing queued behind or before it. Its first
// packets leave at once, as one burst, as long as what the pacing rate has not yet drained of
// the packets before (the pacer's debt) stays within kBurstWindowNs of the pacing rate, and only
// the rest of it is spread: a change no longer spreads over most of a frame interval on its way
// to the device, and a key frame after a still screen bursts only its first part. Google
// congestion control's pacer lets bursts leave in a similar way. The frames of a steady stream
// are spread as before, so a narrow link sees the same stream as without bursts. The interval
// that counts here is the one measured between the frames that came (the median of the last
// kMeasuredGaps, never below the nominal one): content that changes 30 times a second in a
// 60 fps stream is a steady stream of 33 ms frames, not a row of lone ones each sent as a burst.
//
// Pure logic with the times passed in (nanoseconds on one clock). Not thread-safe: one instance
// per stream, used from the thread that sends its packets.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrin {

class RtpPacer {
 public:
  // How much faster than the target a frame's packets leave.
  static constexpr double kPacingFactor = 2.5;
  // How much of the pacing rate may leave at once when the pacer owes nothing.
  static constexpr int64_t kBurstWindowNs = 40'000'000;
  // The share of the frame interval a frame's packets may spread over; the rest is the margin
  // for the encoder's jitter before the next frame.
  static constexpr double kSpreadShare = 0.75;
  // Bytes an RTP packet carries besides its payload: the fixed header, the transport-wide
  // sequence number extension, the fragmentation header.
  static constexpr size_t kPacketOverheadBytes = 24;
  // How many of the last gaps between frames the measured interval is taken from, and the
  // longest it can be: a gap of twice that is always a still spell.
  static constexpr size_t kMeasuredGaps = 8;
  static constexpr int64_t kMaxMeasuredIntervalNs = 250'000'000;

  // The pacing rate in bit/s for the congestion controller's target (kbit/s), or for the
  // device's maximum while there is no estimate yet.
  static double pacingBps(std::optional<double> targetKbps, double maxKbps);

  // A frame whose first packet could leave only this long after its capture is not encoded:
  // it would wait behind what the sender still has to send (a key frame being paced, an access
  // unit waiting for the sender), and the frames after it with it. Skipping it before the
  // encoder breaks no reference, so the stream goes on without a key frame.
  static constexpr int64_t kMaxFrameAgeNs = 200'000'000;
  // Whether to encode a frame captured at `captureNs` now (`nowNs`), with the sender busy until
  // `busyUntilNs` (the send time of the last packet paced so far; all three on one clock).
  // `lastEncodedNs` (when the last frame was let through; absent before one) keeps a sender
  // that stays behind from freezing the picture: the first frame, and the next one after
  // kMaxFrameAgeNs without a frame, go whatever their age.
  static bool admitsFrame(int64_t captureNs, int64_t nowNs, int64_t busyUntilNs,
                          std::optional<int64_t> lastEncodedNs);

  // How many packets a payloader with this MTU cuts `bytes` of access unit into (at least one).
  static size_t packetsFor(size_t bytes, size_t mtu);

  // One frame: `packets` packets carrying `bytes` in all, stamped `ptsNs`, handed to the sender
  // at `handedOverNs`.
  struct Frame {
    int64_t ptsNs = 0;
    int64_t handedOverNs = 0;
    size_t packets = 1;
    size_t bytes = 0;
  };
  // Starts `frame`, whose packets are cut at `nowNs`, in a stream of one frame every
  // `intervalNs`, paced at `pacingBps`. Its first packet leaves at the latest of its stamp, now,
  // and the previous frame's last packet, together with those the burst allows; its last one
  // no later than kSpreadShare of an interval after it was handed over (at once when it waited
  // that long already).
  void beginFrame(const Frame& frame, int64_t nowNs, int64_t intervalNs, double pacingBps);
  // The send time of the frame's next packet. Packets beyond the count the frame began with
  // leave with its last one, never later.
  int64_t nextSendTime();

  int64_t spacingNs() const { return spacingNs_; }
  // Packets of the current frame that leave at its start.
  size_t burstPackets() const { return burst_; }
  int64_t frameStartNs() const { return startNs_; }
  // When the current frame's last packet leaves.
  int64_t frameEndNs() const;
  // The interval between frames the quiet rule works from: the median of the last gaps between
  // frame stamps, within [nominalNs, kMaxMeasuredIntervalNs]; the nominal one before any gap.
  int64_t measuredIntervalNs(int64_t nominalNs) const;

 private:
  int64_t startNs_ = 0;
  int64_t spacingNs_ = 0;
  size_t packets_ = 1;
  size_t sent_ = 0;
  size_t burst_ = 1;
  std::optional<int64_t> lastSendNs_;
  double debtBits_ = 0;  // at startNs_, before the current frame
  size_t frameBits_ = 0;  // the current frame's
  std::optional<int64_t> lastPtsNs_;
  int64_t gaps_[kMeasuredGaps] = {};  // a ring of the last gaps between frame stamps
  size_t gapCount_ = 0;
};

}  // namespace tavrin
