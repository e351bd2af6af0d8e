#pragma once
// The video encoder: turns YUV 4:2:0 frames into H.264 or HEVC access units in Annex B form
// (4-byte start codes) with every parameter set in front of each key frame, tuned for latency:
// real-time rate control, no B-frames and no reordering (one access unit out per frame in,
// in order), closed GOPs, a key frame at least every fps x 10 frames (10 s), and a forced IDR on
// request. Built on libavcodec: a VA-API encoder when a render node works, else libx264 /
// libx265 with zero-latency settings.
//
// Threads: the owner calls encode() for one frame at a time from one thread; setBitrate(),
// requestKeyframe() and invalidate() may come from any thread (invalidate() waits for an
// encode() in progress to finish). onEncoded and onFailed run on the
// thread that calls encode() (or flush()), before that call returns, and never under a lock of
// the encoder, so they may call requestKeyframe(), setBitrate() or invalidate().
//
// Bit-rate changes: libx264 takes a new rate between two frames, without a key frame (x264 does
// so only with a rate limit on, so libx264 always runs with one: 1.5 times the average over one
// second, reported as "DataRateLimits" only with the hard limit). Neither
// libavcodec's libx265 wrapper nor its VA-API encoders can change the rate of an open encoder:
// there the next encode() reopens the encoder with the new rate and that frame is an IDR with
// fresh parameter sets. Changes made between two frames are coalesced into one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hostcore/yuv_frame.h"

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVPacket;

namespace tavrin {

enum class VideoCodec : uint8_t { hevc = 1, h264 = 2 };

// The codec of a raw value; nullopt for any value that is not a codec.
std::optional<VideoCodec> videoCodecFromRaw(uint8_t raw);
// "HEVC" or "H.264".
const char* videoCodecName(VideoCodec codec);

// The parameter sets of a codec configuration in Annex B form (each after 00 00 00 01, in the
// order they stand), and the NAL length-field size the configuration announces (4 when it
// announces none). Accepts an Annex B stream (its VPS/SPS/PPS NAL units are taken) or an
// avcC / hvcC record; truncated entries are left out.
struct ParameterSets {
  std::vector<uint8_t> bytes;
  int nalLengthSize = 4;
  bool operator==(const ParameterSets&) const = default;
};

// Half-open ranges [first, second) of the NAL unit payloads of an Annex B stream, start codes
// excluded; empty payloads and bytes before the first start code belong to no range.
std::vector<std::pair<size_t, size_t>> splitAnnexB(std::span<const uint8_t> bytes);

class EncoderService {
 public:
  struct FrameMeta {
    uint32_t frameNo = 0;
    uint64_t captureNs = 0;
    uint32_t probeId = 0;
    uint64_t probeRecvNs = 0;
    bool operator==(const FrameMeta&) const = default;
  };

  struct EncodedFrame {
    std::vector<uint8_t> data;  // one access unit, Annex B, 4-byte start codes
    bool isKeyframe = false;
    FrameMeta meta;
    uint64_t submitNs = 0;   // MonoClock just before submission
    uint64_t encodedNs = 0;  // MonoClock when the output was taken
    int width = 0, height = 0;  // the configured size
  };

  struct Options {
    std::optional<std::string> profile;  // libavcodec profile name; none = "high" / "main"
    bool lowLatency = true;              // zero-latency rate control
    bool hardLimit = false;              // cap the rate at 1.5 x the average per second
    bool strictLimit = false;            // cap it at the average itself (a network target)
    bool allowHardware = true;           // try VA-API first
    int threads = 0;                     // software encoder threads; 0: the thread budget's count
  };

  // Opens the encoder (fps is taken as 1...1000). Throws ServiceError (domain "EncoderService") when no encoder can be
  // opened for this codec and size.
  EncoderService(VideoCodec codec, int width, int height, int fps, int bitrateKbps,
                 Options options);
  EncoderService(VideoCodec codec, int width, int height, int fps, int bitrateKbps)
      : EncoderService(codec, width, height, fps, bitrateKbps, Options{}) {}
  ~EncoderService();
  EncoderService(const EncoderService&) = delete;
  EncoderService& operator=(const EncoderService&) = delete;

  // Set before the first encode().
  std::function<void(const EncodedFrame&)> onEncoded;
  std::function<void(const FrameMeta&)> onFailed;

