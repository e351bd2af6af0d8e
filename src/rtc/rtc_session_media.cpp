// The media side of RtcSession: capture start, the frame feed into the encoder bridge, still
// refinement, capture reconfiguration for viewport and region changes, window exclusions.

#include <cmath>
#include <future>
#include <thread>

#include "hostcore/capture_startup.h"
#include "hostcore/log.h"
#include "hostcore/mono_clock.h"
#include "rtc/rtc_session.h"
#include "rtc/rtc_session_impl.h"

namespace tavrin {

namespace {
// A statistics tick that never comes (a stalled queue) does not let the delays pile up.
constexpr size_t kMaxWireSamples = 1000;
}  // namespace

std::pair<int, int> captureRequestSize(int width, int height, double scale) {
  auto side = [&](int v) {
    const double scaled = std::round(double(v) * scale);
    return scaled >= 64 ? int(std::min(scaled, double(INT32_MAX))) : 64;
  };
  return {side(width), side(height)};
}

void RtcSession::Impl::startCapture(uint32_t displayID, int viewportW, int viewportH,
                                    const std::function<bool()>& canRetry, const std::function<void()>& onVideoOnly) {
  const auto [cw, ch] = captureRequestSize(viewportW, viewportH, owner.captureScale);
  if (!canRetry) {
    capture.start(displayID, cw, ch, owner.fps_, false);
    return;
  }
  CaptureStartup::run(
      capture.capturesAudio,
      [&] { return canRetry() && !isClosed_(); },
      [] { std::this_thread::sleep_for(std::chrono::seconds(1)); },
      [&, cw = cw, ch = ch](bool withAudio) {
        if (!withAudio && capture.capturesAudio) {
          capture.capturesAudio = false;
          audioDevice.stopRecording();  // the track stays in the connection, silent
        }
        capture.start(displayID, cw, ch, owner.fps_, true);
      },
      [&] {
        if (onVideoOnly) onVideoOnly();
      });
}

void RtcSession::Impl::onFrame(const CaptureService::Frame& frame) {
  if (isClosed_()) return;
  uint64_t generation;
  {
    std::lock_guard l(lock);
    capturedFrames += 1;
    lastPixelBuffer = frame.pixelBuffer;
    generation = ++stillGen;
  }
  deliver(frame.pixelBuffer, frame.arrivalNs, uint64_t(std::max<int64_t>(0, frame.ptsNs)));
  scheduleStillRefine(generation);
}

void RtcSession::Impl::sendLastFrame() {
  YuvFramePtr last;
  uint64_t generation;
  {
    std::lock_guard l(lock);
    last = lastPixelBuffer;
    if (!last) return;
    // A generation of its own: one refinement runs after the last delivery, not one per time
    // the picture was sent.
    generation = ++stillGen;
  }
  deliver(last, MonoClock::nowNs());
  scheduleStillRefine(generation);
}

void RtcSession::Impl::restartPicture() {
  if (isClosed_()) return;
  if (auto encoder = currentEncoder()) encoder->requestKeyframe();
  sendLastFrame();
}

void RtcSession::Impl::scheduleStillRefine(uint64_t generation) {
  std::weak_ptr<RtcSession> weak = self;
  const int repeats = owner.stillRepeats;
  stillQueue->postAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(owner.stillDelaySec)),
                        [weak, generation, repeats] {
                          if (auto s = weak.lock()) s->impl_->stillRefine(generation, repeats);
                        });
}

void RtcSession::Impl::deliver(const YuvFramePtr& buffer, uint64_t timeNs, uint64_t captureNs) {
  const auto encoder = currentEncoder();
  if (!buffer || !encoder || isClosed_()) return;
  // The next frames come in the layout the encoder takes, so it need not repack them.
  capture.pixelLayout = encoder->inputLayout();
  // The encoder works on its own thread, on the newest frame: the capture never waits for it.
  std::lock_guard l(pushLock);
  encoder->submit(buffer, int64_t(timeNs), captureNs);
}

