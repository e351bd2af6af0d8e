/*
 * Answers a WebRTC offer in-process and turns what arrives into RGB pictures, audio levels and
 * messages a test can wait for. The constructor starts a pipeline holding only webrtcbin; a
 * decodebin then grows behind each received pad, and a converter with an appsink behind each
 * decoded one. GStreamer's threads store results under one mutex and wake one condition variable,
 * while the test's thread reads copies under that mutex. Set onVideoFrame and onCandidate before
 * answer(), which gets media and candidates flowing.
 */
#include "gst_receiver.h"

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <future>

#include "hostcore/mono_clock.h"

namespace tavrin::test {
namespace {

// Blocks until the promise is settled; null when it was interrupted or expired. The structure
// belongs to the promise, so read it before the promise is unreferenced.
const GstStructure* waitReply(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  return gst_promise_get_reply(p);
}

}  // namespace

// Three bytes a pixel, rows without padding: in a picture 4 wide, (1, 2) starts at byte (2 * 4 +
// 1) * 3 = 27. The coordinates must lie inside the picture.
std::array<int, 3> GstReceiver::VideoFrame::at(int x, int y) const {
  const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

GstReceiver::GstReceiver(bool newestPictureOnly) : newestPictureOnly_(newestPictureOnly) {
  gst_init(nullptr, nullptr);
  pipeline_ = gst_pipeline_new("receiver");
  webrtc_ = gst_element_factory_make("webrtcbin", "recv");
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  // Max-bundle puts all media on one transport, which is why recordPackets() can watch session 0
  // alone.
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 50, nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  gboolean ok = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
  gst_object_unref(ice);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPadAdded), this);
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer self) {
                     auto* r = static_cast<GstReceiver*>(self);
                     if (r->onCandidate) r->onCandidate(int(mline), c);
                   }),
                   this);
  g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* ch, gpointer self) {
                     auto* r = static_cast<GstReceiver*>(self);
                     g_signal_connect(ch, "on-message-data", G_CALLBACK(+[](GObject*, GBytes* b, gpointer self) {
                                        auto* r = static_cast<GstReceiver*>(self);
                                        gsize n = 0;
                                        const char* p = static_cast<const char*>(g_bytes_get_data(b, &n));
                                        std::lock_guard l(r->mutex_);
                                        r->messages_.emplace_back(p, n);
                                        r->cv_.notify_all();
                                      }),
                                      r);
                     g_signal_connect(ch, "on-message-string", G_CALLBACK(+[](GObject*, gchar* s, gpointer self) {
                                        auto* r = static_cast<GstReceiver*>(self);
                                        std::lock_guard l(r->mutex_);
                                        r->messages_.emplace_back(s);
                                        r->cv_.notify_all();
                                      }),
                                      r);
                     std::lock_guard l(r->mutex_);
                     // The signal only lends the channel; this reference keeps it for send() and
                     // closeChannel() until the destructor.
                     r->channel_ = G_OBJECT(g_object_ref(ch));
                     r->cv_.notify_all();
                   }),
                   this);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

GstReceiver::~GstReceiver() {
  // Stops the streaming threads first; they call back into this object and use its members.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  if (channel_) g_object_unref(channel_);
  gst_object_unref(pipeline_);
}

