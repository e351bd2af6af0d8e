/*
 * Turns captured frames into access units through one encoder that is opened lazily and replaced
 * when the input no longer fits it. A frame enters through encode(), or through submit() and the
 * slot's thread, which calls encode() as well. encode() files the frame's times in pending_ under
 * a number, and deliver() takes them out again when the encoder calls back, then hands the result
 * to the sink. Rate, frame rate and key frame requests mostly just change fields under lock_,
 * which the next encode() reads. encodeMutex_ is taken before lock_, and lock_ is let go around
 * encoder creation, encoding and the sink.
 */
#include "rtc/rtc_encoder_bridge.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "hostcore/log.h"
#include "hostcore/mono_clock.h"

namespace tavrin {

bool RtcEncoderBridge::isHevc(const std::string& codecName) {
  std::string n = codecName;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::toupper(c); });
  return n == "H265";
}

// For example, 500 gives 2000 for HEVC and stays 500 for H.264, where 0 becomes 1.
int RtcEncoderBridge::effectiveKbps(const std::string& codecName, int maxBitrateKbps) {
  return isHevc(codecName) ? std::max(maxBitrateKbps, kMinHevcKbps) : std::max(maxBitrateKbps, 1);
}

RtcEncoderBridge::RtcEncoderBridge(const std::string& codecName, int fps, int bitrateKbps, Sink sink)
    : codec_(isHevc(codecName) ? VideoCodec::hevc : VideoCodec::h264),
      fps_(std::max(fps, 1)),
      kbps_(effectiveKbps(codecName, bitrateKbps)),
      networkKbps_(std::max(bitrateKbps, 1)),
      sink_(std::move(sink)) {
  counters_.targetKbps = kbps_;
  // Created last, because the thread's callback uses the members set up above.
  slot_ = std::make_unique<LatestSlot<Submitted>>(
      "korvel.encode", [this](Submitted& s) { encode(s.frame, s.ptsNs, s.captureNs); });
}

RtcEncoderBridge::~RtcEncoderBridge() {
  // The encoding thread has to end first, since it could still open an encoder after release();
  // release() then finds slot_ null and skips it.
  slot_.reset();
  release();
}

void RtcEncoderBridge::submit(YuvFramePtr frame, int64_t ptsNs, uint64_t captureNs) {
  if (frame) slot_->put(Submitted{std::move(frame), ptsNs, captureNs});
}

void RtcEncoderBridge::drain() { slot_->drain(); }

bool RtcEncoderBridge::encode(const YuvFramePtr& frame, int64_t ptsNs, uint64_t captureNs) {
  if (captureNs == 0) captureNs = uint64_t(std::max<int64_t>(0, ptsNs));
  if (!frame) return false;
  // The encoding thread and a caller of encode() (the still refinement) may both arrive here:
  // one frame at a time, or both would open an encoder and the stream would carry two.
  std::lock_guard serial(encodeMutex_);
  // A refused frame returns true, as it is no failure. It takes no frame number and leaves
  // lastSource_ and a waiting key frame request as they were.
  if (admission_ && !admission_(captureNs)) {
    std::lock_guard lock(lock_);
    counters_.framesSkipped += 1;
    return true;
  }
  std::shared_ptr<EncoderService> encoder;
  uint32_t frameNo;
  int retuneKbps = 0;
  {
    std::unique_lock lock(lock_);
    if (!openEncoderFor(frame, lock)) return false;
    encoder = encoder_;
    // The rate the network allows now, at the frame rate the capture delivers now.
    if (const int kbps = encoderKbpsLocked(); kbps != encoderKbps_) retuneKbps = encoderKbps_ = kbps;
    if (keyRequested_) {
      keyRequested_ = false;
      encoder->requestKeyframe();
    }
    frameNo_ = frameNo_ == UINT32_MAX ? 0 : frameNo_ + 1;
    frameNo = frameNo_;
    // Neither owner ordering before the other means the same owner. The weak pointer keeps the old
    // control block alive, so a new picture cannot compare equal to it.
    const bool repeated = !lastSource_.owner_before(frame) && !frame.owner_before(lastSource_);
    lastSource_ = frame;
    if (!repeated) logStillRefineLocked();
    // Filed before the encoder gets the frame, because deliver() may run inside encoder->encode()
    // and drops a unit that has no entry.
    pending_[frameNo] = Pending{ptsNs, captureNs, repeated, networkKbps_};
  }
  // From here on lock_ is free: deliver() takes it and would deadlock if it were still held.
  // encodeMutex_ still keeps the rate change between two frames.
  if (retuneKbps > 0) encoder->setBitrate(retuneKbps);
  EncoderService::FrameMeta meta;
  meta.frameNo = frameNo;
  meta.captureNs = captureNs;
  encoder->encode(frame, ptsNs, meta);
  return true;
}