void RtcSession::Impl::stillRefine(uint64_t generation, int repeatsLeft) {
  if (repeatsLeft <= 0 || isClosed_()) return;
  const auto encoder = currentEncoder();
  if (!encoder) return;
  {
    // The generation is checked while holding the hand-over lock, right before the repeat is
    // encoded: a newer frame that came in meanwhile is never followed by the older picture
    // (which would then stay on the device's screen until that frame's own refinement).
    std::lock_guard push(pushLock);
    YuvFramePtr buffer;
    {
      std::lock_guard l(lock);
      if (stillGen != generation || !lastPixelBuffer) return;
      buffer = lastPixelBuffer;
    }
    if (isClosed_()) return;
    encoder->encode(buffer, int64_t(MonoClock::nowNs()), 0);
  }
  std::weak_ptr<RtcSession> weak = self;
  stillQueue->postAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(owner.stillIntervalSec)),
                        [weak, generation, repeatsLeft] {
                          if (auto s = weak.lock()) s->impl_->stillRefine(generation, repeatsLeft - 1);
                        });
}

void RtcSession::repeatLastFrame() {
  Impl& d = *impl_;
  YuvFramePtr buffer;
  {
    std::lock_guard l(d.lock);
    buffer = d.lastPixelBuffer;
  }
  if (buffer) d.deliver(buffer, MonoClock::nowNs());
}

void RtcSession::Impl::scheduleReconfigure(std::shared_ptr<std::promise<void>> done) {
  // One queue runs the reconfigurations in the order they were asked for; the last one always
  // sees the newest wanted values.
  std::weak_ptr<RtcSession> weak = self;
  reconfigQueue->post([weak, done] {
    if (auto s = weak.lock()) s->impl_->applyConfig();
    if (done) done->set_value();
  });
}

void RtcSession::Impl::applyConfig() {
  if (isClosed_()) return;
  int w, h, fps;
  double scale;
  RectD region;
  bool resized;
  {
    std::lock_guard l(configLock);
    if (!(wantW > 0 && started)) return;
    w = wantW;
    h = wantH;
    region = wantRegion;
    scale = owner.captureScale * adaptScale;
    fps = adaptFps > 0 ? adaptFps : owner.fps_;
    std::string key = reconfigKey(w, h, region);
    if (adaptScale != 1.0) key += " adapt=" + std::to_string(adaptScale);
    resized = key != appliedKey;
    if (!resized && fps == appliedFps) return;
    appliedKey = key;
    appliedFps = fps;
  }
  if (!resized) {
    // The frame rate alone: the frames keep their size, so the encoder goes on without a key
    // frame.
    capture.setFrameRate(fps);
    streamFps = fps;
    if (auto encoder = currentEncoder()) encoder->setFps(fps);
    return;
  }
  {
    std::lock_guard l(lock);
    lastPixelBuffer.reset();
  }
  const auto [cw, ch] = captureRequestSize(w, h, scale);
  try {
    capture.update(cw, ch, fps, region);
    streamFps = fps;
  } catch (const std::exception& e) {
    Log::warn(std::string("rtc capture update failed: ") + e.what());
    return;
  }
  if (auto encoder = currentEncoder()) encoder->setFps(fps);
  const uint32_t display = capture.displayID();
  const int ow = capture.outputWidth(), oh = capture.outputHeight();
  const RectD applied = capture.region();
  gate.call(owner.onCaptureConfigured, display, ow, oh);
  gate.call(owner.onRegionConfigured, applied, ow, oh);
}

void RtcSession::Impl::paceVideo(GstElement* payloader) {
  using namespace weak_session;
  guint mtu = 0;
  g_object_get(payloader, "mtu", &mtu, nullptr);
  if (mtu > 0) payloaderMtu = mtu;
  gst::Ptr<GstPad> sink(gst_element_get_static_pad(payloader, "sink"));
  gst_pad_add_probe(
      sink.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        if (auto s = lockWeak(data)) s->impl_->noteAccessUnit(GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
      },
      weakData(self), freeWeakData);
  gst::Ptr<GstPad> src(gst_element_get_static_pad(payloader, "src"));
  gst_pad_add_probe(
      src.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto s = lockWeak(data);
        if (!s) return GST_PAD_PROBE_OK;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
          GstBuffer* packet = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
          GST_PAD_PROBE_INFO_DATA(info) = packet;
          s->impl_->stampPacket(packet);
        } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
          list = gst_buffer_list_make_writable(list);
          GST_PAD_PROBE_INFO_DATA(info) = list;
          for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            s->impl_->stampPacket(gst_buffer_list_get_writable(list, i));
        }
        return GST_PAD_PROBE_OK;
      },
      weakData(self), freeWeakData);
}

