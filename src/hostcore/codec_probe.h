#pragma once
// A stand-alone diagnostic of the video encoders (the program tavrin-codec-probe): lists the
// H.264 and HEVC encoders libavcodec offers here and tries the host's EncoderService in eight
// configurations, encoding one synthetic 640 x 360 frame in each, and returns everything as
// one nested report. For HEVC output it reads the sequence parameter set back with a small bit
// reader, to show which profile, chroma format, size and bit depths the encoder really
// produced; a profile the stream does not carry is reported as "not applied" in the
// properties. The EncoderService takes 8-bit 4:2:0 frames only: a trial in another format
// reports that as its session's failure and, under "direct", what libx265 / libx264 make of
// the picture in its own format (converted to planar, nothing subsampled). Nothing else in the
// host calls it; it keeps nothing after it returns.
//
// Threads: run() and trial() block the calling thread (up to 3 s of waiting per trial); the
// rest are pure functions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostcore/encoder_service.h"

struct AVFrame;

namespace tavrin {

// A FourCC code as a 32-bit number, first character in the most significant byte.
constexpr uint32_t fourCCCode(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
         uint32_t(uint8_t(text[2])) << 8 | uint32_t(uint8_t(text[3]));
}

// The four bytes of `code`, most significant first, each as the character of that code point
// (bytes 0x80 to 0xFF as Latin-1 characters, in UTF-8).
std::string fourCC(uint32_t code);

// Reads bits most significant first. Reads past the end throw legacy::WireError::truncated(),
// the bits already read staying consumed.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes, size_t bitPosition = 0)
      : bytes_(std::move(bytes)), position_(bitPosition) {}
  // `count` bits as an unsigned value (0 reads nothing); beyond 64 bits only the last 64 stay.
  uint64_t bits(int count);
  // An unsigned Exp-Golomb value; 32 zero bits in a row throw without reading further.
  uint64_t ue();
  size_t position() const { return position_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_;
};

class CodecProbe {
 public:
  using Report = nlohmann::ordered_json;

  // The probe's pixel formats, by their FourCC codes.
  static constexpr uint32_t k420v = fourCCCode("420v");  // 8-bit 4:2:0, two planes (NV12)
  static constexpr uint32_t k422v = fourCCCode("422v");  // 8-bit 4:2:2, two planes (NV16)
  static constexpr uint32_t k444v = fourCCCode("444v");  // 8-bit 4:4:4, two planes (NV24)
  static constexpr uint32_t kX422 = fourCCCode("x422");  // 10-bit 4:2:2, two planes (P210)
  static constexpr uint32_t kX444 = fourCCCode("x444");  // 10-bit 4:4:4, two planes (P410)

  static constexpr int kWidth = 640, kHeight = 360, kFps = 60, kBitrateKbps = 8000;

  struct FrameFree {
    void operator()(AVFrame* frame) const;
  };
  using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

  // `outputWait`: how long a trial waits for its frame.
  explicit CodecProbe(std::chrono::milliseconds outputWait = std::chrono::seconds(3))
      : outputWait_(outputWait) {}

  // {"encoders": listEncoders(), "trials": the eight trials in order}.
  Report run() const;
  // One map per H.264 / HEVC encoder: codec, name, id, hardware, supportsFrameReordering.
  static Report listEncoders();
  // `profile` is the libavcodec profile name (none: the encoder's default).
  Report trial(const std::string& name, VideoCodec codec, const std::optional<std::string>& profile,
               uint32_t pixelFormat, bool lowLatency) const;
  // A picture in `format` filled with the probe's pattern (an 8 x 8 byte checkerboard of 200
  // and 40 on the first plane, (row + 3 x byte) mod 256 on the others, over every byte of each
  // row); none for an unknown format or when no buffer can be had.
  static FramePtr makeTestPixelBuffer(int width, int height, uint32_t format);
  // One HEVC NAL unit (2-byte header, no start code) read as far as the chroma bit depth;
  // none when it is too short or any read runs past its end.
  static std::optional<Report> parseHEVCSPS(std::span<const uint8_t> nal);

 private:
  std::chrono::milliseconds outputWait_;
};

}  // namespace tavrin
