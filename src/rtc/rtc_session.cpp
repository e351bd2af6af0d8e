#include "rtc/rtc_session.h"

#include <gst/app/gstappsrc.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <cstring>
#include <random>

#include "hostcore/log.h"
#include "hostcore/mono_clock.h"
#include "hostcore/peer_address.h"
#include "rtc/playout_delay_extension.h"
#include "rtc/rtc_session_impl.h"
#include "rtc/sdp_rewrite.h"

namespace tavrin {

namespace gst {

std::string logBridgeLine(std::string_view message) {
  const auto first = message.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "webrtc: ";
  const auto last = message.find_last_not_of(" \t\r\n");
  return "webrtc: " + std::string(message.substr(first, last - first + 1));
}

bool isWebRtcCategory(std::string_view name) {
  for (std::string_view prefix : {"webrtc", "nice", "dtls", "sctp"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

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
      if (level > GST_LEVEL_WARNING || !category || !isWebRtcCategory(gst_debug_category_get_name(category))) return;
      const gchar* text = gst_debug_message_get(message);
      if (text) Log::info(logBridgeLine(text));
    };
    gst_debug_add_log_function(bridge, nullptr, nullptr);
  });
}

}  // namespace gst

namespace {

constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;
constexpr uint64_t kOpusPacketSamples = 960;  // 20 ms at 48 kHz
constexpr auto kPromiseTimeout = std::chrono::seconds(10);
// What the video's playout-delay extension asks of a receiver that reads it: no delay at all.
constexpr int kPlayoutDelayMinMs = 0;
constexpr int kPlayoutDelayMaxMs = 0;

// A promise that can be waited for with a deadline: webrtcbin answers promises on its own
// thread, and a pipeline going down may never answer.
class PromiseWaiter {
 public:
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
      if (std::chrono::steady_clock::now() >= deadline || (abandon && abandon())) return false;
      state_->cv.wait_for(l, std::chrono::milliseconds(100));
    }
    return gst_promise_wait(promise_.get()) == GST_PROMISE_RESULT_REPLIED;
  }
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
  std::vector<std::string> mids;
  for (const std::string& l : sdp_rewrite::splitLines(sdp)) {
    if (l.rfind("m=", 0) == 0) mids.emplace_back();
    else if (l.rfind("a=mid:", 0) == 0 && !mids.empty()) mids.back() = l.substr(6);
  }
  return mids;
}

const char* iceStateName(int value) {
  static const char* names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
  return value >= 0 && value < 7 ? names[value] : "unknown";
}

using namespace weak_session;

// Once per process, before the first stream: buffers of 128 KiB and more (pictures, encoder
// buffers) go straight back to the system when freed. glibc otherwise raises that threshold to
// the largest buffer freed so far, after which pictures come from the malloc arenas of the
// stream's many short-lived threads, and each arena keeps what it once held: a host grew by
// 35-55 MB over its first tens of streams and kept it. Measured: the same CPU per stream.
void returnLargeBuffersToTheSystem() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

std::atomic<int> pipelinesAlive{0};

// Counts `pipeline` among the live ones until GStreamer finalizes it.
void countPipeline(GstElement* pipeline) {
  static GQuark key = g_quark_from_static_string("tavrin-counted");
  pipelinesAlive.fetch_add(1);
  g_object_set_qdata_full(G_OBJECT(pipeline), key, GINT_TO_POINTER(1), [](gpointer) { pipelinesAlive.fetch_sub(1); });
}

}  // namespace

int RtcSession::livePipelines() { return pipelinesAlive.load(); }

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
  if (it != running_.end() && --it->second == 0) running_.erase(it);
  idle_.notify_all();
}

std::string reconfigKey(int w, int h, RectD r) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%dx%d %.17g %.17g %.17g %.17g", w, h, r.x, r.y, r.width, r.height);
  return buf;
}

// --- RtcSession ---

std::shared_ptr<RtcSession> RtcSession::create(std::string codec, int maxBitrateKbps, int fps) {
  std::shared_ptr<RtcSession> s(new RtcSession(std::move(codec), maxBitrateKbps, fps));
  s->impl_->self = s;
  return s;
}

RtcSession::RtcSession(std::string codec, int maxBitrateKbps, int fps)
    : codecName_(std::move(codec)), maxBitrateKbps_(maxBitrateKbps), fps_(std::clamp(fps, 1, 120)),
      impl_(std::make_unique<Impl>(*this)) {
  returnLargeBuffersToTheSystem();
  gst::ensureInit();
  impl_->stillQueue = std::make_unique<SerialQueue>("korvel.rtc.still");
  impl_->reconfigQueue = std::make_unique<SerialQueue>("korvel.rtc.reconfig");
  impl_->statsQueue = std::make_unique<SerialQueue>("korvel.rtcstats");
}

