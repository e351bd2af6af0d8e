/*
 * Finds the codecs this host can send, orders them for an offer and reads the chosen one back from
 * the answer. senderCapabilities() asks libavcodec for encoders and the GStreamer registry for
 * payloaders, so GStreamer must be initialised first. Its list goes through preferences(), which
 * moves the asked codec to the front, and answeredVideoCodec() returns names in upper case to
 * match those in the list.
 */
#include "rtc/rtc_codecs.h"

#include <gst/gst.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cctype>
#include <sstream>

#include "rtc/sdp_rewrite.h"

namespace tavrin::rtc_codecs {

namespace {

std::string upper(std::string s) {
  // Taking the character as unsigned matters: toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool elementInstalled(const char* factory) {
  GstElementFactory* f = gst_element_factory_find(factory);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

// The pointer leads into this codec's own params, so it is valid only while they live unchanged.
// Keys are compared exactly, and the first match wins.
const std::string* Codec::param(const std::string& key) const {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

std::vector<Codec> senderCapabilities() {
  std::vector<Codec> out;
  if (avcodec_find_encoder(AV_CODEC_ID_HEVC) && elementInstalled("rtph265pay")) out.push_back({"H265", {}});
  if (avcodec_find_encoder(AV_CODEC_ID_H264) && elementInstalled("rtph264pay"))
    out.push_back({"H264", {{"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}});
  return out;
}

std::optional<std::vector<Codec>> preferences(const std::vector<Codec>& capabilities, const std::string& codecName) {
  const std::string wanted = upper(codecName);
  std::vector<Codec> asked, rest;
  // Splitting in one pass keeps the given order within both groups.
  for (const Codec& c : capabilities) (upper(c.name) == wanted ? asked : rest).push_back(c);
  if (asked.empty()) return std::nullopt;
  auto mode = [](const Codec& c) {
    const std::string* m = c.param("packetization-mode");
    return m ? *m : std::string("0");
  };
  std::stable_sort(asked.begin(), asked.end(), [&](const Codec& a, const Codec& b) { return mode(a) > mode(b); });
  asked.insert(asked.end(), rest.begin(), rest.end());
  return asked;
}

std::string names(const std::vector<Codec>& codecs) {
  std::string out;
  for (const Codec& c : codecs) out += (out.empty() ? "" : ",") + c.name;
  return out;
}

int h264LevelFor(int width, int height, int fps) {
  // level_idc, largest frame in macroblocks, macroblocks per second.
  static const struct {
    int level;
    long maxFs, maxMbps;
  } levels[] = {{10, 99, 1485},        {11, 396, 3000},      {12, 396, 6000},      {13, 396, 11880},
                {20, 396, 11880},      {21, 792, 19800},     {22, 1620, 20250},    {30, 1620, 40500},
                {31, 3600, 108000},    {32, 5120, 216000},   {40, 8192, 245760},   {41, 8192, 245760},
                {42, 8704, 522240},    {50, 22080, 589824},  {51, 36864, 983040},  {52, 36864, 2073600}};
  // Partial macroblocks count as whole ones: 1920x1080 is 120 x 68 = 8160. At 30 fps that is
  // 244800 per second, which level 40 holds; at 60 fps it is 489600, which takes level 42.
  const long mbs = long((std::max(width, 1) + 15) / 16) * long((std::max(height, 1) + 15) / 16);
  const long rate = mbs * std::max(fps, 1);
  // The table must stay in ascending order, because the first row that holds both values is
  // returned.
  for (const auto& l : levels)
    if (mbs <= l.maxFs && rate <= l.maxMbps) return l.level;
  return 52;
}

std::optional<std::string> answeredVideoCodec(const std::string& answerSdp) {
  const auto lines = sdp_rewrite::splitLines(answerSdp);
  auto m = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("m=video", 0) == 0; });
  if (m == lines.end()) return std::nullopt;
  const auto f = fields(*m);
  // The fields are media, port, protocol and then payload types, so "m=video 9 UDP/TLS/RTP/SAVPF
  // 96 97" gives port 9 and payload type 96.
  if (f.size() < 4 || f[1] == "0") return std::nullopt;
  // The trailing space keeps payload type 9 from matching the line of 96.
  const std::string prefix = "a=rtpmap:" + f[3] + " ";
  // The search ends at the next media section, where the same payload number may mean another
  // codec.
  for (auto l = m + 1; l != lines.end() && l->rfind("m=", 0) != 0; ++l) {
    if (l->rfind(prefix, 0) != 0) continue;
    const std::string encoding = l->substr(prefix.size());
    return upper(encoding.substr(0, encoding.find('/')));
  }
  return std::nullopt;
}

}  // namespace tavrin::rtc_codecs