void RtcSession::Impl::noteAccessUnit(GstBuffer* accessUnit) {
  const int64_t pts = GST_BUFFER_PTS_IS_VALID(accessUnit) ? int64_t(GST_BUFFER_PTS(accessUnit)) : -1;
  const size_t bytes = gst_buffer_get_size(accessUnit);
  cutting = {pts, pts, RtpPacer::packetsFor(bytes, payloaderMtu), bytes};
  cuttingCaptureNs = 0;
  std::lock_guard l(handOverLock);
  while (!handOvers.empty() && handOvers.front().pts <= pts) {
    if (handOvers.front().pts == pts) {
      cutting.handedOverNs = handOvers.front().runningNs;
      cuttingCaptureNs = handOvers.front().captureNs;
    }
    handOvers.pop_front();
  }
}

void RtcSession::Impl::stampPacket(GstBuffer* packet) {
  if (!GST_BUFFER_PTS_IS_VALID(packet)) return;
  // Every packet of a frame carries the frame's stamp: a new stamp begins the next frame.
  const int64_t pts = int64_t(GST_BUFFER_PTS(packet));
  const bool newFrame = pts != pacedFramePts;
  if (newFrame) {
    pacedFramePts = pts;
    const GstClockTime now = gst_element_get_current_running_time(pipeline.get());
    const auto congestion = currentCongestion();
    const double rate = RtpPacer::pacingBps(congestion ? std::optional(congestion->targetKbps()) : std::nullopt,
                                            owner.maxBitrateKbps_);
    const int64_t interval = 1'000'000'000 / std::max(1, streamFps.load());
    const RtpPacer::Frame frame = cutting.ptsNs == pts ? cutting : RtpPacer::Frame{pts, pts, 1, 0};
    pacer.beginFrame(frame, GST_CLOCK_TIME_IS_VALID(now) ? int64_t(now) : pts, interval, rate);
  }
  const int64_t sendAt = pacer.nextSendTime();
  GST_BUFFER_PTS(packet) = GstClockTime(sendAt);
  GST_BUFFER_DTS(packet) = GST_CLOCK_TIME_NONE;
  if (!newFrame) return;
  senderBusyUntilNs = int64_t(gst_element_get_base_time(pipeline.get())) + pacer.frameEndNs();
  if (cutting.ptsNs == pts && cuttingCaptureNs > 0) {
    std::lock_guard l(wireLock);
    pacedFirsts.emplace_back(sendAt, cuttingCaptureNs);
    if (pacedFirsts.size() > 64) pacedFirsts.pop_front();
  }
}

bool RtcSession::Impl::admitFrame(uint64_t captureNs, std::optional<int64_t>& lastAdmittedNs) {
  const int64_t now = int64_t(MonoClock::nowNs());
  // Access units waiting for the sender leave after the frame being paced, a frame interval each.
  const int64_t interval = 1'000'000'000 / std::max(1, streamFps.load());
  const auto waiting = videoSrc ? int64_t(gst_app_src_get_current_level_buffers(GST_APP_SRC(videoSrc))) : 0;
  const int64_t busyUntil = std::max(senderBusyUntilNs.load(), now) + waiting * interval;
  if (!RtpPacer::admitsFrame(int64_t(captureNs), now, busyUntil, lastAdmittedNs)) return false;
  lastAdmittedNs = now;
  return true;
}

void RtcSession::Impl::noteOnWire(GstBuffer* packet, uint64_t nowNs) {
  if (!GST_BUFFER_PTS_IS_VALID(packet)) return;
  const int64_t sendAt = int64_t(GST_BUFFER_PTS(packet));
  std::lock_guard l(wireLock);
  while (!pacedFirsts.empty() && pacedFirsts.front().first <= sendAt) {
    const auto [at, captureNs] = pacedFirsts.front();
    pacedFirsts.pop_front();
    if (at == sendAt && nowNs >= captureNs && captureToWireMs.size() < kMaxWireSamples)
      captureToWireMs.push_back(double(nowNs - captureNs) / 1e6);
  }
}