RtcSession::~RtcSession() {
  close();
  // The last reference may go on one of webrtcbin's own threads (a signal handler held it);
  // the pipeline is released on a thread of its own so it never waits for itself.
  if (impl_->pipeline || impl_->dataChannel) {
    std::thread([p = std::move(impl_->pipeline), c = std::move(impl_->dataChannel)]() mutable {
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

void RtcSession::start(uint32_t displayID, int viewportW, int viewportH, std::function<bool()> canRetryCapture,
                       std::function<void()> onVideoOnly) {
  Impl& d = *impl_;
  {
    std::lock_guard l(d.lifecycleLock);
    if (d.isClosed) throw Cancelled();
    if (d.pipeline) throw std::logic_error("RtcSession::start called twice");
    d.prepare();
    d.captureStarting = true;
  }
  try {
    d.startCapture(displayID, viewportW, viewportH, canRetryCapture, onVideoOnly);
  } catch (...) {
    std::lock_guard l(d.lifecycleLock);
    d.captureStarting = false;
    throw;
  }
  bool closedNow;
  {
    std::lock_guard l(d.lifecycleLock);
    d.captureStarting = false;
    closedNow = d.isClosed;
  }
  if (closedNow) {
    d.capture.stop();
    throw Cancelled();
  }
  const uint32_t display = d.capture.displayID();
  const int ow = d.capture.outputWidth(), oh = d.capture.outputHeight();
  const RectD region = d.capture.region();
  d.gate.call(onCaptureConfigured, display, ow, oh);
  d.gate.call(onRegionConfigured, region, ow, oh);
  {
    std::lock_guard l(d.configLock);
    d.started = true;
    if (d.wantW == 0) {
      d.wantW = viewportW;
      d.wantH = viewportH;
    }
    d.appliedKey = reconfigKey(viewportW, viewportH, capture_sizing::kWholeRegion);
    d.appliedFps = fps_;
  }
  d.scheduleReconfigure();
  if (closed()) throw Cancelled();

  PromiseWaiter offerPromise;
  g_signal_emit_by_name(d.webrtc, "create-offer", nullptr, offerPromise.get());
  const auto isClosed = [this] { return closed(); };
  const bool offered = offerPromise.wait(kPromiseTimeout, isClosed);
  if (closed()) throw Cancelled();
  const GstStructure* reply = offered ? offerPromise.reply() : nullptr;
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (!offer) throw ServiceError(kDomain, kOfferFailed, "createOffer: " + (reply ? replyError(reply) : "no answer"));
  gst::DescriptionPtr offerOwned(offer);
  gst::StringPtr text(gst_sdp_message_as_text(offer->sdp));
  std::string sdp = text.get();
  {
    // H.264 goes out as Constrained Baseline (the encoder's profile) at the level its size needs.
    char id[8];
    std::snprintf(id, sizeof id, "42e0%02x", rtc_codecs::h264LevelFor(ow, oh, fps_));
    sdp = sdp_rewrite::setH264ProfileLevelId(sdp, id);
  }
  sdp = opusStereo(preferCodec(sdp, codecName_), false);
  if (closed()) throw Cancelled();

  GstSDPMessage* parsed = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &parsed) != GST_SDP_OK || !parsed)
    throw ServiceError(kDomain, kOfferFailed, "offer SDP cannot be parsed");
  gst::DescriptionPtr local(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, parsed));
  d.mids = midsOf(sdp);
  PromiseWaiter setPromise;
  g_signal_emit_by_name(d.webrtc, "set-local-description", local.get(), setPromise.get());
  const bool set = setPromise.wait(kPromiseTimeout, isClosed);
  if (closed()) throw Cancelled();
  const GstStructure* setReply = set ? setPromise.reply() : nullptr;
  if (!set || (setReply && !replyError(setReply).empty()))
    throw ServiceError(kDomain, kOfferFailed, "setLocalDescription: " + (set ? replyError(setReply) : "no answer"));

  std::vector<std::pair<int32_t, std::string>> held;
  {
    std::lock_guard l(d.lifecycleLock);
    if (d.isClosed) throw Cancelled();
    d.gate.call(onLocalSdp, sdp);
    Log::info("rtc offer sent (codec=" + codecName_ + " max=" + std::to_string(maxBitrateKbps_) +
              "kbps fps=" + std::to_string(fps_) + ")");
    d.startStats();
    std::lock_guard c(d.candidateLock);
    d.offerOut = true;
    held.swap(d.heldCandidates);
  }
  for (auto& [mline, cand] : held) d.emitCandidate(mline, cand);
}

void RtcSession::Impl::emitCandidate(int32_t mline, const std::string& candidate) {
  const std::string mid = mline >= 0 && size_t(mline) < mids.size() ? mids[size_t(mline)] : "";
  gate.call(owner.onLocalCandidate, mid, mline, candidate);
}

void RtcSession::Impl::prepare() {
  const auto capabilities = rtc_codecs::senderCapabilities();
  Log::info("rtc codecs available: " + rtc_codecs::names(capabilities));
  if (auto preferred = rtc_codecs::preferences(capabilities, owner.codecName_)) {
    offeredCodecs = std::move(*preferred);
  } else {
    Log::warn("rtc: codec " + owner.codecName_ + " is not available; using defaults");
    offeredCodecs = capabilities;
  }
  if (offeredCodecs.empty()) throw ServiceError(kDomain, kTransceiverFailed, "transceiver の作成に失敗");

  pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("rtc"))));
  if (pipeline) countPipeline(pipeline.get());
  webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  videoSrc = gst_element_factory_make("appsrc", "video");
  GstElement* vcaps = gst_element_factory_make("capsfilter", "videortpcaps");
  GstElement* vsync = gst_element_factory_make("clocksync", "videosync");
  if (!pipeline || !webrtc || !videoSrc || !vcaps || !vsync) {
    for (GstElement* e : {webrtc, videoSrc, vcaps, vsync})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    webrtc = videoSrc = nullptr;
    pipeline.reset();
    throw ServiceError(kDomain, kPeerConnectionFailed, "peerConnection の作成に失敗");
  }
  gst_bin_add_many(GST_BIN(pipeline.get()), webrtc, videoSrc, vcaps, vsync, nullptr);
  videoCaps = vcaps;
  videoSync = vsync;
  streamFps = owner.fps_;
  // Buffer times are MonoClock times minus the base time, so the pipeline runs on CLOCK_MONOTONIC.
  gst::Ptr<GstClock> clock(GST_CLOCK(gst_object_ref_sink(
      g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr))));
  gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock.get());
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  // ICE: host candidates only, UDP only; loopback added by hand when the device came that way
  // (libnice leaves loopback out, and once addresses are given it uses exactly those).
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // Keepalives as connectivity checks, so a peer that vanishes turns the connection "failed"
    // (libnice otherwise keeps a silent pair "completed" for ever).
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
    if (owner.offerLoopback) {
      std::vector<std::string> addresses{"127.0.0.1"};
      for (const auto& [name, addr] : localIPv4Addresses()) addresses.push_back(addr);
      for (const std::string& a : addresses) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
        if (!ok) Log::warn("rtc: local address " + a + " not added");
      }
    }
    gst_object_unref(ice);
  }

  // Video: our encoder's access units through appsrc and the payloader of the codec the answer
  // picks (chooseVideoCodec). Until then webrtcbin sees the RTP caps of every offered codec, one
  // payload type each from 96 on, and offers them in that order.
  std::random_device rd;
  videoSsrc = std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFF0u)(rd);
  g_object_set(videoSrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "max-bytes",
               guint64(64 * 1024 * 1024), "min-latency", gint64(0), nullptr);
  gst::CapsPtr rtpCaps(gst_caps_new_empty());
  gst::CapsPtr prefs(gst_caps_new_empty());
  for (size_t i = 0; i < offeredCodecs.size(); ++i) {
    const rtc_codecs::Codec& c = offeredCodecs[i];
    GstStructure* st = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                         G_TYPE_STRING, c.name.c_str(), "payload", G_TYPE_INT, kVideoPayload + int(i),
                                         "clock-rate", G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT, videoSsrc, nullptr);
    GstStructure* pref = gst_structure_copy(st);
    for (const auto& [key, value] : c.params) gst_structure_set(pref, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    gst_caps_append_structure(rtpCaps.get(), st);
    gst_caps_append_structure(prefs.get(), pref);
  }
  RtcCongestion::requestTransportFeedback(rtpCaps.get());
  RtcCongestion::requestTransportFeedback(prefs.get());
  playout_delay::addToCaps(rtpCaps.get(), playout_delay::kOfferedId);
  playout_delay::addToCaps(prefs.get(), playout_delay::kOfferedId);
  g_object_set(vcaps, "caps", rtpCaps.get(), nullptr);
  // The caps filter hands on a payloader's packet lists one packet at a time, and the clock sync
  // after it holds each packet until its paced send time (the video branch only: audio is not
  // delayed).
  GstPad* vsink = gst_element_request_pad_simple(webrtc, "sink_%u");
  gst::Ptr<GstPad> vsyncSrc(gst_element_get_static_pad(vsync, "src"));
  if (!vsink || !gst_element_link(vcaps, vsync) || gst_pad_link(vsyncSrc.get(), vsink) != GST_PAD_LINK_OK) {
    if (vsink) gst_object_unref(vsink);
    throw ServiceError(kDomain, kTransceiverFailed, "transceiver の作成に失敗");
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(vsink, "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", prefs.get(),
                 nullptr);
    gst_object_unref(trans);
  }
  gst_object_unref(vsink);

  // Audio: captured system audio as Opus.
  if (owner.audioEnabled) {
    audioSrc = gst_element_factory_make("appsrc", "audio");
    GstElement* enc = gst_element_factory_make("opusenc", "opus");
    GstElement* apay = gst_element_factory_make("rtpopuspay", "audiopay");
    GstElement* acaps = gst_element_factory_make("capsfilter", "audiortpcaps");
    bool ok = audioSrc && enc && apay && acaps;
    GstPad* asink = nullptr;
    if (ok) {
      gst_bin_add_many(GST_BIN(pipeline.get()), audioSrc, enc, apay, acaps, nullptr);
      gst::CapsPtr pcmCaps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                               "interleaved", "rate", G_TYPE_INT, PushAudioDevice::kSampleRate,
                                               "channels", G_TYPE_INT, PushAudioDevice::kChannels, nullptr));
      // Buffer times come from the sample count (audioTimeline), never from the push time.
      g_object_set(audioSrc, "caps", pcmCaps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
                   nullptr);
      // Every packet is 20 ms (960 samples) on the wire, and is stamped by its number: the
      // encoder itself stamps its first packet 312 samples (its look-ahead) short, a step a
      // libwebrtc receiver answers by discarding the packet after it.
      g_object_set(enc, "frame-size", 20, "perfect-timestamp", TRUE, nullptr);
      gst::Ptr<GstPad> encSrc(gst_element_get_static_pad(enc, "src"));
      gst_pad_add_probe(
          encSrc.get(), GST_PAD_PROBE_TYPE_BUFFER,
          [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            // The pipeline may still wind down on a thread of its own after the stream is gone.
            auto s = lockWeak(data);
            GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
            if (!s || !buf || !GST_BUFFER_PTS_IS_VALID(buf)) return GST_PAD_PROBE_OK;
            Impl* d = s->impl_.get();
            buf = gst_buffer_make_writable(buf);
            GST_PAD_PROBE_INFO_DATA(info) = buf;
            if (d->opusPackets == 0) d->opusFirstPts = GST_BUFFER_PTS(buf);
            const uint64_t first = d->opusPackets * kOpusPacketSamples;
            GST_BUFFER_PTS(buf) = d->opusFirstPts + gst_util_uint64_scale(first, GST_SECOND, PushAudioDevice::kSampleRate);
            GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(kOpusPacketSamples, GST_SECOND, PushAudioDevice::kSampleRate);
            d->opusPackets += 1;
            return GST_PAD_PROBE_OK;
          },
          weakData(self), freeWeakData);
      const uint32_t audioSsrc = std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFF0u)(rd);
      g_object_set(apay, "pt", kAudioPayload, "ssrc", audioSsrc, nullptr);
      gst::CapsPtr opusCaps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                                G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, kAudioPayload,
                                                "clock-rate", G_TYPE_INT, 48000, "ssrc", G_TYPE_UINT, audioSsrc,
                                                nullptr));
      // The offer's Opus line: two channels, with a format line the stereo rewrite extends.
      gst_caps_set_simple(opusCaps.get(), "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10",
                          "useinbandfec", G_TYPE_STRING, "1", nullptr);
      g_object_set(acaps, "caps", opusCaps.get(), nullptr);
      ok = gst_element_link_many(audioSrc, enc, apay, acaps, nullptr);
      asink = ok ? gst_element_request_pad_simple(webrtc, "sink_%u") : nullptr;
      gst::Ptr<GstPad> acapsSrc(gst_element_get_static_pad(acaps, "src"));
      ok = asink && gst_pad_link(acapsSrc.get(), asink) == GST_PAD_LINK_OK;
      if (ok) {
        GstWebRTCRTPTransceiver* at = nullptr;
        g_object_get(asink, "transceiver", &at, nullptr);
        if (at) {
          g_object_set(at, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                       opusCaps.get(), nullptr);
          gst_object_unref(at);
        }
      }
    } else {
      for (GstElement* e : {audioSrc, enc, apay, acaps})
        if (e) gst_object_unref(gst_object_ref_sink(e));
      audioSrc = nullptr;
    }
    if (asink) gst_object_unref(asink);
    if (!ok) {
      Log::warn("rtc: audio transceiver failed");
      audioSrc = nullptr;
    } else {
      audioDevice.initialize([this](const int16_t* samples, uint32_t frames) { pushAudio(samples, frames); });
    }
    capture.capturesAudio = true;
    audioFeed = std::make_unique<AudioFeed>(audioDevice);
    std::weak_ptr<RtcSession> weak = self;
    capture.onAudio = [weak](const CaptureService::AudioBuffer& block) {
      if (auto s = weak.lock()) {
        if (!s->impl_->isClosed_()) s->impl_->audioFeed->feed(block);
      }
    };
  }

  // Access units dropped while the sender was busy (or not yet sending) leave the stream
  // waiting for a key frame: once appsrc has drained, the newest picture goes out again as one,
  // also when the screen has gone still meanwhile.
  g_signal_connect_data(
      videoSrc, "need-data", G_CALLBACK(+[](GstElement*, guint, gpointer data) {
        auto s = lockWeak(data);
        if (!s || !s->impl_->resendDue.exchange(false)) return;
        Impl& d = *s->impl_;
        YuvFramePtr buffer;
        {
          std::lock_guard l(d.lock);
          buffer = d.lastPixelBuffer;
        }
        if (buffer) d.deliver(buffer, MonoClock::nowNs());
      }),
      weakData(self), freeWeak, GConnectFlags(0));
  // Signals, connected before READY.
  g_signal_connect_data(
      webrtc, "on-ice-candidate",
      G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto s = lockWeak(data);
        if (!s || !candidate || !*candidate) return;
        Impl& d = *s->impl_;
        {
          std::lock_guard l(d.candidateLock);
          if (!d.offerOut) {
            d.heldCandidates.emplace_back(int32_t(mline), candidate);
            return;
          }
        }
        d.emitCandidate(int32_t(mline), candidate);
      }),
      weakData(self), freeWeak, GConnectFlags(0));
  g_signal_connect_data(
      webrtc, "notify::ice-connection-state",
      G_CALLBACK(+[](GstElement* el, GParamSpec*, gpointer data) {
        auto s = lockWeak(data);
        if (!s) return;
        GstWebRTCICEConnectionState state;
        g_object_get(el, "ice-connection-state", &state, nullptr);
        Log::info("rtc ice connection state: " + std::to_string(int(state)));
        s->impl_->gate.call(s->onConnectionState, std::string(iceStateName(int(state))));
      }),
      weakData(self), freeWeak, GConnectFlags(0));

  g_signal_connect_data(
      webrtc, "notify::connection-state",
      G_CALLBACK(+[](GstElement* el, GParamSpec*, gpointer data) {
        auto s = lockWeak(data);
        if (!s) return;
        GstWebRTCPeerConnectionState state;
        g_object_get(el, "connection-state", &state, nullptr);
        const bool connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
        if (s->impl_->peerConnected.exchange(connected) || !connected) return;
        // Whatever was sent before the connection (DTLS included) was up never arrived: once it
        // is up, the picture on the screen starts again with a key frame.
        std::weak_ptr<RtcSession> weak = s;
        s->impl_->stillQueue->post([weak] {
          auto session = weak.lock();
          if (!session || session->impl_->isClosed_()) return;
          if (auto encoder = session->impl_->currentEncoder()) encoder->requestKeyframe();
          session->impl_->sendLastFrame();
        });
      }),
      weakData(self), freeWeak, GConnectFlags(0));

  // Errors of the pipeline (webrtcbin posts one when the peer goes away) end the stream only.
  gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline.get()));
  gst_bus_set_sync_handler(
      bus.get(),
      [](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
          GError* err = nullptr;
          gchar* dbg = nullptr;
          const bool isError = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
          if (isError) gst_message_parse_error(msg, &err, &dbg);
          else gst_message_parse_warning(msg, &err, &dbg);
          const std::string text = err ? err->message : "?";
          if (err) g_error_free(err);
          g_free(dbg);
          if (isError) {
            Log::warn("rtc pipeline error: " + text);
            if (auto s = lockWeak(data)) {
              if (!s->impl_->streamEnded.exchange(true)) s->impl_->gate.call(s->onStreamEnded, text);
            }
          } else {
            Log::info("rtc pipeline warning: " + text);
          }
        }
        // A dropped message is the handler's to release; each one holds its source element,
        // and state changes alone would keep every element of the stream (sockets, threads
        // and all) alive for good.
        gst_message_unref(msg);
        return GST_BUS_DROP;
      },
      weakData(self), [](gpointer data) { delete static_cast<WeakSession*>(data); });

  if (gst_element_set_state(pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    throw ServiceError(kDomain, kPeerConnectionFailed, "peerConnection の作成に失敗");

  // The data channel "control", ordered, created at READY.
  gst::StructurePtr opts(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", "control", opts.get(), &channel);
  if (channel) {
    dataChannel.reset(channel);
    const gulong stateHandler = g_signal_connect_data(
        channel, "notify::ready-state",
        G_CALLBACK(+[](GstWebRTCDataChannel* ch, GParamSpec*, gpointer data) {
          GstWebRTCDataChannelState state;
          g_object_get(ch, "ready-state", &state, nullptr);
          // Numbered as the device's WebRTC stack numbers them: connecting 0, open 1, ...
          Log::info("rtc data channel state: " + std::to_string(int(state) - 1));
          auto s = lockWeak(data);
          if (!s) return;
          if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
            s->impl_->flushPending(ch);
          } else if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
            // Nothing would ever send what queues up now; keep no unbounded backlog.
            std::lock_guard l(s->impl_->lock);
            s->impl_->channelOpen = false;
            s->impl_->channelClosed = true;
            s->impl_->pendingData.clear();
          }
        }),
        weakData(self), freeWeak, GConnectFlags(0));
    auto onBytes = +[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
      auto s = lockWeak(data);
      if (!s || !bytes) return;
      gsize size = 0;
      const auto* p = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
      std::vector<uint8_t> v(p, p + size);
      s->impl_->gate.call(s->onDataMessage, v);
    };
    auto onString = +[](GstWebRTCDataChannel*, gchar* str, gpointer data) {
      auto s = lockWeak(data);
      if (!s || !str) return;
      std::vector<uint8_t> v(str, str + std::strlen(str));
      s->impl_->gate.call(s->onDataMessage, v);
    };
    dataChannelHandlers = {
        stateHandler,
        g_signal_connect_data(channel, "on-message-data", G_CALLBACK(onBytes), weakData(self), freeWeak,
                              GConnectFlags(0)),
        g_signal_connect_data(channel, "on-message-string", G_CALLBACK(onString), weakData(self), freeWeak,
                              GConnectFlags(0))};
  } else {
    Log::warn("rtc: data channel could not be created");
  }

  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    throw ServiceError(kDomain, kPeerConnectionFailed, "peerConnection の作成に失敗");
  if (audioSrc) audioDevice.startRecording();

  // Capture callbacks hold the session weakly.
  std::weak_ptr<RtcSession> weak = self;
  capture.onFrame = [weak](const CaptureService::Frame& f) {
    if (auto s = weak.lock()) s->impl_->onFrame(f);
  };
  capture.onStopped = [weak](const ServiceError& e) {
    Log::warn(std::string("rtc capture stopped: ") + e.what());
    if (auto s = weak.lock()) s->impl_->gate.call(s->onCaptureStopped, std::optional<ServiceError>(e));
  };
}

