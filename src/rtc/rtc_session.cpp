/*
 * Runs one WebRTC streaming session on GStreamer's webrtcbin, from the offer to the teardown.
 * start() builds the pipeline, starts the capture, creates and sets the offer and hands it out
 * through the owner's callbacks; setAnswer() then picks the video codec, and encoded video, audio
 * and data messages flow in through the push and send methods. A tick about once a second gathers
 * statistics and feeds the congestion control. close() can come at any moment, so the long steps
 * check for it again and again, and lifecycleLock decides who cleans up what.
 */
#include "rtc/rtc_session.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>

#include "hostcore/allocator_settings.h"
#include "hostcore/log.h"
#include "hostcore/mono_clock.h"
#include "rtc/playout_delay_extension.h"
#include "rtc/rtc_session_impl.h"
#include "rtc/sdp_rewrite.h"

namespace tavrin {

namespace gst {

// Trims blanks and line ends at both ends and keeps those inside: " \tfoo bar\n" has first = 2 and
// last = 8, so 7 characters remain and the result is "webrtc: foo bar". A message of blanks alone
// gives the bare prefix.
std::string logBridgeLine(std::string_view message) {
  const auto first = message.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "webrtc: ";
  const auto last = message.find_last_not_of(" \t\r\n");
  return "webrtc: " + std::string(message.substr(first, last - first + 1));
}

bool isWebRtcCategory(std::string_view name) {
  // rfind with position 0 can match only at the start, so "webrtcbin" passes and a name with
  // "webrtc" further inside does not.
  for (std::string_view prefix : {"webrtc", "nice", "dtls", "sctp"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// Each session's constructor calls this; the once flag lets GStreamer and the log bridge be set up
// a single time per process, and concurrent first callers wait until that is done.
void ensureInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // The log bridge: warnings and errors of the WebRTC elements go to the process log. A
    // developer's GST_DEBUG keeps GStreamer's own output instead.
    if (std::getenv("GST_DEBUG")) return;
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_set_threshold_from_string("webrtc*:2,nice*:2,dtls*:2,sctp*:2", FALSE);
    GstLogFunction bridge = [](GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                               GObject*, GstDebugMessage* message, gpointer) {
      // GStreamer's levels grow with verbosity, error being 1 and warning 2, so "greater than
      // warning" drops the chattier ones. The category test is needed as well, because a log
      // function receives messages from other categories too.
      if (level > GST_LEVEL_WARNING || !category || !isWebRtcCategory(gst_debug_category_get_name(category))) return;
      const gchar* text = gst_debug_message_get(message);
      if (text) Log::info(logBridgeLine(text));
    };
    gst_debug_add_log_function(bridge, nullptr, nullptr);
  });
}

}  // namespace gst

namespace {

constexpr auto kPromiseTimeout = std::chrono::seconds(10);

// A promise that can be waited for with a deadline: webrtcbin answers promises on its own
// thread, and a pipeline going down may never answer.
class PromiseWaiter {
 public:
  // The change function may run after this waiter has timed out and gone. It therefore gets its
  // own shared_ptr to the state, on the heap, which the destroy notification deletes; a pointer to
  // the waiter itself could dangle.
  PromiseWaiter() : state_(std::make_shared<State>()) {
    auto* held = new std::shared_ptr<State>(state_);
    promise_.reset(gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto& st = *static_cast<std::shared_ptr<State>*>(data);
          std::lock_guard l(st->m);
          st->done = true;
          st->cv.notify_all();
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }));
  }
  GstPromise* get() { return promise_.get(); }
  // Whether the promise was answered (its reply, possibly none, in reply()); false on timeout,
  // when `abandon` says so (checked every 100 ms) or when the promise was interrupted.
  bool wait(std::chrono::seconds timeout = kPromiseTimeout,
                           const std::function<bool()>& abandon = {}) {
    std::unique_lock l(state_->m);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!state_->done) {
      // `abandon` runs with the state's mutex held, so it must be short and must not touch this
      // waiter. Since the sleep below lasts at most 100 ms, a timeout can be noticed about that
      // much late.
      if (std::chrono::steady_clock::now() >= deadline || (abandon && abandon())) return false;
      state_->cv.wait_for(l, std::chrono::milliseconds(100));
    }
    // `done` says only that the promise left its pending state, which an interruption causes too.
    // The result tells the cases apart, and this call no longer blocks.
    return gst_promise_wait(promise_.get()) == GST_PROMISE_RESULT_REPLIED;
  }
  // The reply belongs to the promise: read it while this waiter is alive, and only after wait()
  // returned true. It can be null even then.
  const GstStructure* reply() { return gst_promise_get_reply(promise_.get()); }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  gst::PromisePtr promise_;
};