void GstReceiver::onPadAdded(GstElement*, GstPad* pad, gpointer self) {
  auto* r = static_cast<GstReceiver*>(self);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* decode = gst_element_factory_make("decodebin", nullptr);
  g_signal_connect(decode, "pad-added", G_CALLBACK(onDecodedPad), r);
  gst_bin_add(GST_BIN(r->pipeline_), decode);
  // An element added to a running pipeline does not follow its state by itself, and would refuse
  // data in its initial NULL state.
  gst_element_sync_state_with_parent(decode);
  GstPad* sink = gst_element_get_static_pad(decode, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

void GstReceiver::onDecodedPad(GstElement*, GstPad* pad, gpointer self) {
  auto* r = static_cast<GstReceiver*>(self);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // Before negotiation the pad has no current caps; the query then gives what it can produce,
  // enough to tell video from audio.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const char* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  const bool video = g_str_has_prefix(name, "video/");
  gst_caps_unref(caps);
  GstElement* conv = gst_element_factory_make(video ? "videoconvert" : "audioconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstCaps* want = video ? gst_caps_from_string("video/x-raw,format=RGB")
                        : gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved");
  // appsink emits new-sample only when asked to; sync off hands each sample over once it is ready,
  // instead of at its presentation time.
  g_object_set(sink, "caps", want, "emit-signals", TRUE, "sync", FALSE, nullptr);
  gst_caps_unref(want);
  g_signal_connect(sink, "new-sample", G_CALLBACK(video ? onVideoSample : onAudioSample), r);
  gst_bin_add_many(GST_BIN(r->pipeline_), conv, sink, nullptr);
  gst_element_link(conv, sink);
  GstElement* first = conv;
  if (video && r->newestPictureOnly_) {
    // One decoded picture waits at most; a newer one replaces it (on its own thread from here).
    first = gst_element_factory_make("queue", nullptr);
    // The zeros switch off the byte and time limits, which could otherwise act before the
    // one-buffer limit; leaky 2 drops the oldest buffer when the queue is full.
    g_object_set(first, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", guint64(0), "leaky", 2,
                 nullptr);
    gst_bin_add(GST_BIN(r->pipeline_), first);
    gst_element_link(first, conv);
  }
  // Started from the sink upwards and linked to the decoder last, so the first buffer finds the
  // elements ready.
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(conv);
  if (first != conv) gst_element_sync_state_with_parent(first);
  GstPad* in = gst_element_get_static_pad(first, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

GstFlowReturn GstReceiver::onVideoSample(GstElement* sink, gpointer self) {
  auto* r = static_cast<GstReceiver*>(self);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_OK;
  GstCaps* caps = gst_sample_get_caps(sample);
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  int w = 0, h = 0;
  gst_structure_get_int(st, "width", &w);
  gst_structure_get_int(st, "height", &h);
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  VideoFrame f;
  f.width = w;
  f.height = h;
  if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
    // RGB rows are padded to 4 bytes.
    const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
    f.rgb.resize(size_t(w) * size_t(h) * 3);
    // The last row may come without its padding, so the bound allows for its absence: 5 pixels are
    // 15 bytes in a stride of 16, and two rows in 31 bytes still pass with 2 * 16 <= 31 + 1. Rows
    // the buffer does not hold stay black.
    for (int y = 0; y < h && (size_t(y) + 1) * stride <= map.size + (stride - size_t(w) * 3); ++y)
      std::memcpy(&f.rgb[size_t(y) * size_t(w) * 3], map.data + size_t(y) * stride, size_t(w) * 3);
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(sample);
  // Called without the lock, so the handler may use lastVideo() or the other getters, and before
  // the frame is counted: once waitVideo() sees a frame, its handler has returned. A slow handler
  // holds up this streaming thread.
  if (r->onVideoFrame) r->onVideoFrame(f);
  std::lock_guard l(r->mutex_);
  r->last_ = std::move(f);
  r->frames_++;
  r->cv_.notify_all();
  return GST_FLOW_OK;
}

GstFlowReturn GstReceiver::onAudioSample(GstElement* sink, gpointer self) {
  auto* r = static_cast<GstReceiver*>(self);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  int peak = 0;
  size_t n = 0;
  if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
    n = map.size / 2;
    const auto* s = reinterpret_cast<const int16_t*>(map.data);
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(int(s[i])));
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(sample);
  std::lock_guard l(r->mutex_);
  r->audioPeak_ = std::max(r->audioPeak_, peak);
  r->audioSamples_ += n;
  r->cv_.notify_all();
  return GST_FLOW_OK;
}

// Runs the three steps of the answering side in order, waiting for each: the answer can be made
// only from an applied offer, and setting it as the local description starts the gathering that
// feeds onCandidate. The waits have no time limit.
std::string GstReceiver::answer(const std::string& offerSdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(offerSdp.c_str(), &msg) != GST_SDP_OK) return "";
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer, p);
  waitReply(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(offer);

  p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
  const GstStructure* reply = waitReply(p);
  GstWebRTCSessionDescription* answer = nullptr;
  // Yields a copy of the description, which outlives the promise and is freed below.
  if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(p);
  if (!answer) return "";
  p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
  waitReply(p);
  gst_promise_unref(p);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(answer);
  return out;
}

void GstReceiver::addCandidate(int mline, const std::string& candidate) {
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(mline), candidate.c_str());
}

void GstReceiver::send(const std::string& text) {
  GObject* ch;
  {
    // Held only to read the pointer: the channel's message handlers take the same mutex, so it is
    // not kept across the call into GStreamer.
    std::lock_guard l(mutex_);
    ch = channel_;
  }
  if (!ch) return;
  GBytes* b = g_bytes_new(text.data(), text.size());
  gst_webrtc_data_channel_send_data_full(reinterpret_cast<GstWebRTCDataChannel*>(ch), b, nullptr);
  g_bytes_unref(b);
}

void GstReceiver::closeChannel() {
  GObject* ch;
  {
    std::lock_guard l(mutex_);
    ch = channel_;
  }
  if (ch) gst_webrtc_data_channel_close(reinterpret_cast<GstWebRTCDataChannel*>(ch));
}

void GstReceiver::requestKeyFrame() {
  GstIterator* it = gst_element_iterate_src_pads(webrtc_);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&item));
    // GStreamer's force-key-unit event, sent upstream into each source pad and so towards the RTP
    // session; audio pads get it as well.
    gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                 gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN,
                                                                   TRUE, nullptr)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Adds a probe that stays on the pad, so a second call would record each packet twice.