void RtcSession::Impl::chooseVideoCodec(const std::string& codec, int pt) {
  const bool hevc = codec == "H265";
  GstElement* pay = gst_element_factory_make(hevc ? "rtph265pay" : "rtph264pay", "videopay");
  if (!pay) {
    Log::error("rtc: no payloader for " + codec);
    return;
  }
  gst::CapsPtr srcCaps(gst_caps_new_simple(hevc ? "video/x-h265" : "video/x-h264", "stream-format", G_TYPE_STRING,
                                           "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr));
  g_object_set(videoSrc, "caps", srcCaps.get(), nullptr);
  g_object_set(pay, "config-interval", -1, "pt", pt, "ssrc", videoSsrc, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(pay), "aggregate-mode"))
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  gst::CapsPtr rtpCaps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                           G_TYPE_STRING, codec.c_str(), "payload", G_TYPE_INT, pt, "clock-rate",
                                           G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT, videoSsrc, nullptr));
  RtcCongestion::requestTransportFeedback(rtpCaps.get());
  if (playoutDelayId > 0) {
    // A libwebrtc receiver shows each frame as soon as it is decoded instead of holding it back
    // for the jitter it estimates from a stream that sends only on change.
    playout_delay::addToCaps(rtpCaps.get(), playoutDelayId);
    playout_delay::addTo(pay, playoutDelayId, kPlayoutDelayMinMs, kPlayoutDelayMaxMs);
  }
  g_object_set(videoCaps, "caps", rtpCaps.get(), nullptr);
  gst_bin_add(GST_BIN(pipeline.get()), pay);
  if (!gst_element_link_many(videoSrc, pay, videoCaps, nullptr)) {
    Log::error("rtc: the " + codec + " payloader cannot be linked");
    return;
  }

  // Key frames on the receiver's request: rtpsession turns PLI / FIR into an upstream
  // force-key-unit event, which passes the payloader on its way to appsrc.
  gst::Ptr<GstPad> paySink(gst_element_get_static_pad(pay, "sink"));
  gst_pad_add_probe(
      paySink.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        const GstStructure* st = ev ? gst_event_get_structure(ev) : nullptr;
        if (st && gst_structure_has_name(st, "GstForceKeyUnit")) {
          auto s = lockWeak(data);
          if (s && s->impl_->peerKeyRequests.admit(MonoClock::nowNs())) {
            Log::info("rtc key frame requested by the receiver");
            if (auto encoder = s->impl_->currentEncoder()) encoder->requestKeyframe();
          }
        }
        return GST_PAD_PROBE_OK;
      },
      weakData(self), [](gpointer data) { delete static_cast<WeakSession*>(data); });

  if (owner.onFirstPacket) {
    gst::Ptr<GstPad> paySrc(gst_element_get_static_pad(pay, "src"));
    gst_pad_add_probe(
        paySrc.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          const uint64_t now = MonoClock::nowNs();
          GstBuffer* buf = nullptr;
          if (info->type & GST_PAD_PROBE_TYPE_BUFFER) buf = GST_PAD_PROBE_INFO_BUFFER(info);
          else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) buf = gst_buffer_list_get(list, 0);
          auto s = lockWeak(data);
          if (!s || !buf || !GST_BUFFER_PTS_IS_VALID(buf)) return GST_PAD_PROBE_OK;
          Impl& d = *s->impl_;
          const int64_t pts = int64_t(GST_BUFFER_PTS(buf));
          std::optional<uint64_t> capture;
          {
            std::lock_guard l(d.probeMutex);
            while (!d.inFlight.empty() && d.inFlight.front().first <= pts) {
              if (d.inFlight.front().first == pts) capture = d.inFlight.front().second;
              d.inFlight.pop_front();
            }
          }
          if (capture) d.gate.call(s->onFirstPacket, *capture, now);
          return GST_PAD_PROBE_OK;
        },
        weakData(self), [](gpointer data) { delete static_cast<WeakSession*>(data); });
  }

  paceVideo(pay);
  countSentFrames(videoSync);
  gst_element_sync_state_with_parent(pay);
  auto bridge = std::make_shared<RtcEncoderBridge>(codec, owner.fps_, owner.maxBitrateKbps_,
                                                   [this](RtcEncoderBridge::AccessUnit au) { pushAccessUnit(std::move(au)); });
  // The encoder's rate follows the receiver's feedback from here on.
  std::shared_ptr<RtcCongestion> rate;
  if (owner.congestionControl)
    rate = std::make_shared<RtcCongestion>(
        RtcEncoderBridge::effectiveKbps(codec, owner.maxBitrateKbps_), RtcEncoderBridge::isHevc(codec),
        [weak = self](int kbps) {
          if (auto s = weak.lock())
            if (auto e = s->impl_->currentEncoder()) e->setTargetKbps(kbps);
        });
  {
    std::lock_guard l(encoderLock);
    encoder = std::move(bridge);
    congestion = std::move(rate);
    videoCodec = codec;
  }
  Log::info("rtc video codec: " + codec + " (payload type " + std::to_string(pt) + ")");
  // The screen may be still: the last captured frame starts the stream, refined like any other.
  sendLastFrame();
}