  // Submits one frame (presentation time in nanoseconds). The frame must have the configured
  // size; another size is refused (WARN, onFailed). After invalidate() it does nothing.
  void encode(const YuvFramePtr& frame, int64_t ptsNs, const FrameMeta& meta);
  // Drains every frame still inside the encoder (the encoder is reopened for the next frame).
  void flush();
  void setBitrate(int kbps);
  void requestKeyframe();
  // Closes the encoder; later calls do nothing and no callback follows.
  void invalidate();

  // The plane layout the open encoder takes as it is: I420 for libx265, NV12 for the others.
  // A frame in the other layout is accepted too, at the cost of a copy. Any thread.
  PixelLayout inputLayout() const { return inputLayout_.load(); }
  VideoCodec codec() const { return codec_; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool lowLatencyRateControl() const { return lowLatencyRateControl_; }
  std::map<std::string, std::string> propertyReport() const;
  // "libx264", "libx265", "h264_vaapi" or "hevc_vaapi".
  std::string backendName() const;
  // Whether setBitrate() reaches the open encoder between two frames (libx264) instead of
  // reopening it, which costs a key frame.
  bool changesRateLive() const;
  bool useHardLimit() const;
  void setUseHardLimit(bool on);

  static ParameterSets parameterSets(std::span<const uint8_t> config, VideoCodec codec);
  // Rewrites length-prefixed NAL units as start-code-delimited ones; stops at a zero length or
  // at a unit that runs past the end.
  static std::vector<uint8_t> lengthPrefixedToAnnexB(std::span<const uint8_t> bytes,
                                                     int nalLengthSize);

 private:
  struct Backend;
  struct Pending;
  void reportProperty(const std::string& name, int status);
  // Opening the encoder, in order (under sessionMutex_; the software step throws when no
  // encoder opens).
  void openBackend();
  int takeRateForOpening();
  void setCommonProperties(AVCodecContext* c, int kbps);
  bool openHardwareEncoder(int kbps);
  bool setHardwareProperties(AVCodecContext* c, AVBufferRef* device);
  void openSoftwareEncoder(int kbps);
  void setSoftwareProperties(AVCodecContext* c);
  // The steps of encode(), in order (under sessionMutex_); failures collects the frames that
  // get onFailed, outputs the frames that get onEncoded.
  bool acceptsSize(const YuvFramePtr& frame) const;
  void reopenIfDue(const FrameMeta& meta, std::vector<FrameMeta>& failures);
  uint64_t submitFrame(const YuvFramePtr& frame, int64_t ptsNs, const FrameMeta& meta,
                       std::vector<FrameMeta>& failures);
  void collectOutput(uint64_t submitNs, std::vector<EncodedFrame>& outputs,
                     std::vector<FrameMeta>& failures);
  void failDroppedBefore(int64_t pts, std::vector<FrameMeta>& failures);
  EncodedFrame encodedFrame(AVPacket& packet, const Pending& info, uint64_t encodedNs);
  void rearmKeyframe();  // the next frame is forced again
  void applyRate(AVCodecContext* c, int kbps) const;  // the rate fields of a context
  int64_t vbvParts() const;                            // the rate limit's buffer: 1/n second
  // One packet as an output access unit (under sessionMutex_).
  std::vector<uint8_t> accessUnit(std::span<const uint8_t> packet, bool keyframe);
  void countDrop();
  void takeDropSummary(bool force);

  const VideoCodec codec_;
  const int width_, height_, fps_;
  Options options_;
  bool lowLatencyRateControl_ = false;
  std::atomic<PixelLayout> inputLayout_{PixelLayout::nv12};

  mutable std::mutex sessionMutex_;  // the open encoder, its pending frames, the report
  std::unique_ptr<Backend> backend_;
  std::vector<Pending> pending_;
  std::map<std::string, std::string> report_;
  int64_t lastPts_ = INT64_MIN;
  std::vector<uint8_t> lastParameterSets_;
  bool invalidated_ = false;

  mutable std::mutex lock_;  // guards the fields below
  bool forceKey_ = true;
  int bitrateKbps_;
  bool reopen_ = false;
  bool retune_ = false;  // a new rate for a backend that takes it on the fly
  int droppedFrames_ = 0;
  uint64_t dropWindowStartNs_ = 0;
};

}  // namespace tavrin
