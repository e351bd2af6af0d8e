/*
 * Tests the codec probe from its bit reader up to trials with real encoders. BitWriter and Sps
 * build HEVC parameter sets bit by bit, so the parser is checked against known fields without
 * running an encoder. The picture test fixes the pattern of the synthetic frames, and the last two
 * tests read the reports of run and trial, which together need libx264 and libx265 in the linked
 * FFmpeg. Where encoder builds may differ, those tests accept a range of results or skip the
 * checks of the encoded stream.
 */
#include "hostcore/codec_probe.h"

#include <gtest/gtest.h>

#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "hostcore/legacy_wire.h"

namespace tavrin {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds bit strings most significant bit first; the last byte is padded with zeros.
struct BitWriter {
  Bytes bytes;
  // Bits taken in the last byte. Starting at 8, meaning full, makes the first bit append a byte;
  // otherwise back() would be called on an empty vector.
  int used = 8;
  void bit(int b) {
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    // The first bit of a byte lands in bit 7: writing 1, 0, 1 gives 0xA0.
    bytes.back() |= uint8_t((b & 1) << (7 - used++));
  }
  // Counts above 64 are allowed and put zeros in front, since shifting a 64-bit value by 64 or
  // more is undefined. Sps::nal relies on this for its 88-bit block.
  void bits(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit(i < 64 ? int(value >> i & 1) : 0);
  }
  void text(const std::string& s) {
    for (char c : s) bit(c == '1');
  }
  // Unsigned Exp-Golomb: v + 1 in binary, preceded by one zero for each bit after its leading one.
  // For 3 the code is 4, binary 100, so length is 2 and the output is 00100.
  void ue(uint64_t v) {
    const uint64_t code = v + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    bits(0, length);
    bits(code, length + 1);
  }
};

TEST(BitReader, ExpGolombAndBits) {
  struct Case {
    const char* bits;
    uint64_t value;
  } cases[] = {{"1", 0}, {"010", 1}, {"011", 2}, {"00100", 3}, {"0001000", 7}};
  for (const auto& c : cases) {
    BitWriter w;
    w.text(c.bits);
    BitReader r(w.bytes);
    EXPECT_EQ(r.ue(), c.value) << c.bits;
    // The position must stop at the end of the code, so the zero padding of the last byte is not
    // consumed.
    EXPECT_EQ(r.position(), std::string(c.bits).size()) << c.bits;
  }

  // 31 zeros, a one and 31 ones: the largest value.
  BitWriter largest;
  // The one and the 31 ones after it form 2^32 - 1, and the decoded value is one less, 4294967294.
  largest.bits(0, 31);
  largest.bits(1, 1);
  largest.bits(0x7FFFFFFF, 31);
  EXPECT_EQ(BitReader(largest.bytes).ue(), 4294967294ull);

  // 32 zeros throw whatever follows, after reading exactly those 32 bits.
  BitReader zeros(Bytes{0, 0, 0, 0, 0xFF, 0xFF});
  EXPECT_THROW(zeros.ue(), legacy::WireError);
  EXPECT_EQ(zeros.position(), 32u);

  // 0xA5 is 10100101, so the reads give 101 and then 00101.
  BitReader r(Bytes{0xA5});
  EXPECT_EQ(r.bits(3), 0b101u);
  EXPECT_EQ(r.bits(5), 0b00101u);
  EXPECT_EQ(r.bits(0), 0u);  // at the end, reads nothing
  EXPECT_THROW(r.bits(1), legacy::WireError);

  BitReader partial(Bytes{0xFF});
  EXPECT_THROW(partial.bits(12), legacy::WireError);
  EXPECT_EQ(partial.position(), 8u);  // the bits already read stay consumed
}

TEST(CodecProbe, FourCCText) {
  EXPECT_EQ(fourCC(fourCCCode("avc1")), "avc1");
  EXPECT_EQ(fourCC(CodecProbe::kX444), "x444");
  // The top byte comes first, and 0xFF turns into the two UTF-8 bytes of U+00FF. The literal is
  // split because the \xBF escape would otherwise take in A and B as hex digits, and the zero byte
  // is appended separately because it would end a C string.
  EXPECT_EQ(fourCC(0xFF414200), std::string("\xC3\xBF" "AB") + '\0');
}

// Describes a sequence parameter set and writes it as an HEVC NAL unit. subLayerFlags must hold
// subLayers entries, or the flag block gets the wrong length. Depths are stored minus 8, so 2
// means 10 bits.
struct Sps {
  int subLayers = 0;  // sps_max_sub_layers_minus1
  int profileIdc = 1;
  std::vector<std::pair<bool, bool>> subLayerFlags;  // (profile present, level present)
  uint64_t chroma = 1, width = 640, height = 360, depthLuma = 0, depthChroma = 0;
  bool conformance = false;