// An empty string means no error. When the field is there but holds no GError, the text "error"
// keeps the result from looking like success.
std::string replyError(const GstStructure* reply) {
  if (!reply) return "";
  if (gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "error";
    if (err) g_error_free(err);
    return text;
  }
  return "";
}

// The "a=mid:" of each m-section, in order ("" where a section has none).
std::vector<std::string> midsOf(const std::string& sdp) {
  // The position in the result equals the m-line index, which is why a section without a mid still
  // takes a slot: a section with mid "video0" followed by one without gives {"video0", ""}. A mid
  // line before the first section is ignored.
  std::vector<std::string> mids;
  for (const std::string& l : sdp_rewrite::splitLines(sdp)) {
    if (l.rfind("m=", 0) == 0) mids.emplace_back();
    else if (l.rfind("a=mid:", 0) == 0 && !mids.empty()) mids.back() = l.substr(6);
  }
  return mids;
}

}  // namespace

// --- CallbackGate ---

void CallbackGate::detach() {
  std::unique_lock l(mutex_);
  detached_ = true;
  const auto me = std::this_thread::get_id();
  idle_.wait(l, [&] {
    for (const auto& [id, n] : running_)
      if (id != me && n > 0) return false;
    return true;
  });
}

void CallbackGate::leave() {
  std::lock_guard l(mutex_);
  auto it = running_.find(std::this_thread::get_id());
  // The count is per thread because calls can nest: at 2 the inner return leaves 1 and the entry
  // stays, and the outer one brings it to 0 and removes it.
  if (it != running_.end() && --it->second == 0) running_.erase(it);
  idle_.notify_all();
}

// Makes a text that can be compared to see whether a size and region are already applied. 17
// significant digits keep any two different finite doubles apart; 1280, 720 and the rectangle 0,
// 0, 1, 1 give "1280x720 0 0 1 1". The longest result needs 124 bytes, so the buffer does not cut
// it.
std::string reconfigKey(int w, int h, RectD r) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%dx%d %.17g %.17g %.17g %.17g", w, h, r.x, r.y, r.width, r.height);
  return buf;
}

// --- RtcSession ---

std::shared_ptr<RtcSession> RtcSession::create(std::string codec, int maxBitrateKbps, int fps) {
  std::shared_ptr<RtcSession> s(new RtcSession(std::move(codec), maxBitrateKbps, fps));
  // Set only after construction, so nothing the constructor runs may rely on `self`. Timers and
  // queued work take their weak references from it.
  s->impl_->self = s;
  return s;
}

// The frame rate is clamped to 1..120, so 0 becomes 1 and 240 becomes 120; later code can count on
// a positive rate.
RtcSession::RtcSession(std::string codec, int maxBitrateKbps, int fps)
    : codecName_(std::move(codec)), maxBitrateKbps_(maxBitrateKbps), fps_(std::clamp(fps, 1, 120)),
      impl_(std::make_unique<Impl>(*this)) {
  useStreamingAllocatorSettings();
  gst::ensureInit();
  impl_->stillQueue = std::make_unique<SerialQueue>("korvel.rtc.still");
  impl_->reconfigQueue = std::make_unique<SerialQueue>("korvel.rtc.reconfig");
  impl_->statsQueue = std::make_unique<SerialQueue>("korvel.rtcstats");
}

RtcSession::~RtcSession() {
  // Returns at once if the session was closed before, so the teardown happens once whether or not
  // the owner called close() itself.
  close();
  // The last reference may go on one of webrtcbin's own threads (a signal handler held it);
  // the pipeline is released on a thread of its own so it never waits for itself.
  if (impl_->pipeline || impl_->dataChannel) {
    std::thread([p = std::move(impl_->pipeline), c = std::move(impl_->dataChannel)]() mutable {
      // The channel goes before the pipeline whose webrtcbin it came from.
      c.reset();
      p.reset();
    }).detach();
  }
}

