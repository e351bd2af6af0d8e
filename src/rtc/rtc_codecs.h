#pragma once
// The video codecs a stream can send and how the offer lists them: every codec this host can
// really encode and packetise, the device's asked one first, so a device that cannot decode the
// asked codec still answers with one it can. Also reads back the codec a device's answer picked.
// Pure apart from senderCapabilities(), which looks at the installed encoders and payloaders;
// any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::rtc_codecs {

struct Codec {
  std::string name;  // RTP encoding name: "H265", "H264"
  std::vector<std::pair<std::string, std::string>> params;  // format parameters, in offer order
  const std::string* param(const std::string& key) const;
};

// The codecs the stream can send, H.265 before H.264, each only when both its encoder and its
// RTP payloader are installed. H.264 goes out as Constrained Baseline, packetization mode 1.
std::vector<Codec> senderCapabilities();

// The capabilities named `codecName` (any case), those with the larger "packetization-mode"
// first (compared as text, none counting as "0", ties in their given order), followed by all
// the others in their given order. Nothing when no capability has that name.
std::optional<std::vector<Codec>> preferences(const std::vector<Codec>& capabilities, const std::string& codecName);

// "H265,H264": the names joined by ",".
std::string names(const std::vector<Codec>& codecs);

// The H.264 level_idc a Constrained Baseline stream of this size and rate needs (the smallest
// level whose frame size and macroblock rate hold it; 5.2 at most).
int h264LevelFor(int width, int height, int fps);

// The encoding name ("H264", upper case) of the first payload type of the answer's first video
// section; nothing when there is no video section, the device rejected it (port 0), or the
// payload type has no "a=rtpmap" line.
std::optional<std::string> answeredVideoCodec(const std::string& answerSdp);

}  // namespace tavrin::rtc_codecs