  // NAL header, then the payload up to bit_depth_chroma_minus8.
  Bytes nal() const {
    BitWriter w;
    // In binary this is a zero bit, type 33 for a sequence parameter set, layer 0, and a temporal
    // id plus one of 1.
    w.bits(0x4201, 16);
    w.bits(0, 4);
    w.bits(uint64_t(subLayers), 3);
    w.bits(1, 1);
    // These 8 bits also hold the profile space and the tier flag, which stay zero while profileIdc
    // is below 32.
    w.bits(uint64_t(profileIdc), 8);
    w.bits(0x60000000, 32);  // compatibility flags
    w.bits(0x900000000000ull, 48);
    w.bits(93, 8);
    for (auto [p, l] : subLayerFlags) {
      w.bit(p);
      w.bit(l);
    }
    // With sub-layers present, the pairs are filled up to eight: one used pair and seven reserved
    // ones make 16 bits. With none, nothing is written, which the first table row covers.
    if (subLayers > 0)
      for (int i = subLayers; i < 8; ++i) w.bits(0, 2);
    // A sub-layer's profile part takes 88 bits and its level 8, each present only if flagged. A
    // parser that fails to skip either would read the later fields from the wrong place.
    for (auto [p, l] : subLayerFlags) {
      if (p) w.bits(0, 88);
      if (l) w.bits(0xFF, 8);
    }
    w.ue(0);
    w.ue(chroma);
    // The separate-plane flag exists only for a chroma value of exactly 3, so the row with 7
    // writes none although it is reported as 4:4:4.
    if (chroma == 3) w.bit(0);
    w.ue(width);
    w.ue(height);
    // Four window offsets follow only if this bit is set. The 64 x 48 row expects its width and
    // height back unchanged, so the report gives the coded size, not the cropped one.
    w.bit(conformance);
    if (conformance)
      for (int i = 0; i < 4; ++i) w.ue(uint64_t(i));
    w.ue(depthLuma);
    w.ue(depthChroma);
    w.bits(1, 1);  // more syntax follows in a real unit
    return w.bytes;
  }
};

TEST(CodecProbe, HevcSpsTable) {
  struct Case {
    const char* name;
    Sps sps;
    const char* chroma;
  } cases[] = {
      {"single layer, no reserved bits", {}, "4:2:0"},
      {"two sub-layers with profile and level", {1, 1, {{true, true}}}, "4:2:0"},
      {"three sub-layers, level only", {2, 2, {{false, true}, {false, false}}}, "4:2:0"},
      {"4:4:4 with separate-plane flag and 10 bits", {0, 4, {}, 3, 1920, 1080, 2, 2}, "4:4:4"},
      {"4:2:2 with a conformance window", {0, 4, {}, 2, 64, 48, 2, 2, true}, "4:2:2"},
      {"monochrome", {0, 1, {}, 0, 16, 16}, "4:0:0"},
      {"idc above 3 counts as 4:4:4", {0, 1, {}, 7, 16, 16}, "4:4:4"},
  };
  for (const auto& c : cases) {
    const auto map = CodecProbe::parseHEVCSPS(c.sps.nal());
    ASSERT_TRUE(map) << c.name;
    // The whole report is compared, so an extra or missing key fails as well as a wrong value.
    EXPECT_EQ(*map, (CodecProbe::Report{
                        {"general_profile_idc", c.sps.profileIdc},
                        {"chroma_format_idc", c.sps.chroma},
                        {"chroma", c.chroma},
                        {"width", c.sps.width},
                        {"height", c.sps.height},
                        {"bitDepthLuma", c.sps.depthLuma + 8},
                        {"bitDepthChroma", c.sps.depthChroma + 8},
                    }))
        << c.name;
  }
}

TEST(CodecProbe, HevcSpsShortOrEscaped) {
  // 2 header bytes and 12 payload bytes: too short for the profile, tier and level.
  const Bytes full = Sps{}.nal();
  EXPECT_FALSE(CodecProbe::parseHEVCSPS(Bytes(full.begin(), full.begin() + 14)));
  EXPECT_FALSE(CodecProbe::parseHEVCSPS(Bytes{0x42, 0x01, 0x01}));
  // Cut inside the fields after the level.
  EXPECT_FALSE(CodecProbe::parseHEVCSPS(Bytes(full.begin(), full.begin() + 16)));

  // An emulation-prevention byte after two zeros is dropped: 00 00 03 00 reads as 00 00 00.
  Sps sps;
  Bytes escaped = sps.nal();
  ASSERT_EQ(escaped[9], 0);  // constraint flags: zero bytes from payload byte 7 on
  ASSERT_EQ(escaped[10], 0);
  ASSERT_EQ(escaped[11], 0);
  // Indexes 9 and 10 are zero, so the 3 placed at index 11 has the two zeros in front that mark it
  // for removal. If it stayed, the level and the fields after it would shift by a byte and the
  // size would come out wrong.
  escaped.insert(escaped.begin() + 11, 0x03);
  const auto map = CodecProbe::parseHEVCSPS(escaped);
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)["width"], 640);
  EXPECT_EQ((*map)["height"], 360);
}