void RtcSession::setShowsCursor(bool on) { impl_->capture.showsCursor = on; }
bool RtcSession::showsCursor() const { return impl_->capture.showsCursor; }

bool RtcSession::closed() const {
  std::lock_guard l(impl_->lifecycleLock);
  return impl_->isClosed;
}

std::string RtcSession::preferCodec(const std::string& sdp, const std::string& name) {
  return sdp_rewrite::preferCodec(sdp, name);
}
std::string RtcSession::opusStereo(const std::string& sdp, bool receiver) {
  return sdp_rewrite::opusStereo(sdp, receiver);
}

// Blocks the caller through all steps and may be called once per session. The capture comes first
// because the offer's H.264 level depends on its output size. A close() in between surfaces as
// Cancelled, other failures as their own exceptions.
void RtcSession::start(uint32_t displayID, int viewportW, int viewportH, std::function<bool()> canRetryCapture,
                       std::function<void()> onVideoOnly) {
  Impl& d = *impl_;
  d.prepareOnce();
  d.startCaptureOrCancel(displayID, viewportW, viewportH, canRetryCapture, onVideoOnly);
  const auto [ow, oh] = d.adoptCapture(viewportW, viewportH);
  if (closed()) throw Cancelled();
  const std::string sdp = d.createOffer(ow, oh);
  d.setLocalOffer(sdp);
  d.sendOffer(sdp);
}

// The lock is held over the whole build, so close() sees either no pipeline or a finished one.
void RtcSession::Impl::prepareOnce() {
  std::lock_guard l(lifecycleLock);
  if (isClosed) throw Cancelled();
  if (pipeline) throw std::logic_error("RtcSession::start called twice");
  prepare();
  // Tells close() that the capture is still starting and that stopping it is left to
  // startCaptureOrCancel(). Set last, so a prepare() that throws leaves it false.
  captureStarting = true;
}

void RtcSession::Impl::startCaptureOrCancel(uint32_t displayID, int viewportW, int viewportH,
                                            const std::function<bool()>& canRetry,
                                            const std::function<void()>& onVideoOnly) {
  try {
    startCapture(displayID, viewportW, viewportH, canRetry, onVideoOnly);
  } catch (...) {
    std::lock_guard l(lifecycleLock);
    captureStarting = false;
    throw;
  }
  bool closedNow;
  {
    std::lock_guard l(lifecycleLock);
    captureStarting = false;
    // Clearing captureStarting and reading isClosed under one lock gives the capture exactly one
    // owner for its stop: if close() came earlier, it skipped the stop and it happens below; if it
    // comes later, it finds the flag cleared and stops the capture itself.
    closedNow = isClosed;
  }
  if (closedNow) {
    capture.stop();
    throw Cancelled();
  }
}

std::pair<int, int> RtcSession::Impl::adoptCapture(int viewportW, int viewportH) {
  const uint32_t display = capture.displayID();
  const int ow = capture.outputWidth(), oh = capture.outputHeight();
  const RectD region = capture.region();
  gate.call(owner.onCaptureConfigured, display, ow, oh);
  gate.call(owner.onRegionConfigured, region, ow, oh);
  {
    std::lock_guard l(configLock);
    started = true;
    // A width of 0 means nobody has asked for a size yet, so the starting viewport becomes the
    // wanted one. A size requested while the capture was starting is kept, and the scheduled
    // reconfiguration can compare it with appliedKey.
    if (wantW == 0) {
      wantW = viewportW;
      wantH = viewportH;
    }
    appliedKey = reconfigKey(viewportW, viewportH, capture_sizing::kWholeRegion);
    appliedFps = owner.fps_;
  }
  scheduleReconfigure();
  return {ow, oh};
}