bool GstReceiver::recordPackets() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) return false;
  GstPad* pad = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
  gst_object_unref(rtpbin);
  if (!pad) return false;
  auto record = +[](GstPad*, GstPadProbeInfo* info, gpointer self) -> GstPadProbeReturn {
    auto* r = static_cast<GstReceiver*>(self);
    // One reading per probe call, so the packets of a buffer list share an arrival time.
    const uint64_t now = MonoClock::nowNs();
    auto add = [&](GstBuffer* buf) {
      uint8_t header[8];
      if (!buf || gst_buffer_extract(buf, 0, header, sizeof header) != sizeof header) return;
      // The RTP timestamp is bytes 4 to 7, most significant first, so 00 01 5F 90 is 90000. The
      // low seven bits of byte 1 are the payload type and the top one is the marker, so 0xE0 gives
      // 96.
      const uint32_t rtpTime = uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8 | header[7];
      r->packets_.push_back({now, header[1] & 0x7f, rtpTime, gst_buffer_get_size(buf)});
    };
    std::lock_guard l(r->mutex_);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      add(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
      for (guint i = 0; i < gst_buffer_list_length(list); ++i) add(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
  };
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), record, this,
                    nullptr);
  gst_object_unref(pad);
  return true;
}

std::vector<GstReceiver::Packet> GstReceiver::packets() {
  std::lock_guard l(mutex_);
  return packets_;
}

// Counts from construction, not from this call: for five more frames, pass videoFrames() + 5.
bool GstReceiver::waitVideo(std::chrono::milliseconds timeout, int minFrames) {
  std::unique_lock l(mutex_);
  return cv_.wait_for(l, timeout, [&] { return frames_ >= minFrames; });
}
GstReceiver::VideoFrame GstReceiver::lastVideo() {
  std::lock_guard l(mutex_);
  return last_;
}
int GstReceiver::videoFrames() {
  std::lock_guard l(mutex_);
  return frames_;
}
bool GstReceiver::waitMessages(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  return cv_.wait_for(l, timeout, [&] { return messages_.size() >= n; });
}
std::vector<std::string> GstReceiver::messages() {
  std::lock_guard l(mutex_);
  return messages_;
}
bool GstReceiver::waitChannel(std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  return cv_.wait_for(l, timeout, [&] { return channel_ != nullptr; });
}
int GstReceiver::audioPeak() {
  std::lock_guard l(mutex_);
  return audioPeak_;
}
size_t GstReceiver::audioSamples() {
  std::lock_guard l(mutex_);
  return audioSamples_;
}
// The peak never falls, so a loud sample heard before the call satisfies this at once.
bool GstReceiver::waitAudio(int minPeak, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  return cv_.wait_for(l, timeout, [&] { return audioPeak_ >= minPeak; });
}

}  // namespace tavrin::test