// Luma is a checkerboard of 200 and 40 in blocks of 8 bytes by 8 rows, and each chroma byte
// checked is (row + 3 * offset) % 256. Offsets count bytes in the 10-bit formats too.
TEST(CodecProbe, TestPicturePattern) {
  struct Case {
    uint32_t format;
    int chromaRows;
  } cases[] = {{CodecProbe::k420v, 180}, {CodecProbe::k422v, 360}, {CodecProbe::k444v, 360},
               {CodecProbe::kX422, 360}, {CodecProbe::kX444, 360}};
  for (const auto& c : cases) {
    const auto frame = CodecProbe::makeTestPixelBuffer(640, 360, c.format);
    ASSERT_TRUE(frame) << fourCC(c.format);
    const uint8_t* y = frame->data[0];
    const int ys = frame->linesize[0];
    EXPECT_EQ(y[0], 200);
    EXPECT_EQ(y[8], 40);
    EXPECT_EQ(y[8 * ys], 40);
    EXPECT_EQ(y[8 * ys + 8], 200);
    EXPECT_EQ(y[ys - 1], ((ys - 1) / 8) % 2 == 0 ? 200 : 40);  // the row's padding too
    const uint8_t* uv = frame->data[1];
    const int uvs = frame->linesize[1];
    EXPECT_EQ(uv[2 * uvs + 5], (2 + 15) % 256);
    // Looks at the last chroma row, so a plane filled too short shows up: with 180 rows (179 +
    // 300) % 256 is 223, with 360 rows 659 % 256 is 147.
    EXPECT_EQ(uv[(c.chromaRows - 1) * uvs + 100], (c.chromaRows - 1 + 300) % 256) << fourCC(c.format);
    // Chroma is interleaved in one plane, so there is no third.
    EXPECT_EQ(frame->data[2], nullptr);
  }
  EXPECT_FALSE(CodecProbe::makeTestPixelBuffer(640, 360, fourCCCode("BGRA")));
}