std::string RtcSession::Impl::createOffer(int outputW, int outputH) {
  PromiseWaiter offerPromise;
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, offerPromise.get());
  // Waits up to 10 seconds but gives up soon after a close(). The closed test comes before the
  // reply is looked at, so a closed session reports Cancelled and not a failed offer.
  const bool offered = offerPromise.wait(kPromiseTimeout, [this] { return owner.closed(); });
  if (owner.closed()) throw Cancelled();
  const GstStructure* reply = offered ? offerPromise.reply() : nullptr;
  GstWebRTCSessionDescription* offer = nullptr;
  // gst_structure_get returns a copy of the boxed description, which offerOwned frees; it does not
  // depend on the promise.
  if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (!offer) throw ServiceError(kDomain, kOfferFailed, "createOffer: " + (reply ? replyError(reply) : "no answer"));
  gst::DescriptionPtr offerOwned(offer);
  gst::StringPtr text(gst_sdp_message_as_text(offer->sdp));
  std::string sdp = text.get();
  {
    // H.264 goes out as Constrained Baseline (the encoder's profile) at the level its size needs.
    char id[8];
    // The prefix carries the profile and its constraint flags, the last two hex digits the level:
    // a level of 31 is 0x1f and gives "42e01f".
    std::snprintf(id, sizeof id, "42e0%02x", rtc_codecs::h264LevelFor(outputW, outputH, owner.fps_));
    sdp = sdp_rewrite::setH264ProfileLevelId(sdp, id);
  }
  sdp = opusStereo(preferCodec(sdp, owner.codecName_), false);
  if (owner.closed()) throw Cancelled();
  return sdp;
}

void RtcSession::Impl::setLocalOffer(const std::string& sdp) {
  GstSDPMessage* parsed = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &parsed) != GST_SDP_OK || !parsed)
    throw ServiceError(kDomain, kOfferFailed, "offer SDP cannot be parsed");
  // The description takes over the parsed message, so `parsed` must not be freed separately.
  gst::DescriptionPtr local(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, parsed));
  // Filled before the description is set, because from then on webrtcbin can gather candidates,
  // and these are matched to their mid through this list.
  mids = midsOf(sdp);
  PromiseWaiter setPromise;
  g_signal_emit_by_name(webrtc, "set-local-description", local.get(), setPromise.get());
  const bool set = setPromise.wait(kPromiseTimeout, [this] { return owner.closed(); });
  if (owner.closed()) throw Cancelled();
  const GstStructure* setReply = set ? setPromise.reply() : nullptr;
  // A successful answer may carry no structure at all, so a null reply counts as success here;
  // only a missing answer or an error text fails.
  if (!set || (setReply && !replyError(setReply).empty()))
    throw ServiceError(kDomain, kOfferFailed, "setLocalDescription: " + (set ? replyError(setReply) : "no answer"));
}

// Hands the offer to the device, starts the statistics and lets the held-back candidates follow.
void RtcSession::Impl::sendOffer(const std::string& sdp) {
  std::vector<std::pair<int32_t, std::string>> held;
  {
    // Held while the offer goes out and the statistics start, so close() runs either before both,
    // and Cancelled is thrown, or after both.
    std::lock_guard l(lifecycleLock);
    if (isClosed) throw Cancelled();
    gate.call(owner.onLocalSdp, sdp);
    Log::info("rtc offer sent (codec=" + owner.codecName_ + " max=" + std::to_string(owner.maxBitrateKbps_) +
              "kbps fps=" + std::to_string(owner.fps_) + ")");
    startStats();
    // Switching offerOut and taking the held candidates under one lock means none is lost between
    // the two. They are sent after the locks are released, and the offer is already out by then.
    // The lock order here is lifecycleLock, then candidateLock.
    std::lock_guard c(candidateLock);
    offerOut = true;
    held.swap(heldCandidates);
  }
  for (auto& [mline, cand] : held) emitCandidate(mline, cand);
}

void RtcSession::Impl::emitCandidate(int32_t mline, const std::string& candidate) {
  // An index outside the known sections yields an empty mid; the index itself is still passed on.
  const std::string mid = mline >= 0 && size_t(mline) < mids.size() ? mids[size_t(mline)] : "";
  gate.call(owner.onLocalCandidate, mid, mline, candidate);
}