namespace {

// The RTP marker bit ends a video frame (H.264 and H.265 payloads alike).
bool endsFrame(GstBuffer* packet) {
  uint8_t header[2];
  return packet && gst_buffer_extract(packet, 0, header, sizeof header) == sizeof header && (header[1] & 0x80) != 0;
}

}  // namespace

void RtcSession::Impl::countSentFrames(GstElement* element) {
  gst::Ptr<GstPad> src(gst_element_get_static_pad(element, "src"));
  gst_pad_add_probe(
      src.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto s = lockWeak(data);
        if (!s || !s->impl_->peerConnected.load()) return GST_PAD_PROBE_OK;
        uint64_t frames = 0;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
          frames = endsFrame(GST_PAD_PROBE_INFO_BUFFER(info)) ? 1 : 0;
        } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
          for (guint i = 0; i < gst_buffer_list_length(list); ++i) frames += endsFrame(gst_buffer_list_get(list, i));
        }
        s->impl_->framesSent.fetch_add(frames);
        return GST_PAD_PROBE_OK;
      },
      weakData(self), [](gpointer data) { delete static_cast<WeakSession*>(data); });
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
      if (auto e = currentEncoder()) e->requestKeyframe();
      resendDue = true;
      return;
    case SendGate::Verdict::drop:
      resendDue = true;
      return;
  }
  if (au.keyframe) resendDue = false;
  // The pipeline runs on the monotonic system clock, the time base of MonoClock.
  const GstClockTime base = gst_element_get_base_time(pipeline.get());
  const int64_t pts = timeline.ptsFor(uint64_t(std::max<int64_t>(0, au.ptsNs)), base);
  GstBuffer* buf = gst_buffer_new_memdup(au.data.data(), au.data.size());
  GST_BUFFER_PTS(buf) = GstClockTime(pts);
  GST_BUFFER_DTS(buf) = GstClockTime(pts);
  if (!au.keyframe) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  if (owner.onFirstPacket) {
    std::lock_guard l(probeMutex);
    inFlight.emplace_back(pts, au.captureNs);
    if (inFlight.size() > 256) inFlight.pop_front();
  }
  {
    // The pacing counts a frame's spread from here.
    std::lock_guard l(handOverLock);
    handOvers.emplace_back(pts, int64_t(MonoClock::nowNs()) - int64_t(base));
    if (handOvers.size() > 16) handOvers.pop_front();
  }
  if (gst_app_src_push_buffer(GST_APP_SRC(videoSrc), buf) != GST_FLOW_OK) return;
}