// On failure `lock` may come back released, so the caller must return without touching guarded
// state.
bool RtcEncoderBridge::openEncoderFor(const YuvFramePtr& frame, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<EncoderService> retired;
  if (encoder_ && (encoder_->width() != frame->width() || encoder_->height() != frame->height() ||
                   (encoderFps_ != fps_ && !encoderRetunes_))) {
    retired = std::move(encoder_);
    // Units the old encoder still delivers find no entry and are dropped.
    pending_.clear();
  }
  if (encoder_) return true;
  EncoderService::Options options;
  if (codec_ == VideoCodec::h264) {
    // Constrained Baseline, the profile every WebRTC endpoint decodes; libavcodec's VA-API
    // encoders name it differently, so H.264 stays on the software encoder.
    options.profile = "baseline";
    options.allowHardware = false;
  }
  options.lowLatency = true;
  options.hardLimit = false;
  options.strictLimit = true;  // the target is what the network carries
  // Copied before unlocking. If the target or frame rate changes during creation, the recorded
  // encoderKbps_ and encoderFps_ differ from the new values, and a later check picks that up.
  const int kbps = kbps_, fps = fps_;
  try {
    lock.unlock();
    if (retired) retired->invalidate();
    retired.reset();
    auto created = std::make_shared<EncoderService>(codec_, frame->width(), frame->height(), fps, kbps, options);
    created->onEncoded = [this](const EncoderService::EncodedFrame& f) { deliver(f); };
    const bool retunes = created->changesRateLive();
    lock.lock();
    encoder_ = std::move(created);
    encoderFps_ = fps;
    encoderKbps_ = kbps;
    encoderRetunes_ = retunes;
    counters_.width = frame->width();
    counters_.height = frame->height();
    counters_.backend = encoder_->backendName();
    Log::info(std::string(prefix()) + " rtc encoder start " + std::to_string(frame->width()) + "x" +
              std::to_string(frame->height()) + " " + std::to_string(kbps) + "kbps fps=" + std::to_string(fps));
  } catch (const std::exception& e) {
    Log::error(std::string(prefix()) + " rtc encoder create failed: " + e.what());
    return false;
  }
  return true;
}

void RtcEncoderBridge::logStillRefineLocked() {
  if (repeatSizes_.empty()) return;
  size_t sum = 0;
  std::string list;
  for (size_t s : repeatSizes_) {
    sum += s;
    list += (list.empty() ? "" : ", ") + std::to_string(s);
  }
  // A run of five repeats of 300 bytes makes 1500 and is forgotten without a log line.
  if (sum >= 2000)
    Log::info("still refine: " + std::to_string(repeatSizes_.size()) + " frames bytes=[" + list +
              "] target=" + std::to_string(kbps_) + "kbps");
  repeatSizes_.clear();
}

void RtcEncoderBridge::deliver(const EncoderService::EncodedFrame& f) {
  AccessUnit au;
  {
    std::lock_guard lock(lock_);
    auto it = pending_.find(f.meta.frameNo);
    if (it == pending_.end()) return;
    au.ptsNs = it->second.ptsNs;
    au.captureNs = it->second.captureNs;
    au.repeated = it->second.repeated;
    au.targetKbps = it->second.targetKbps;
    pending_.erase(it);
    if (au.repeated) repeatSizes_.push_back(f.data.size());
    counters_.framesEncoded += 1;
    if (f.encodedNs > f.submitNs) counters_.totalEncodeSec += double(f.encodedNs - f.submitNs) / 1e9;
  }
  au.data = f.data;
  au.keyframe = f.isKeyframe;
  au.frameNo = f.meta.frameNo;
  au.width = f.width;
  au.height = f.height;
  // Called without lock_, so the sink may call counters() or requestKeyframe().
  if (sink_) sink_(std::move(au));
}

void RtcEncoderBridge::setTargetKbps(int kbps) {
  std::lock_guard lock(lock_);
  networkKbps_ = std::max(kbps, 1);
  // An HEVC target of 800 runs the encoder at 2000, while networkKbps_ keeps 800 for the access
  // units to report.
  kbps_ = codec_ == VideoCodec::hevc ? std::max(kbps, kMinHevcKbps) : networkKbps_;
  counters_.targetKbps = kbps_;
}

int RtcEncoderBridge::encoderKbpsLocked() const {
  if (encoderFps_ == fps_) return kbps_;
  // Keeps the bits per second right when the encoder budgets for another frame rate: opened at 60
  // fps with 30 arriving, a target of 4000 becomes 8000, of which half the frames spend 4000.
  return std::max(1, int(std::lround(double(kbps_) * encoderFps_ / fps_)));
}

void RtcEncoderBridge::setFps(int fps) {
  std::lock_guard lock(lock_);
  fps_ = std::max(fps, 1);
}

void RtcEncoderBridge::requestKeyframe() {
  std::lock_guard lock(lock_);
  if (encoder_)
    encoder_->requestKeyframe();
  else
    keyRequested_ = true;
}

void RtcEncoderBridge::release() {
  std::shared_ptr<EncoderService> taken;
  if (slot_) {
    slot_->discard();
    // Discarding first leaves only the running frame to wait for. On the encoding thread itself,
    // as from inside the sink, waiting would never end.
    if (!slot_->isWorker()) slot_->drain();
  }
  {
    std::lock_guard lock(lock_);
    taken = std::move(encoder_);
    pending_.clear();
  }
  if (taken) taken->invalidate();
}

RtcEncoderBridge::Counters RtcEncoderBridge::counters() const {
  std::lock_guard lock(lock_);
  return counters_;
}

PixelLayout RtcEncoderBridge::inputLayout() const {
  std::lock_guard lock(lock_);
  if (encoder_) return encoder_->inputLayout();
  return codec_ == VideoCodec::hevc ? PixelLayout::i420 : PixelLayout::nv12;
}

}  // namespace tavrin