void RtcSession::Impl::pushAccessUnit(RtcEncoderBridge::AccessUnit au) {
  if (isClosed_() || !videoSrc) return;
  // Runs on the encoder's thread only. Nothing goes out while the peer connection is down: it
  // would be lost (no keys for SRTP yet) or, once the keys are set but before the connection
  // counts as up, reach the device without the key frame it needs. The connection's handler asks
  // for a key frame when it comes up, and the stream starts from that one.
  if (!peerConnected.load()) {
    sendGate.heldBack();
    return;
  }
  // Nothing piles up in front of the sender: an access unit that finds another still waiting in
  // appsrc is dropped, and the stream goes on from a key frame.
  switch (sendGate.admit(au.keyframe, size_t(gst_app_src_get_current_level_buffers(GST_APP_SRC(videoSrc))))) {
    case SendGate::Verdict::send:
      break;
    case SendGate::Verdict::dropAndRequestKey:
      // Later delta frames build on the dropped one, so the encoder is asked for a fresh start.
      // The plain drop verdict below asks for nothing.
      if (auto e = currentEncoder()) e->requestKeyframe();
      resendDue = true;
      return;
    case SendGate::Verdict::drop:
      resendDue = true;
      return;
  }
  if (au.keyframe) {
    resendDue = false;
    std::weak_ptr<RtcSession> weak = self;
    // The numbers are copied into the task because `au` is gone when it runs, and the weak
    // reference keeps a queued task from prolonging the session's life.
    statsQueue->post([weak, bytes = au.data.size(), w = au.width, h = au.height, kbps = au.targetKbps] {
      if (auto s = weak.lock(); s && !s->impl_->isClosed_()) s->impl_->noteKeyFrame(bytes, w, h, kbps);
    });
  }
  // The pipeline runs on the monotonic system clock, the time base of MonoClock.
  const GstClockTime base = gst_element_get_base_time(pipeline.get());
  // A negative timestamp is raised to 0 first, as the unsigned cast would turn it into a huge one.
  const int64_t pts = timeline.ptsFor(uint64_t(std::max<int64_t>(0, au.ptsNs)), base);
  GstBuffer* buf = gst_buffer_new_memdup(au.data.data(), au.data.size());
  GST_BUFFER_PTS(buf) = GstClockTime(pts);
  GST_BUFFER_DTS(buf) = GstClockTime(pts);
  // Marks the frame as dependent on earlier ones; a key frame goes without the flag.
  if (!au.keyframe) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  if (owner.onFirstPacket) {
    std::lock_guard l(probeMutex);
    // Remembers the capture time under the buffer's timestamp, and only if someone listens for the
    // first packet. At 256 entries the oldest go, which bounds the list when packets never come
    // out.
    inFlight.emplace_back(pts, au.captureNs);
    if (inFlight.size() > 256) inFlight.pop_front();
  }
  {
    // The pacing counts a frame's spread from here.
    std::lock_guard l(handOverLock);
    // Subtracting the base time turns the clock reading into running time. The entry is made
    // before the push, so it is already there when the buffer reaches the elements behind appsrc.
    handOvers.push_back({pts, int64_t(MonoClock::nowNs()) - int64_t(base), au.captureNs});
    if (handOvers.size() > 16) handOvers.pop_front();
  }
  // appsrc takes ownership of the buffer whatever the result, so it must not be released here.
  if (gst_app_src_push_buffer(GST_APP_SRC(videoSrc), buf) != GST_FLOW_OK) return;
}

void RtcSession::Impl::pushAudio(const int16_t* samples, uint32_t frames) {
  GstElement* src = audioSrc;
  if (!src || !pipeline) return;
  const GstClockTime running = gst_element_get_current_running_time(pipeline.get());
  if (!GST_CLOCK_TIME_IS_VALID(running)) return;  // not playing yet: nothing to anchor to
  // The timeline decides from the frame count and the running time where this block belongs and
  // how much silence must come before it.
  const auto place = audioTimeline.place(frames, int64_t(running));
  auto push = [&](const int16_t* data, uint64_t count, int64_t pts) {
    const gsize bytes = gsize(count) * PushAudioDevice::kChannels * sizeof(int16_t);
    GstBuffer* buf = data ? gst_buffer_new_memdup(data, bytes) : gst_buffer_new_allocate(nullptr, bytes, nullptr);
    // Freshly allocated buffer memory is not cleared, and for signed 16-bit samples zero is
    // silence.
    if (!data) gst_buffer_memset(buf, 0, 0, bytes);
    GST_BUFFER_PTS(buf) = GstClockTime(pts);
    // The length follows from the frame count: 480 frames at 48000 Hz would be 10 ms. The scaling
    // helper avoids overflow in the multiplication.
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(count, GST_SECOND, PushAudioDevice::kSampleRate);
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  };
  if (place.silenceFrames > 0) {
    if (!audioGapLogged) {
      audioGapLogged = true;
      Log::info("rtc audio: " + std::to_string(place.silenceFrames) + " frames of silence fill a gap in the capture");
    }
    // Silence goes in ahead of the samples it precedes, keeping the buffers in time order.
    push(nullptr, place.silenceFrames, place.silencePts);
  }
  push(samples, frames, place.pts);
}