void RtcSession::Impl::adaptPicture(double availableKbps, RtcStatsInput& in) {
  double pixels;
  {
    std::lock_guard l(configLock);
    if (!(wantW > 0 && started)) return;
    const auto [cw, ch] = captureRequestSize(wantW, wantH, owner.captureScale);
    pixels = double(cw) * ch;
  }
  if (auto level = pictureLevels().update(std::chrono::steady_clock::now(), availableKbps, pixels))
    applyLevel(*level, availableKbps);
  if (pictureLevels().degraded()) in.qualityLimitation = "bandwidth";
}

void RtcSession::Impl::noteKeyFrame(size_t bytes, int width, int height, int madeAtKbps) {
  const auto congestion = currentCongestion();
  if (!congestion) return;
  const double targetKbps = congestion->targetKbps();
  // A key frame is judged by the rate it was made at: one asked for just before the target
  // fell was made for the old rate, and says nothing of what a key frame costs at the new one.
  Log::info("rtc key frame sent: " + std::to_string(bytes) + " bytes at " + std::to_string(width) + "x" +
            std::to_string(height) + ", made for " + std::to_string(madeAtKbps) + " kbps, target " +
            std::to_string(int(targetKbps)) + " kbps");
  // What the capture gives at full scale: the wanted viewport fitted to the captured region, as
  // the capture sizes its output. The key frame's own size against it is the scale it was made
  // at, which may be a level the picture has left since.
  int wantedW, wantedH;
  {
    std::lock_guard l(configLock);
    wantedW = wantW;
    wantedH = wantH;
  }
  if (!(wantedW > 0 && wantedH > 0)) return;
  const auto [cw, ch] = captureRequestSize(wantedW, wantedH, owner.captureScale);
  const OutputSize full =
      capture_sizing::nominalOutput(capture.displaySizePt(), capture.displayPixelSize(), capture.region(), cw, ch);
  if (auto level = pictureLevels().onKeyFrame(std::chrono::steady_clock::now(), bytes, double(width) * height,
                                              double(full.width) * full.height, madeAtKbps))
    applyLevel(*level, targetKbps);
}

DegradationPolicy& RtcSession::Impl::pictureLevels() {
  if (!degradationPolicy) degradationPolicy.emplace(DegradationPolicy::Preference(int(owner.degradation)), owner.fps_);
  return *degradationPolicy;
}

void RtcSession::Impl::applyLevel(const DegradationPolicy::Level& level, double kbps) {
  bool raised;
  {
    std::lock_guard l(configLock);
    raised = level.fps > (adaptFps > 0 ? adaptFps : owner.fps_) || level.scale > adaptScale;
    adaptScale = level.scale;
    adaptFps = level.fps == owner.fps_ ? 0 : level.fps;
  }
  // Before the capture delivers more: the encoder's rate comes down first.
  if (const auto congestion = raised ? currentCongestion() : nullptr) congestion->onPictureRaised();
  Log::info("rtc picture for " + std::to_string(int(kbps)) + " kbps: scale x" + std::to_string(level.scale) +
            " at " + std::to_string(level.fps) + " fps");
  scheduleReconfigure(nullptr);
}

void RtcSession::updateViewport(int width, int height) {
  Impl& d = *impl_;
  if (d.isClosed_()) return;
  {
    std::lock_guard l(d.configLock);
    d.wantW = width;
    d.wantH = height;
    d.appliedKey.clear();
  }
  if (d.reconfigQueue->isCurrent()) {
    d.applyConfig();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  d.scheduleReconfigure(done);
  try {
    future.get();
  } catch (const std::future_error&) {
    // The stream closed before the reconfiguration ran: its queue dropped the work.
  }
}

void RtcSession::updateRegion(RectD region) {
  Impl& d = *impl_;
  {
    std::lock_guard l(d.configLock);
    d.wantRegion = CaptureService::clampRegion(region);
  }
  d.scheduleReconfigure();
}

void RtcSession::setExcludedWindows(std::vector<uint32_t> windowIDs) {
  try {
    impl_->capture.setExcludedWindows(std::move(windowIDs));
  } catch (const std::exception& e) {
    Log::warn(std::string("rtc exclude windows failed: ") + e.what());
  }
}

}  // namespace tavrin
