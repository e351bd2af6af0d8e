/*
 * Edits and queries session descriptions as plain lines of text, without a full SDP parser. The
 * rewriting functions split the text, change single lines in place and join them again. A codec is
 * found through its a=rtpmap: line, whose payload type, kept as a string, then leads to the
 * matching a=fmtp: line. The header-extension queries share one scan of a single media section and
 * change nothing. No state is kept between calls.
 */
#include "rtc/sdp_rewrite.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "hostcore/log.h"

namespace tavrin::sdp_rewrite {
namespace {

// Separators go only between lines, which makes this the exact inverse of splitLines: "a\r\n"
// splits into "a" and an empty last line, and joining them restores the final CR LF.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "<pt> <rest>" after a prefix: leading blanks skipped, split at the first blank.
bool splitAttribute(const std::string& rest, std::string& pt, std::string& value) {
  size_t b = rest.find_first_not_of(' ');
  if (b == std::string::npos) return false;
  size_t blank = rest.find(' ', b);
  // A payload type with nothing after it is no match, and both outputs stay as they were.
  if (blank == std::string::npos) return false;
  pt = rest.substr(b, blank - b);
  value = rest.substr(blank + 1);
  return true;
}

// Runs of blanks give no empty pieces, so positions in the result count real fields.
std::vector<std::string> splitBlanks(const std::string& line) {
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) pieces.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return pieces;
}

}  // namespace

std::vector<std::string> splitLines(const std::string& sdp) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t pos = sdp.find("\r\n", start);
    // The remainder is added even when empty, so the result has at least one line and a closing CR
    // LF survives a round trip.
    if (pos == std::string::npos) {
      lines.push_back(sdp.substr(start));
      break;
    }
    lines.push_back(sdp.substr(start, pos - start));
    start = pos + 2;
  }
  return lines;
}

std::string preferCodec(const std::string& sdp, const std::string& name) {
  std::vector<std::string> lines = splitLines(sdp);
  auto mline = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return startsWith(l, "m=video"); });
  if (mline == lines.end()) return sdp;

  // Filled from the whole description, not just the video section; a later line for the same
  // payload type replaces the earlier one, so the lookups rely on numbers being unique across
  // sections.
  std::map<std::string, std::string> names, params;
  for (const std::string& l : lines) {
    std::string pt, value;
    if (startsWith(l, "a=rtpmap:") && splitAttribute(l.substr(9), pt, value)) {
      names[pt] = value.substr(0, value.find('/'));
    } else if (startsWith(l, "a=fmtp:") && splitAttribute(l.substr(7), pt, value)) {
      params[pt] = value;
    }
  }
  std::vector<std::string> pieces = splitBlanks(*mline);
  // In "m=video 9 UDP/TLS/RTP/SAVPF 96 97" the payload types start at the fourth piece; with fewer
  // pieces there is nothing to reorder.
  if (pieces.size() < 4) return sdp;
  std::vector<std::string> types(pieces.begin() + 3, pieces.end());
  auto nameOf = [&](const std::string& pt) { auto it = names.find(pt); return it == names.end() ? std::string() : it->second; };
  auto paramsOf = [&](const std::string& pt) { auto it = params.find(pt); return it == params.end() ? std::string() : it->second; };

  // Both lists keep the offer's own order. For a codec whose format lines lack the parameter,
  // everything lands in the second list and only the move to the front remains.
  std::vector<std::string> withMode, withoutMode;
  const std::string wanted = lower(name);
  for (const std::string& pt : types) {
    if (lower(nameOf(pt)) != wanted) continue;
    (paramsOf(pt).find("packetization-mode=1") != std::string::npos ? withMode : withoutMode).push_back(pt);
  }
  std::vector<std::string> preferred = withMode;
  preferred.insert(preferred.end(), withoutMode.begin(), withoutMode.end());
  if (preferred.empty()) {
    Log::warn("preferCodec: " + name + " not in offer");
    return sdp;
  }
  auto isPreferred = [&](const std::string& pt) { return std::find(preferred.begin(), preferred.end(), pt) != preferred.end(); };
  // Each remaining type goes into exactly one of these, so the rewritten line loses no payload
  // type. An rtx type is tied to the codec it repeats by the apt parameter of its format line.
  std::vector<std::string> rtx, rest;
  for (const std::string& pt : types) {
    if (isPreferred(pt)) continue;
    bool isRtx = false;
    if (nameOf(pt) == "rtx") {
      const std::string p = paramsOf(pt);
      isRtx = std::any_of(preferred.begin(), preferred.end(),
                          [&](const std::string& pref) { return p.find("apt=" + pref) != std::string::npos; });
    }
    (isRtx ? rtx : rest).push_back(pt);
  }
  // With types 96 97 98 99, where 98 is the wanted codec and 99 is rtx with apt=98, the line ends
  // in 98 99 96 97.
  std::string line = pieces[0] + " " + pieces[1] + " " + pieces[2];
  for (const auto* group : {&preferred, &rtx, &rest})
    for (const std::string& pt : *group) line += " " + pt;
  *mline = line;
  Log::info("rtc m=video: " + line + " / first=" + preferred.front() + " " + paramsOf(preferred.front()));
  return joinLines(lines);
}