void RtcSession::setAnswer(const std::string& sdp) {
  Impl& d = *impl_;
  if (d.isClosed_() || !d.webrtc) return;
  const auto lines = sdp_rewrite::splitLines(sdp);
  auto m = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("m=video", 0) == 0; });
  if (m != lines.end()) {
    std::vector<std::string> pieces;
    size_t i = 0;
    // Splits the line at blanks. With "m=video 9 UDP/TLS/RTP/SAVPF 96 97" the fourth piece is
    // "96", the payload type the answer prefers. The last piece ends at the line's size, which
    // moves i past it and ends the loop.
    while (i <= m->size()) {
      size_t j = m->find(' ', i);
      if (j == std::string::npos) j = m->size();
      pieces.push_back(m->substr(i, j - i));
      i = j + 1;
    }
    const std::string pt = pieces.size() >= 4 ? pieces[3] : "";
    std::string collected;
    for (const std::string& l : lines) {
      // The blank after the payload type is part of the match, so 96 does not also pick up the
      // lines of 960.
      if (l.rfind("a=rtpmap:" + pt + " ", 0) == 0 || l.rfind("a=fmtp:" + pt + " ", 0) == 0)
        collected += (collected.empty() ? "" : " | ") + l;
    }
    Log::info("rtc answer m=video: " + *m + " / " + collected);
    const auto codec = rtc_codecs::answeredVideoCodec(sdp);
    const bool offered = codec && std::any_of(d.offeredCodecs.begin(), d.offeredCodecs.end(),
                                              [&](const rtc_codecs::Codec& c) { return c.name == *codec; });
    if (offered) {
      const int payload = std::atoi(pt.c_str());
      // 0 is not a valid extension id and so stands for an answer without the playout delay
      // extension.
      d.playoutDelayId = sdp_rewrite::oneByteExtmapId(sdp, "video", playout_delay::kUri).value_or(0);
      // The codec is chosen once per session; a further answer updates the extension id above but
      // does not choose again.
      std::call_once(d.videoChosen, [&] { d.chooseVideoCodec(*codec, payload); });
    } else {
      Log::warn("rtc: the answer takes none of the offered video codecs");
    }
  }
  const std::string rewritten = opusStereo(sdp, true);
  GstSDPMessage* parsed = nullptr;
  if (gst_sdp_message_new_from_text(rewritten.c_str(), &parsed) != GST_SDP_OK || !parsed) {
    Log::error("setRemoteDescription failed: answer SDP cannot be parsed");
    return;
  }
  gst::DescriptionPtr answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, parsed));
  // Nobody waits for this promise: the handler only logs the outcome, and it uses nothing of the
  // session, so it may run after the session is gone.
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer) {
        const GstStructure* reply =
            gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
        const std::string err = reply ? replyError(reply) : "";
        if (err.empty()) Log::info("rtc answer applied");
        else Log::error("setRemoteDescription failed: " + err);
      },
      nullptr, nullptr);
  g_signal_emit_by_name(d.webrtc, "set-remote-description", answer.get(), promise);
  // Drops only this function's reference; webrtcbin holds its own until it has answered.
  gst_promise_unref(promise);
}

void RtcSession::addRemoteCandidate(const std::string& mid, int32_t mlineIndex, const std::string& sdp) {
  Impl& d = *impl_;
  if (d.isClosed_() || !d.webrtc) return;
  // Accepts the candidate with or without the SDP line prefix "a=".
  std::string cand = sdp.rfind("a=", 0) == 0 ? sdp.substr(2) : sdp;
  if (cand.empty() || cand == "end-of-candidates") return;
  int32_t index = mlineIndex;
  // A given index wins over the mid. Without one, the mid's position in the offer is used: with
  // mids {"video0", "audio1"}, "audio1" gives 1.
  if (index < 0) {
    auto it = std::find(d.mids.begin(), d.mids.end(), mid);
    if (it == d.mids.end()) {
      Log::warn("addIceCandidate failed: unknown m-line " + mid);
      return;
    }
    index = int32_t(it - d.mids.begin());
  }
  g_signal_emit_by_name(d.webrtc, "add-ice-candidate", guint(index), cand.c_str());
}

