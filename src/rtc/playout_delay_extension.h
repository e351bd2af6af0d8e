#pragma once
// The playout-delay RTP header extension libwebrtc receivers read
// (http://www.webrtc.org/experiments/rtp-hdrext/playout-delay): 3 bytes, a 12-bit minimum and a
// 12-bit maximum delay in 10 ms units, with which a sender tells the receiver how long it may
// hold frames back. A libwebrtc receiver otherwise waits for a jitter it estimates from the
// stream, and a screen stream that sends only on change looks very jittery to it; a minimum and
// maximum of 0 asks it to show each frame as soon as it is decoded.
//
// GStreamer has no element for it: PlayoutDelayExtension is a GstRTPHeaderExtension of our own,
// added to the video payloader, which writes the same delays on every packet. The type is made
// once per process and never registered as an element, so receivers in the same process
// (depayloaders looking for extensions by URI) never pick it up. Any thread.

#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>

#include <array>
#include <cstdint>

namespace tavrin::playout_delay {

inline constexpr const char* kUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The extension's id in our offer (the answer's id is the one used on the wire).
inline constexpr int kOfferedId = 4;
// The largest delay the extension can carry, in milliseconds (4095 units of 10 ms).
inline constexpr int kMaxDelayMs = 40950;

// The 3 bytes for a minimum and a maximum delay in milliseconds: each rounded to 10 ms units
// and kept within 0 ... kMaxDelayMs.
std::array<uint8_t, 3> encode(int minMs, int maxMs);

// A new extension with this id writing these delays on every packet (a floating reference, as
// GStreamer elements are made).
GstRTPHeaderExtension* create(int id, int minMs, int maxMs);

// Has `payloader` (a GstRTPBasePayload) write the extension with this id and these delays on
// every packet it makes from now on.
void addTo(GstElement* payloader, int id, int minMs, int maxMs);

// Adds "extmap-<id>" for the extension to every structure of RTP caps (an offer's codec
// preferences, the caps after the payloader).
void addToCaps(GstCaps* caps, int id);

}  // namespace tavrin::playout_delay
