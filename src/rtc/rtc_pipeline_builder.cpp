// The pipeline of RtcSession: webrtcbin with the video and audio branches, the data channel
// "control", the signal handlers, probes and bus handler that report to the session, and the
// video payloader and encoder the answer's codec picks.

#include <gst/app/gstappsrc.h>

#include <cstring>
#include <random>
#include <utility>

#include "hostcore/log.h"
#include "hostcore/mono_clock.h"
#include "hostcore/peer_address.h"
#include "rtc/playout_delay_extension.h"
#include "rtc/rtc_session_impl.h"

namespace tavrin {

namespace {

constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;
constexpr uint64_t kOpusPacketSamples = 960;  // 20 ms at 48 kHz
// What the video's playout-delay extension asks of a receiver that reads it: no delay at all.
constexpr int kPlayoutDelayMinMs = 0;
constexpr int kPlayoutDelayMaxMs = 0;

const char* iceStateName(int value) {
  static const char* names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
  return value >= 0 && value < 7 ? names[value] : "unknown";
}

using namespace weak_session;

// A random SSRC for one of the stream's RTP streams.
uint32_t randomSsrc() {
  std::random_device rd;
  return std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFF0u)(rd);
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

void RtcSession::Impl::prepare() {
  chooseOfferedCodecs();
  createPipeline();
  configureIce();
  addVideoBranch();
  if (owner.audioEnabled) addAudioBranch();
  resendOnDrain();
  // Signals, connected before READY.
  holdCandidatesUntilOffer();
  reportIceState();
  restartPictureOnConnect();
  watchBus();
  if (gst_element_set_state(pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    throw ServiceError(kDomain, kPeerConnectionFailed, "peerConnection の作成に失敗");
  openDataChannel();
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    throw ServiceError(kDomain, kPeerConnectionFailed, "peerConnection の作成に失敗");
  if (audioSrc) audioDevice.startRecording();
  connectCapture();
}

void RtcSession::Impl::chooseOfferedCodecs() {
  const auto capabilities = rtc_codecs::senderCapabilities();
  Log::info("rtc codecs available: " + rtc_codecs::names(capabilities));
  if (auto preferred = rtc_codecs::preferences(capabilities, owner.codecName_)) {
    offeredCodecs = std::move(*preferred);
  } else {
    Log::warn("rtc: codec " + owner.codecName_ + " is not available; using defaults");
    offeredCodecs = capabilities;
  }
  if (offeredCodecs.empty()) throw ServiceError(kDomain, kTransceiverFailed, "transceiver の作成に失敗");
}

void RtcSession::Impl::createPipeline() {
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
}

// ICE: host candidates only, UDP only; loopback added by hand when the device came that way
// (libnice leaves loopback out, and once addresses are given it uses exactly those).
void RtcSession::Impl::configureIce() {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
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
void RtcSession::Impl::addVideoBranch() {
  videoSsrc = randomSsrc();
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
  g_object_set(videoCaps, "caps", rtpCaps.get(), nullptr);
  // The caps filter hands on a payloader's packet lists one packet at a time, and the clock sync
  // after it holds each packet until its paced send time (the video branch only: audio is not
  // delayed).
  if (!gst_element_link(videoCaps, videoSync) || !sendToPeer(videoSync, prefs.get()))
    throw ServiceError(kDomain, kTransceiverFailed, "transceiver の作成に失敗");
}

bool RtcSession::Impl::sendToPeer(GstElement* last, GstCaps* preferences) {
  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
  if (!sink) return false;
  gst::Ptr<GstPad> src(gst_element_get_static_pad(last, "src"));
  const bool linked = gst_pad_link(src.get(), sink) == GST_PAD_LINK_OK;
  if (linked) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans) {
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", preferences,
                   nullptr);
      gst_object_unref(trans);
    }
  }
  gst_object_unref(sink);
  return linked;
}

// Audio: captured system audio as Opus.
void RtcSession::Impl::addAudioBranch() {
  if (linkOpusBranch()) {
    audioDevice.initialize([this](const int16_t* samples, uint32_t frames) { pushAudio(samples, frames); });
  } else {
    Log::warn("rtc: audio transceiver failed");
    audioSrc = nullptr;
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

bool RtcSession::Impl::linkOpusBranch() {
  audioSrc = gst_element_factory_make("appsrc", "audio");
  GstElement* enc = gst_element_factory_make("opusenc", "opus");
  GstElement* apay = gst_element_factory_make("rtpopuspay", "audiopay");
  GstElement* acaps = gst_element_factory_make("capsfilter", "audiortpcaps");
  if (!audioSrc || !enc || !apay || !acaps) {
    for (GstElement* e : {audioSrc, enc, apay, acaps})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    audioSrc = nullptr;
    return false;
  }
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
  stampOpusPackets(enc);
  const uint32_t audioSsrc = randomSsrc();
  g_object_set(apay, "pt", kAudioPayload, "ssrc", audioSsrc, nullptr);
  gst::CapsPtr opusCaps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                            G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, kAudioPayload,
                                            "clock-rate", G_TYPE_INT, 48000, "ssrc", G_TYPE_UINT, audioSsrc,
                                            nullptr));
  // The offer's Opus line: two channels, with a format line the stereo rewrite extends.
  gst_caps_set_simple(opusCaps.get(), "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10",
                      "useinbandfec", G_TYPE_STRING, "1", nullptr);
  g_object_set(acaps, "caps", opusCaps.get(), nullptr);
  return gst_element_link_many(audioSrc, enc, apay, acaps, nullptr) && sendToPeer(acaps, opusCaps.get());
}

// Stamps each Opus packet by its number, on the encoder's streaming thread.
void RtcSession::Impl::stampOpusPackets(GstElement* encoder) {
  gst::Ptr<GstPad> encSrc(gst_element_get_static_pad(encoder, "src"));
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
}

// Access units dropped while the sender was busy (or not yet sending) leave the stream
// waiting for a key frame: once appsrc has drained, the newest picture goes out again as one,
// also when the screen has gone still meanwhile.
void RtcSession::Impl::resendOnDrain() {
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
}

void RtcSession::Impl::holdCandidatesUntilOffer() {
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
}

void RtcSession::Impl::reportIceState() {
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
}

void RtcSession::Impl::restartPictureOnConnect() {
  g_signal_connect_data(
      webrtc, "notify::connection-state",
      G_CALLBACK(+[](GstElement* el, GParamSpec*, gpointer data) {
        auto s = lockWeak(data);
        if (!s) return;
        GstWebRTCPeerConnectionState state;
        g_object_get(el, "connection-state", &state, nullptr);
        const bool connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
        Impl& d = *s->impl_;
        if (d.peerConnected.exchange(connected) || !connected) return;
        // Whatever was sent before the connection (DTLS included) was up never arrived: once it
        // is up, the picture on the screen starts again with a key frame. The receiver may not
        // take it yet (its side of the handshake ends after ours): the picture starts again once
        // more when the receiver is heard from, and until then every kUnheardResendInterval.
        d.receiverHeard = false;
        const uint64_t connection = ++d.connections;
        std::weak_ptr<RtcSession> weak = s;
        d.stillQueue->post([weak, connection] {
          auto session = weak.lock();
          if (!session || session->impl_->isClosed_()) return;
          const bool watched = session->impl_->watchReceiver();
          session->impl_->restartPicture();
          // Without the receiver's RTCP in sight there is nothing to wait for.
          if (watched) session->impl_->resendUntilHeard(connection);
        });
      }),
      weakData(self), freeWeak, GConnectFlags(0));
}

bool RtcSession::Impl::watchReceiver() {
  if (receiverWatched) return true;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (!rtpbin) return false;
  GObject* internal = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &internal);
  gst_object_unref(rtpbin);
  if (!internal) {
    Log::warn("rtc: the receiver's RTCP cannot be watched");  // the next connection tries again
    return false;
  }
  receiverWatched = true;
  // Every RTCP packet of the receiver passes here: a flag, and work only for the first one.
  g_signal_connect_data(
      internal, "on-receiving-rtcp", G_CALLBACK(+[](GObject*, GstBuffer*, gpointer data) {
        auto s = lockWeak(data);
        if (!s || s->impl_->receiverHeard.load() || !s->impl_->peerConnected.load() ||
            s->impl_->receiverHeard.exchange(true))
          return;
        std::weak_ptr<RtcSession> weak = s;
        s->impl_->stillQueue->post([weak] {
          auto session = weak.lock();
          if (!session || session->impl_->isClosed_()) return;
          Log::info("rtc receiver heard from: the picture starts again with a key frame");
          session->impl_->restartPicture();
        });
      }),
      weakData(self), freeWeak, GConnectFlags(0));
  g_object_unref(internal);
  return true;
}

void RtcSession::Impl::resendUntilHeard(uint64_t connection) {
  std::weak_ptr<RtcSession> weak = self;
  stillQueue->postAfter(kUnheardResendInterval, [weak, connection] {
    auto s = weak.lock();
    if (!s || s->impl_->isClosed_()) return;
    Impl& d = *s->impl_;
    if (d.connections.load() != connection || !d.peerConnected.load() || d.receiverHeard.load()) return;
    if (!std::exchange(d.unheardLogged, true))
      Log::info("rtc receiver not heard from yet: the picture starts again with a key frame until it is");
    d.restartPicture();
    d.resendUntilHeard(connection);
  });
}

// Errors of the pipeline (webrtcbin posts one when the peer goes away) end the stream only.
void RtcSession::Impl::watchBus() {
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
}

// The data channel "control", ordered, created at READY.
void RtcSession::Impl::openDataChannel() {
  gst::StructurePtr opts(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", "control", opts.get(), &channel);
  if (!channel) {
    Log::warn("rtc: data channel could not be created");
    return;
  }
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
}

// Capture callbacks hold the session weakly.
void RtcSession::Impl::connectCapture() {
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
  GstElement* pay = addPayloader(codec, pt);
  if (!pay) return;
  forwardKeyFrameRequests(pay);
  if (owner.onFirstPacket) reportFirstPackets(pay);
  paceVideo(pay);
  countSentFrames(videoSync);
  gst_element_sync_state_with_parent(pay);
  openEncoder(codec);
  Log::info("rtc video codec: " + codec + " (payload type " + std::to_string(pt) + ")");
  // The screen may be still: the last captured frame starts the stream, refined like any other.
  sendLastFrame();
}

GstElement* RtcSession::Impl::addPayloader(const std::string& codec, int pt) {
  const bool hevc = codec == "H265";
  GstElement* pay = gst_element_factory_make(hevc ? "rtph265pay" : "rtph264pay", "videopay");
  if (!pay) {
    Log::error("rtc: no payloader for " + codec);
    return nullptr;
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
  const std::string playoutDelayField = "extmap-" + std::to_string(playoutDelayId);
  if (playoutDelayId > 0 && gst_structure_has_field(gst_caps_get_structure(rtpCaps.get(), 0), playoutDelayField.c_str())) {
    // The answer gave it the id of one of our own extensions, which it would overwrite.
    Log::warn("rtc: playout-delay extension left out: id " + std::to_string(playoutDelayId) + " is taken");
  } else if (playoutDelayId > 0) {
    // A libwebrtc receiver shows each frame as soon as it is decoded instead of holding it back
    // for the jitter it estimates from a stream that sends only on change.
    playout_delay::addToCaps(rtpCaps.get(), playoutDelayId);
    playout_delay::addTo(pay, playoutDelayId, kPlayoutDelayMinMs, kPlayoutDelayMaxMs);
  }
  g_object_set(videoCaps, "caps", rtpCaps.get(), nullptr);
  gst_bin_add(GST_BIN(pipeline.get()), pay);
  if (!gst_element_link_many(videoSrc, pay, videoCaps, nullptr)) {
    Log::error("rtc: the " + codec + " payloader cannot be linked");
    return nullptr;
  }
  return pay;
}

// Key frames on the receiver's request: rtpsession turns PLI / FIR into an upstream
// force-key-unit event, which passes the payloader on its way to appsrc.
void RtcSession::Impl::forwardKeyFrameRequests(GstElement* payloader) {
  gst::Ptr<GstPad> paySink(gst_element_get_static_pad(payloader, "sink"));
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
}

// Reports onFirstPacket for each frame whose first packet leaves the payloader.
void RtcSession::Impl::reportFirstPackets(GstElement* payloader) {
  gst::Ptr<GstPad> paySrc(gst_element_get_static_pad(payloader, "src"));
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

void RtcSession::Impl::openEncoder(const std::string& codec) {
  auto bridge = std::make_shared<RtcEncoderBridge>(codec, owner.fps_, owner.maxBitrateKbps_,
                                                   [this](RtcEncoderBridge::AccessUnit au) { pushAccessUnit(std::move(au)); });
  bridge->setAdmission([this, lastAdmitted = std::optional<int64_t>()](uint64_t captureNs) mutable {
    return admitFrame(captureNs, lastAdmitted);
  });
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
        const uint64_t now = MonoClock::nowNs();
        uint64_t frames = 0;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
          frames = endsFrame(GST_PAD_PROBE_INFO_BUFFER(info)) ? 1 : 0;
          s->impl_->noteOnWire(GST_PAD_PROBE_INFO_BUFFER(info), now);
        } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
          for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            frames += endsFrame(gst_buffer_list_get(list, i));
            s->impl_->noteOnWire(gst_buffer_list_get(list, i), now);
          }
        }
        s->impl_->framesSent.fetch_add(frames);
        return GST_PAD_PROBE_OK;
      },
      weakData(self), [](gpointer data) { delete static_cast<WeakSession*>(data); });
}

}  // namespace tavrin