TEST(CodecProbe, RunReportsEncodersAndTrials) {
  const auto report = CodecProbe().run();
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report.begin().key(), "encoders");

  std::set<std::string> ids;
  for (const auto& encoder : report["encoders"]) {
    ASSERT_EQ(encoder.size(), 5u);
    for (const char* key : {"codec", "name", "id", "hardware", "supportsFrameReordering"})
      EXPECT_TRUE(encoder.contains(key)) << key;
    EXPECT_TRUE(encoder["codec"] == "avc1" || encoder["codec"] == "hvc1") << encoder;
    ids.insert(encoder["id"]);
  }
  EXPECT_TRUE(ids.count("libx264"));
  EXPECT_TRUE(ids.count("libx265"));

  // The order matters, because the loops below pick trials by index: 0 and 1 are HEVC, 2 and 3 are
  // H.264, and of these four the even ones ask for low latency.
  const char* names[] = {
      "HEVC Main / 420v / lowLatency", "HEVC Main / 420v", "H.264 High / 420v / lowLatency",
      "H.264 High / 420v", "HEVC (profile 未指定) / 444v", "HEVC (profile 未指定) / 422v",
      "HEVC Main42210 / 422 10bit", "HEVC (profile 未指定) / 444 10bit",
  };
  const char* formats[] = {"420v", "420v", "420v", "420v", "444v", "422v", "x422", "x444"};
  const auto& trials = report["trials"];
  ASSERT_EQ(trials.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const auto& t = trials[i];
    EXPECT_EQ(t["name"], names[i]);
    EXPECT_EQ(t["inputFormat"], formats[i]);
    const std::string session = t["session"];
    // rfind with position 0 tests for a prefix. A failed session is accepted here because the
    // encoder service refuses formats other than 420v.
    EXPECT_TRUE(session == "ok" || session.rfind("failed: ", 0) == 0) << session;
    if (session == "ok") {
      EXPECT_TRUE(t.contains("properties"));
      EXPECT_TRUE(t.contains("encode")) << t;
    }
  }

  // The 4:2:0 trials run on the software encoders of every machine.
  for (size_t i = 0; i < 4; ++i) {
    const auto& t = trials[i];
    ASSERT_EQ(t["encode"], "ok") << t;
    EXPECT_EQ(t["lowLatencyRateControl"], i % 2 == 0);
    EXPECT_GE(t["encodeMs"].get<double>(), 0.0);
    EXPECT_GT(t["bytes"].get<int>(), 0);
    EXPECT_EQ(t["keyframe"], true);
    ASSERT_TRUE(t.contains("sps")) << t;
  }
  for (size_t i : {0, 1}) {
    const auto& sps = trials[i]["sps"];
    EXPECT_EQ(sps["general_profile_idc"], 1) << sps;  // Main
    EXPECT_EQ(sps["chroma"], "4:2:0");
    EXPECT_EQ(sps["width"], 640);
    // The coded height: 360, or padded to whole coding blocks (a conformance window cuts it).
    EXPECT_GE(sps["height"].get<int>(), 360);
    // 384 is 360 rounded up to a multiple of 64, the largest HEVC coding block size.
    EXPECT_LE(sps["height"].get<int>(), 384);
    EXPECT_EQ(sps["bitDepthLuma"], 8);
  }
  // The profile the encoder really chose: at most High (a fast preset may stay at Baseline).
  // The report calls the profile set only when the stream carries the one asked for.
  for (size_t i : {2, 3}) {
    const auto& sps = trials[i]["sps"];
    // For H.264 the report carries the profile as its one field, unlike the HEVC report above.
    ASSERT_EQ(sps.size(), 1u) << sps;
    const int profile = sps["profile_idc"];
    // 66 is Baseline, 77 is Main and 100 is High.
    EXPECT_TRUE(profile == 66 || profile == 77 || profile == 100) << profile;
    const std::string set = trials[i]["properties"]["ProfileLevel"];
    if (profile == 100) {
      EXPECT_EQ(set, "ok");
    } else {
      EXPECT_TRUE(set.starts_with("not applied: asked high, the stream carries ")) << set;
    }
    if (profile == 66) {
      EXPECT_TRUE(set.ends_with("Baseline (profile_idc 66)")) << set;
    }
  }
  for (size_t i : {0, 1}) EXPECT_EQ(trials[i]["properties"]["ProfileLevel"], "ok");
}