void RtcSession::sendData(std::vector<uint8_t> bytes) {
  Impl& d = *impl_;
  if (d.isClosed_()) return;
  // Test and queue under the same lock as the flush on opening, so no message is left behind.
  std::lock_guard l(d.lock);
  // After the channel has closed messages are dropped; before it opens they are queued in order.
  // One that fails to send is logged and not tried again.
  if (d.channelClosed) return;
  if (d.channelOpen && d.dataChannel) {
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_data_full(d.dataChannel.get(), b, &err)) {
      Log::warn(std::string("rtc data channel send failed: ") + (err ? err->message : "?"));
      if (err) g_error_free(err);
    }
    g_bytes_unref(b);
  } else {
    d.pendingData.push_back(std::move(bytes));
  }
}

void RtcSession::Impl::flushPending(GstWebRTCDataChannel* channel) {
  std::lock_guard l(lock);
  if (isClosed_()) return;
  // Set while the lock is held for the whole flush, so a concurrent sendData() waits and its
  // message follows the queued ones.
  channelOpen = true;
  while (!pendingData.empty()) {
    auto& bytes = pendingData.front();
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_data_full(channel, b, &err)) {
      Log::warn(std::string("rtc data channel send failed: ") + (err ? err->message : "?"));
      if (err) g_error_free(err);
    }
    g_bytes_unref(b);
    pendingData.pop_front();
  }
}

// --- Statistics ---

void RtcSession::Impl::startStats() {
  statsCSV = std::make_unique<CSVWriter>(Log::directory() / ("rtc-stats-" + Log::fileStamp() + ".csv"),
                                         rtcStatsHeader());
  std::weak_ptr<RtcSession> weak = self;
  // The timer holds the session only weakly, so a pending tick does not keep it alive.
  statsTimer = statsQueue->postAfter(std::chrono::seconds(1), [weak] {
    if (auto s = weak.lock()) s->impl_->statsTick();
  });
}

void RtcSession::Impl::statsTick() {
  if (isClosed_() || !webrtc) return;
  // The next tick is planned from the start of this one, so the work counts towards the second:
  // after 300 ms of work the delay is 700 ms, and after more than a second it is zero.
  const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  RtcStatsInput in;
  PromiseWaiter promise;
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise.get());
  // Without a report in time the tick goes on, and the values that come from it stay at their
  // defaults. The reply lives in `promise`, which lasts until the end of this method.
  const GstStructure* report =
      promise.wait(std::chrono::seconds(2), [this] { return isClosed_(); }) ? promise.reply() : nullptr;
  if (report) readReport(report, in);
  const auto encoder = currentEncoder();
  // Must precede the next line: readReport() does not fill availableOutBps, so the estimate can
  // only come from this call.
  if (const auto congestion = currentCongestion()) congestion->tick(webrtc, videoSsrc, in);
  if (in.availableOutBps) adaptPicture(*in.availableOutBps / 1000, in);
  const auto c = encoder ? encoder->counters() : RtcEncoderBridge::Counters{};
  if (c.framesSkipped > skippedLogged) {
    // The counter is cumulative and only the growth is logged: 15 after 12 reports 3.
    Log::info("rtc frames skipped before the encoder (the sender was busy): " +
              std::to_string(c.framesSkipped - skippedLogged));
    skippedLogged = c.framesSkipped;
  }
  in.framesSent = framesSent.load();
  in.framesEncoded = c.framesEncoded;
  in.totalEncodeSec = c.totalEncodeSec;
  in.targetBitrateBps = double(c.targetKbps) * 1000;
  in.frameWidth = c.width;
  in.frameHeight = c.height;
  in.encoderName = c.backend;
  {
    std::lock_guard l(lock);
    // Read and reset under one lock, so each frame counts in one tick only.
    in.capturedFrames = capturedFrames;
    capturedFrames = 0;
  }
  {
    std::lock_guard l(wireLock);
    in.captureToWireMs.swap(captureToWireMs);
  }
  RtcStatsSample sample = stats.collect(in);
  if (stats.takeCodecFirstKnown()) Log::info("rtc negotiated codec: " + sample.codec);
  if (statsCSV) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    statsCSV->write(stats.row(now));
  }
  gate.call(owner.onStats, sample);
  // The session may have been closed meanwhile, even by the callback itself; no new timer is set
  // then.
  if (isClosed_()) return;
  std::weak_ptr<RtcSession> weak = self;
  const auto delay = std::max(std::chrono::steady_clock::duration::zero(), next - std::chrono::steady_clock::now());
  statsTimer = statsQueue->postAfter(delay, [weak] {
    if (auto s = weak.lock()) s->impl_->statsTick();
  });
}