std::string opusStereo(const std::string& sdp, bool receiver) {
  std::vector<std::string> lines = splitLines(sdp);
  std::string pt;
  for (const std::string& l : lines) {
    // The first Opus mapping decides. The whole line is lowered for the comparison because the
    // encoding name may come in any case.
    if (startsWith(l, "a=rtpmap:") && lower(l).find(" opus/48000") != std::string::npos) {
      std::vector<std::string> p = splitBlanks(l.substr(9));
      if (!p.empty()) pt = p[0];
      break;
    }
  }
  if (pt.empty()) return sdp;
  const std::vector<std::string> add = receiver ? std::vector<std::string>{"stereo=1", "maxaveragebitrate=64000"}
                                                : std::vector<std::string>{"sprop-stereo=1"};
  for (std::string& l : lines) {
    // The blank after the number keeps type 9 from matching the line of type 96. Only the first
    // matching line is edited, and when the type has no format line none is created.
    if (!startsWith(l, "a=fmtp:" + pt + " ")) continue;
    bool changed = false;
    for (const std::string& param : add) {
      // The name decides, not the value: a line that already says maxaveragebitrate=32000 keeps it
      // and gets no second entry.
      const std::string key = param.substr(0, param.find('=')) + "=";
      if (l.find(key) == std::string::npos) {
        l += ";" + param;
        changed = true;
      }
    }
    return changed ? joinLines(lines) : sdp;
  }
  return sdp;
}

std::string setH264ProfileLevelId(const std::string& sdp, const std::string& id) {
  std::vector<std::string> lines = splitLines(sdp);
  // An offer can list H264 under several payload types, one per parameter set, so all of them are
  // collected before any format line is touched.
  std::vector<std::string> h264;
  for (const std::string& l : lines) {
    std::string pt, value;
    if (startsWith(l, "a=rtpmap:") && splitAttribute(l.substr(9), pt, value) &&
        lower(value.substr(0, value.find('/'))) == "h264")
      h264.push_back(pt);
  }
  bool changed = false;
  for (std::string& l : lines) {
    for (const std::string& pt : h264) {
      if (startsWith(l, "a=fmtp:" + pt + " ") && l.find("profile-level-id=") == std::string::npos) {
        l += ";profile-level-id=" + id;
        changed = true;
      }
    }
  }
  return changed ? joinLines(lines) : sdp;
}

namespace {

// An entry without a usable id is still listed, so a lookup by URI stops at it and reports no id
// instead of going on to a later entry.
struct Extmap {
  std::optional<int> id;  // none: not a number from 1 to 255
  std::string uri;
};

// The "a=extmap:" lines of the first "m=<media>" section.
std::vector<Extmap> extmaps(const std::string& sdp, std::string_view media) {
  const std::string head = "m=" + std::string(media) + " ";
  std::vector<Extmap> found;
  bool inSection = false, seen = false;
  for (const std::string& l : splitLines(sdp)) {
    if (startsWith(l, "m=")) {
      // The first m= line after the wanted section ends the scan, so a second section of the same
      // media is not read.
      if (seen) break;
      inSection = seen = startsWith(l, head);
      continue;
    }
    if (!inSection || !startsWith(l, "a=extmap:")) continue;
    const auto pieces = splitBlanks(l.substr(9));
    if (pieces.size() < 2) continue;
    // Cuts off an optional direction: "3/sendonly" gives "3".
    const std::string id = pieces[0].substr(0, pieces[0].find('/'));
    Extmap e{std::nullopt, pieces[1]};
    // At most three digits reach stoi, so the value cannot exceed 999 and the conversion cannot
    // overflow or throw.
    if (!id.empty() && id.size() <= 3 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); })) {
      const int value = std::stoi(id);
      if (value >= 1 && value <= 255) e.id = value;
    }
    found.push_back(std::move(e));
  }
  return found;
}

}  // namespace

std::optional<int> extmapId(const std::string& sdp, std::string_view media, std::string_view uri) {
  for (const Extmap& e : extmaps(sdp, media))
    if (e.uri == uri) return e.id;
  return std::nullopt;
}

std::optional<int> oneByteExtmapId(const std::string& sdp, std::string_view media, std::string_view uri) {
  const std::vector<Extmap> listed = extmaps(sdp, media);
  const auto own = std::find_if(listed.begin(), listed.end(), [&](const Extmap& e) { return e.uri == uri; });
  // Returns without a log line, since there is no id to report.
  if (own == listed.end() || !own->id) return std::nullopt;
  const int id = *own->id;
  const std::string what = "rtc: header extension " + std::string(uri) + " left out: the answer's id " + std::to_string(id);
  if (id > kLastOneByteId) {
    Log::info(what + " needs the two-byte header form");
    return std::nullopt;
  }
  // Entries are compared by address, so only the found entry itself is skipped; a second entry
  // with the same URI and id still counts as sharing.
  const bool sharedInAnswer = std::any_of(listed.begin(), listed.end(), [&](const Extmap& e) { return &e != &*own && e.id == id; });
  if (sharedInAnswer) {
    Log::warn(what + " belongs to another extension too");
    return std::nullopt;
  }
  return id;
}

}  // namespace tavrin::sdp_rewrite
