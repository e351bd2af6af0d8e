#pragma once
// Owning handles for the GStreamer and GLib objects the stream holds, so every early return
// releases them.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>
#include <string_view>

namespace tavrin::gst {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
struct CapsUnref {
  void operator()(GstCaps* p) const { gst_caps_unref(p); }
};
struct StructureFree {
  void operator()(GstStructure* p) const { gst_structure_free(p); }
};
struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct SdpFree {
  void operator()(GstSDPMessage* p) const { gst_sdp_message_free(p); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* p) const { gst_webrtc_session_description_free(p); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

template <typename T>
using Ptr = std::unique_ptr<T, ObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using StringPtr = std::unique_ptr<gchar, GFree>;

// gst_init once per process, with the log bridge: GStreamer's warnings and errors from the
// WebRTC elements (webrtcbin, libnice, DTLS, SCTP) become INFO lines "webrtc: <message>" of the
// process log (trimmed), and nothing else of GStreamer's is printed. Any thread.
void ensureInit();
// The process-log line of one WebRTC log message.
std::string logBridgeLine(std::string_view message);
bool isWebRtcCategory(std::string_view categoryName);

}  // namespace tavrin::gst
