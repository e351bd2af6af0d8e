#pragma once
// Text rewriting of session descriptions before they are applied: the wanted video codec moved
// to the front of the offer's video payload list, and the Opus stereo parameters added to the
// offer (sending form) and to the device's answer (receiving form). Lines are split at CR LF and
// joined with CR LF; every line not rewritten stays byte for byte, and an input with nothing to
// rewrite comes back unchanged. Pure apart from log lines; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sdp_rewrite {

// The lines of an SDP text split at CR LF (a last line without CR LF included as it is).
std::vector<std::string> splitLines(const std::string& sdp);

// Moves the payload types whose codec is `name` (any case; those with "packetization-mode=1"
// first) to the front of the first "m=video" line, followed by their "rtx" types, then the rest.
std::string preferCodec(const std::string& sdp, const std::string& name);

// Adds "sprop-stereo=1" (receiver false) or "stereo=1" and "maxaveragebitrate=64000" (receiver
// true) to the Opus format line, each only when its name is not in that line yet.
std::string opusStereo(const std::string& sdp, bool receiver);

// Announces the H.264 stream's profile and level: adds "profile-level-id=<id>" to the format line
// of every H264 payload type that has none (webrtcbin leaves it out when the caps give none).
std::string setH264ProfileLevelId(const std::string& sdp, const std::string& id);

// The id the first "m=<media>" section gives the RTP header extension `uri` in its
// "a=extmap:<id>[/<direction>] <uri>" line (1 ... 255), if it lists it.
std::optional<int> extmapId(const std::string& sdp, std::string_view media, std::string_view uri);

// The largest id the one-byte RTP header-extension form carries.
inline constexpr int kLastOneByteId = 14;

// extmapId(), when the extension can go out in the one-byte header form beside the others: an id
// from 1 to kLastOneByteId that no other extension of that section has. Otherwise none, and one
// log line says why: the payloader cannot mix the two-byte form with one-byte extensions, and a
// shared id has one extension overwrite the other.
std::optional<int> oneByteExtmapId(const std::string& sdp, std::string_view media, std::string_view uri);

}  // namespace tavrin::sdp_rewrite
