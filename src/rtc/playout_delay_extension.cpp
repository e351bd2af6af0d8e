/*
 * Registers a GObject type whose instances carry three ready-packed bytes and copy them into RTP
 * packets. The delays are packed once, when create() makes the instance, so writing a packet costs
 * only a size check and a copy. addTo() hands such an instance to a payloader through its signal,
 * while addToCaps() separately announces an id and the URI in caps.
 */
#include "rtc/playout_delay_extension.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace tavrin::playout_delay {

namespace {

// The parent must stay the first member: GObject and self() treat a pointer to the one as a
// pointer to the other.
struct PlayoutDelayExtension {
  GstRTPHeaderExtension parent;
  guint8 bytes[3];
};

struct PlayoutDelayExtensionClass {
  GstRTPHeaderExtensionClass parent;
};

constexpr gsize kSize = 3;

PlayoutDelayExtension* self(GstRTPHeaderExtension* ext) { return reinterpret_cast<PlayoutDelayExtension*>(ext); }

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) { return kSize; }

gssize write(GstRTPHeaderExtension* ext, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  // A negative result reports failure to the caller rather than writing past the space it gave.
  if (size < kSize) return -1;
  std::memcpy(data, self(ext)->bytes, kSize);
  return gssize(kSize);
}

// A sender only: what a peer might send back is accepted and ignored.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) { return TRUE; }

void classInit(gpointer klass, gpointer) {
  auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = supportedFlags;
  ext->get_max_size = maxSize;
  ext->write = write;
  ext->read = read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay RTP header extension",
                                        GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Tells a receiver how long it may hold video frames back", "Tavrin");
  gst_rtp_header_extension_class_set_uri(ext, kUri);
}

// A type name can be registered only once per process, so concurrent first callers wait here for
// the one registration.
GType extensionType() {
  static GType type = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    type = g_type_register_static_simple(GST_TYPE_RTP_HEADER_EXTENSION, "TavrinPlayoutDelayExtension",
                                         sizeof(PlayoutDelayExtensionClass), classInit,
                                         sizeof(PlayoutDelayExtension), nullptr, GTypeFlags(0));
  });
  return type;
}

// Clamping comes before rounding, so the result fits 12 bits: 14 ms gives 1, 15 ms gives 2 and
// 40950 ms gives 4095.
int units(int ms) { return (std::clamp(ms, 0, kMaxDelayMs) + 5) / 10; }

}  // namespace

std::array<uint8_t, 3> encode(int minMs, int maxMs) {
  const int lo = units(minMs), hi = units(maxMs);
  // The middle byte holds the low four bits of the minimum and the high four of the maximum: 100
  // and 200 ms are 10 and 20 units, packed as 00 a0 14 in hex.
  return {uint8_t(lo >> 4), uint8_t((lo & 0x0f) << 4 | hi >> 8), uint8_t(hi & 0xff)};
}

GstRTPHeaderExtension* create(int id, int minMs, int maxMs) {
  auto* ext = static_cast<GstRTPHeaderExtension*>(g_object_new(extensionType(), nullptr));
  const auto bytes = encode(minMs, maxMs);
  std::memcpy(self(ext)->bytes, bytes.data(), bytes.size());
  gst_rtp_header_extension_set_id(ext, guint(id));
  return ext;
}

void addTo(GstElement* payloader, int id, int minMs, int maxMs) {
  GstRTPHeaderExtension* ext = create(id, minMs, maxMs);
  // Sinking turns the floating reference into one owned here, which the unref after the signal
  // gives back.
  gst_object_ref_sink(ext);
  g_signal_emit_by_name(payloader, "add-extension", ext);
  gst_object_unref(ext);
}

void addToCaps(GstCaps* caps, int id) {
  const std::string field = "extmap-" + std::to_string(id);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i)
    gst_structure_set(gst_caps_get_structure(caps, i), field.c_str(), G_TYPE_STRING, kUri, nullptr);
}

}  // namespace tavrin::playout_delay