// The encoder service takes 8-bit 4:2:0 only: a trial in another format says so, and shows
// what the software encoder makes of the picture in its own chroma format and bit depth.
TEST(CodecProbe, OtherFormatsAreEncodedAsTheyAre) {
  // profile is the one asked for, if any; pixelFormat is FFmpeg's name for the planar layout with
  // the same chroma format and bit depth as the input.
  struct Case {
    uint32_t format;
    std::optional<std::string> profile;
    const char* pixelFormat;
    const char* chroma;
    int depth;
  };
  const Case cases[] = {
      {CodecProbe::k444v, std::nullopt, "yuv444p", "4:4:4", 8},
      {CodecProbe::k422v, std::nullopt, "yuv422p", "4:2:2", 8},
      {CodecProbe::kX422, "main422-10", "yuv422p10le", "4:2:2", 10},
      {CodecProbe::kX444, std::nullopt, "yuv444p10le", "4:4:4", 10},
  };
  const AVCodec* x265 = avcodec_find_encoder_by_name("libx265");
  ASSERT_TRUE(x265);
  for (const auto& c : cases) {
    // Names the case in each failure below, including the checks that have no message of their
    // own.
    SCOPED_TRACE(c.pixelFormat);
    const auto t = CodecProbe().trial("t", VideoCodec::hevc, c.profile, c.format, false);
    EXPECT_EQ(t["session"], "failed: the encoder service takes 8-bit 4:2:0 frames (420v) only");
    // The refusal is the service's; the software encoder's result sits under direct, so the trial
    // itself has no encode entry.
    EXPECT_FALSE(t.contains("encode")) << t;
    ASSERT_TRUE(t.contains("direct")) << t;
    const auto& direct = t["direct"];
    EXPECT_EQ(direct["encoder"], "libx265");
    EXPECT_EQ(direct["pixelFormat"], c.pixelFormat);
    bool taken = false;
    // The format list may be null; otherwise AV_PIX_FMT_NONE ends it.
    for (const AVPixelFormat* f = x265->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
      taken = taken || std::string(av_get_pix_fmt_name(*f)) == c.pixelFormat;
    // libx265 can be built without 10-bit support. The report then has to name the refused format,
    // and the stream checks below are skipped.
    if (!taken) {
      EXPECT_EQ(direct["encode"], std::string("failed: libx265 here does not take ") + c.pixelFormat);
      continue;
    }
    ASSERT_EQ(direct["encode"], "ok") << direct;
    EXPECT_EQ(direct["keyframe"], true);
    EXPECT_GT(direct["bytes"].get<int>(), 0);
    ASSERT_TRUE(direct.contains("sps")) << direct;
    EXPECT_EQ(direct["sps"]["chroma"], c.chroma);
    EXPECT_EQ(direct["sps"]["bitDepthLuma"], c.depth);
    EXPECT_EQ(direct["sps"]["bitDepthChroma"], c.depth);
    // The same profile is expected in all four cases, since Main and Main 10 cover only 4:2:0.
    EXPECT_EQ(direct["sps"]["general_profile_idc"], 4) << "format range extensions";
  }
}

}  // namespace
}  // namespace tavrin