// The video's outbound and remote-inbound entries of webrtcbin's statistics report.
void RtcSession::Impl::readReport(const GstStructure* report, RtcStatsInput& in) {
  std::string codecId;
  const int n = gst_structure_n_fields(report);
  for (int i = 0; i < n; ++i) {
    const gchar* name = gst_structure_nth_field_name(report, i);
    const GValue* v = gst_structure_get_value(report, name);
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* st = gst_value_get_structure(v);
    GstWebRTCStatsType type;
    if (!gst_structure_get(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    guint ssrc = 0;
    gst_structure_get_uint(st, "ssrc", &ssrc);
    // The SSRC test keeps the audio stream's figures out of the video statistics. An entry without
    // the field keeps 0.
    if (type == GST_WEBRTC_STATS_OUTBOUND_RTP && ssrc == videoSsrc) {
      guint64 bytes = 0;
      if (gst_structure_get_uint64(st, "bytes-sent", &bytes)) in.bytesSent = bytes;
      guint64 packets = 0;
      if (gst_structure_get_uint64(st, "packets-sent", &packets)) in.packetsSent = packets;
      if (const gchar* c = gst_structure_get_string(st, "codec-id")) codecId = c;
    } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP && ssrc == videoSsrc) {
      double rtt = 0;
      if (gst_structure_get_double(st, "round-trip-time", &rtt) && std::isfinite(rtt)) in.roundTripSec = rtt;
    }
  }
  // webrtcbin's codec entries do not reliably belong to the stream that names them; the
  // video codec is the one our encoder produces once the outbound entry exists.
  const std::string inUse = codecInUse();
  if (!codecId.empty() && !inUse.empty()) in.codecMime = "video/" + inUse;
}

// --- Close ---

void RtcSession::close() {
  Impl& d = *impl_;
  bool wasStarting;
  {
    std::lock_guard l(d.lifecycleLock);
    // A second caller returns immediately and does not wait for the first one to finish.
    if (d.isClosed) return;
    d.isClosed = true;
    d.closedFlag = true;
    wasStarting = d.captureStarting;
  }
  // From inside a callback (on one of the pipeline's own threads) the pipeline cannot be
  // stopped in place: that would wait for the very thread doing it.
  const bool fromCallback = d.gate.insideCall();
  d.gate.detach();
  if (d.statsTimer) d.statsTimer->cancel();
  // The queues finish what runs now and drop the rest.
  if (!d.statsQueue->isCurrent()) d.statsQueue->shutdown();
  if (!d.stillQueue->isCurrent()) d.stillQueue->shutdown();
  if (!d.reconfigQueue->isCurrent()) d.reconfigQueue->shutdown();
  // Comes after the statistics queue has stopped, so no tick on another thread is still writing a
  // row.
  if (d.statsCSV) d.statsCSV->close();
  if (!wasStarting) d.capture.stop();
  if (d.dataChannel) {
    // Each handler holds its own reference to this session: disconnect them one by one.
    for (gulong handler : d.dataChannelHandlers) g_signal_handler_disconnect(d.dataChannel.get(), handler);
    d.dataChannelHandlers.clear();
    gst_webrtc_data_channel_close(d.dataChannel.get());
  }
  d.audioDevice.terminate();
  if (d.pipeline && fromCallback) {
    // The extra reference keeps the pipeline alive for the helper thread even if the session is
    // destroyed meanwhile.
    GstElement* p = GST_ELEMENT(gst_object_ref(d.pipeline.get()));
    std::thread([p] {
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(p);
    }).detach();
  } else if (d.pipeline) {
    gst_element_set_state(d.pipeline.get(), GST_STATE_NULL);
  }
  {
    std::lock_guard l(d.lock);
    // Messages that never got out are discarded with the session.
    d.pendingData.clear();
    d.channelOpen = false;
  }
  if (auto congestion = d.currentCongestion()) congestion->detach();
  if (auto encoder = d.currentEncoder()) encoder->release();
  Log::info("rtc session closed");
}

}  // namespace tavrin