void RtcSession::Impl::pushAudio(const int16_t* samples, uint32_t frames) {
  GstElement* src = audioSrc;
  if (!src || !pipeline) return;
  const GstClockTime running = gst_element_get_current_running_time(pipeline.get());
  if (!GST_CLOCK_TIME_IS_VALID(running)) return;  // not playing yet: nothing to anchor to
  const auto place = audioTimeline.place(frames, int64_t(running));
  auto push = [&](const int16_t* data, uint64_t count, int64_t pts) {
    const gsize bytes = gsize(count) * PushAudioDevice::kChannels * sizeof(int16_t);
    GstBuffer* buf = data ? gst_buffer_new_memdup(data, bytes) : gst_buffer_new_allocate(nullptr, bytes, nullptr);
    if (!data) gst_buffer_memset(buf, 0, 0, bytes);
    GST_BUFFER_PTS(buf) = GstClockTime(pts);
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(count, GST_SECOND, PushAudioDevice::kSampleRate);
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  };
  if (place.silenceFrames > 0) {
    if (!audioGapLogged) {
      audioGapLogged = true;
      Log::info("rtc audio: " + std::to_string(place.silenceFrames) + " frames of silence fill a gap in the capture");
    }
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
    while (i <= m->size()) {
      size_t j = m->find(' ', i);
      if (j == std::string::npos) j = m->size();
      pieces.push_back(m->substr(i, j - i));
      i = j + 1;
    }
    const std::string pt = pieces.size() >= 4 ? pieces[3] : "";
    std::string collected;
    for (const std::string& l : lines) {
      if (l.rfind("a=rtpmap:" + pt + " ", 0) == 0 || l.rfind("a=fmtp:" + pt + " ", 0) == 0)
        collected += (collected.empty() ? "" : " | ") + l;
    }
    Log::info("rtc answer m=video: " + *m + " / " + collected);
    const auto codec = rtc_codecs::answeredVideoCodec(sdp);
    const bool offered = codec && std::any_of(d.offeredCodecs.begin(), d.offeredCodecs.end(),
                                              [&](const rtc_codecs::Codec& c) { return c.name == *codec; });
    if (offered) {
      const int payload = std::atoi(pt.c_str());
      d.playoutDelayId = sdp_rewrite::extmapId(sdp, "video", playout_delay::kUri).value_or(0);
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
  gst_promise_unref(promise);
}

void RtcSession::addRemoteCandidate(const std::string& mid, int32_t mlineIndex, const std::string& sdp) {
  Impl& d = *impl_;
  if (d.isClosed_() || !d.webrtc) return;
  std::string cand = sdp.rfind("a=", 0) == 0 ? sdp.substr(2) : sdp;
  if (cand.empty() || cand == "end-of-candidates") return;
  int32_t index = mlineIndex;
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
  statsTimer = statsQueue->postAfter(std::chrono::seconds(1), [weak] {
    if (auto s = weak.lock()) s->impl_->statsTick();
  });
}

void RtcSession::Impl::statsTick() {
  if (isClosed_() || !webrtc) return;
  const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  RtcStatsInput in;
  PromiseWaiter promise;
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise.get());
  const GstStructure* report =
      promise.wait(std::chrono::seconds(2), [this] { return isClosed_(); }) ? promise.reply() : nullptr;
  if (report) {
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
  const auto encoder = currentEncoder();
  if (const auto congestion = currentCongestion()) congestion->tick(webrtc, videoSsrc, in);
  if (in.availableOutBps) adaptPicture(*in.availableOutBps / 1000, in);
  const auto c = encoder ? encoder->counters() : RtcEncoderBridge::Counters{};
  in.framesSent = framesSent.load();
  in.framesEncoded = c.framesEncoded;
  in.totalEncodeSec = c.totalEncodeSec;
  in.targetBitrateBps = double(c.targetKbps) * 1000;
  in.frameWidth = c.width;
  in.frameHeight = c.height;
  in.encoderName = c.backend;
  {
    std::lock_guard l(lock);
    in.capturedFrames = capturedFrames;
    capturedFrames = 0;
  }
  RtcStatsSample sample = stats.collect(in);
  if (stats.takeCodecFirstKnown()) Log::info("rtc negotiated codec: " + sample.codec);
  if (statsCSV) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    statsCSV->write(stats.row(now));
  }
  gate.call(owner.onStats, sample);
  if (isClosed_()) return;
  std::weak_ptr<RtcSession> weak = self;
  const auto delay = std::max(std::chrono::steady_clock::duration::zero(), next - std::chrono::steady_clock::now());
  statsTimer = statsQueue->postAfter(delay, [weak] {
    if (auto s = weak.lock()) s->impl_->statsTick();
  });
}

// --- Close ---

void RtcSession::close() {
  Impl& d = *impl_;
  bool wasStarting;
  {
    std::lock_guard l(d.lifecycleLock);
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
    d.pendingData.clear();
    d.channelOpen = false;
  }
  if (auto congestion = d.currentCongestion()) congestion->detach();
  if (auto encoder = d.currentEncoder()) encoder->release();
  Log::info("rtc session closed");
}

}  // namespace tavrin
