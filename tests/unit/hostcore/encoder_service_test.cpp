/*
 * Tests the encoder service at two levels. The first tests feed small hand-made byte arrays to the
 * bitstream helpers and compare the whole result. The later ones run the H.264 and HEVC software
 * encoders, gather the output through callbacks and, where the content matters, decode it with
 * libavcodec. They rely on encode() delivering its frame before it returns: nothing waits or
 * flushes before the collected frames are counted. The callbacks therefore have to be set before
 * the first encode().
 */
#include "hostcore/encoder_service.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <random>

#include "colour_fixture.h"
#include "hostcore/frame_converter.h"
#include "hostcore/service_error.h"

namespace tavrin {
namespace {

using Bytes = std::vector<uint8_t>;
using Ranges = std::vector<std::pair<size_t, size_t>>;

// The expected ranges are half-open offsets of each payload, without its start code. In the first
// row the codes start at 0 and 4, so the payloads are [3, 4) and [8, 10): the zero at offset 4
// belongs to the 4-byte code and not to the payload before it.
TEST(AnnexB, SplitTable) {
  struct Case {
    const char* name;
    Bytes in;
    Ranges out;
  } cases[] = {
      {"3- and 4-byte codes", {0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB, 0xCC}, {{3, 4}, {8, 10}}},
      {"code at the end has no payload", {0xAA, 0, 0, 1}, {}},
      {"bytes before the first code belong to none", {7, 7, 0, 0, 1, 5}, {{5, 6}}},
      {"empty payload between codes left out", {0, 0, 1, 0, 0, 1, 9}, {{6, 7}}},
      {"too short", {0, 0}, {}},
      {"no code", {1, 2, 3, 4, 5}, {}},
      {"4-byte code needs its fourth byte", {0, 0, 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAnnexB(c.in), c.out) << c.name;
}

// Each big-endian length field is replaced by a 4-byte start code, whatever the field size. Bad
// input ends the conversion but keeps the units already converted. In the last row a 32-bit sum of
// offset 4 and length 0xFFFFFFFF would wrap to 3 and look as if it fitted.
TEST(AnnexB, LengthPrefixedTable) {
  struct Case {
    const char* name;
    Bytes in;
    int size;
    Bytes out;
  } cases[] = {
      {"two units", {0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}, 4, {0, 0, 0, 1, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}},
      {"zero length ends", {0, 0, 0, 1, 0xAA, 0, 0, 0, 0, 0xCC}, 4, {0, 0, 0, 1, 0xAA}},
      {"overlong unit ends", {0, 0, 0, 1, 0xAA, 0, 0, 0, 9, 0xCC}, 4, {0, 0, 0, 1, 0xAA}},
      {"two leftover bytes dropped", {0, 0, 0, 1, 0xAA, 0, 0}, 4, {0, 0, 0, 1, 0xAA}},
      {"2-byte fields", {0, 1, 0xAA, 0, 2, 0xBB, 0xCC}, 2, {0, 0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB, 0xCC}},
      {"shorter than a field", {0, 0, 1}, 4, {}},
      {"field size 0", {0, 0, 0, 1, 0xAA}, 0, {}},
      {"huge length does not wrap", {0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, 4, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncoderService::lengthPrefixedToAnnexB(c.in, c.size), c.out) << c.name;
}

TEST(AnnexB, ParameterSetsTable) {
  // The first byte of each unit carries its type. For H.264 it is the low five bits: 0x67 gives 7
  // (SPS) and 0x68 gives 8 (PPS). For HEVC it is bits 1 to 6: 0x40, 0x42 and 0x44 give 32, 33 and
  // 34 (VPS, SPS, PPS).
  const Bytes sps{0x67, 1, 2}, pps{0x68, 3}, vps{0x40, 1, 5}, hsps{0x42, 1, 6}, hpps{0x44, 1, 7};
  auto annexB = [](std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const auto& n : nals) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), n.begin(), n.end());
    }
    return out;
  };
  // The expected result is the sets as Annex B plus the length field size, which is 4 where the
  // input names none. In avcC the low two bits of the fifth byte hold that size minus one: 0xFF
  // gives 4 and 0xFD gives 2. The truncated PPS claims 9 bytes where one is left, so it is dropped
  // while the SPS before it is kept.
  struct Case {
    const char* name;
    Bytes config;
    VideoCodec codec;
    ParameterSets out;
  } cases[] = {
      {"H.264 Annex B: SEI and slice left out",
       annexB({{0x06, 9}, sps, pps, {0x65, 0x88}}), VideoCodec::h264, {annexB({sps, pps}), 4}},
      {"HEVC Annex B: VPS, SPS, PPS in order",
       annexB({vps, hsps, hpps, {0x26, 1, 0xAF}}), VideoCodec::hevc, {annexB({vps, hsps, hpps}), 4}},
      {"avcC with 4-byte lengths",
       {1, 0x64, 0, 0x28, 0xFF, 0xE1, 0, 3, 0x67, 1, 2, 1, 0, 2, 0x68, 3}, VideoCodec::h264, {annexB({sps, pps}), 4}},
      {"avcC with 2-byte lengths, truncated PPS left out",
       {1, 0x64, 0, 0x28, 0xFD, 0xE1, 0, 3, 0x67, 1, 2, 1, 0, 9, 0x68}, VideoCodec::h264, {annexB({sps}), 2}},
      {"hvcC arrays",
       [&] {
         // The fixed part of an hvcC record puts the length size at offset 21 and the array count
         // at offset 22, hence 21 bytes before the two pushes. The low two bits of 0x0F are 3,
         // which means 4-byte lengths.
         Bytes c(21, 0);
         c[0] = 1;
         c.push_back(0x0F);  // length size 4
         c.push_back(3);     // arrays
         for (const Bytes* n : {&vps, &hsps, &hpps}) {
           // Each array holds one unit: the NAL type (0x40 >> 1 is 32 for the VPS), a 16-bit count
           // of 1, then a 16-bit length. The high length byte can stay 0 because the units are
           // three bytes long.
           c.insert(c.end(), {uint8_t((*n)[0] >> 1), 0, 1, 0, uint8_t(n->size())});
           c.insert(c.end(), n->begin(), n->end());
         }
         return c;
       }(),
       VideoCodec::hevc, {annexB({vps, hsps, hpps}), 4}},
      {"unknown record", {2, 0, 0}, VideoCodec::h264, {{}, 4}},
      {"empty", {}, VideoCodec::hevc, {{}, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(EncoderService::parameterSets(c.config, c.codec), c.out) << c.name;
}

TEST(VideoCodec, RawValues) {
  EXPECT_EQ(videoCodecFromRaw(1), VideoCodec::hevc);
  EXPECT_EQ(videoCodecFromRaw(2), VideoCodec::h264);
  // 0 and 3 lie just outside the two valid values and must give no codec instead of a default.
  EXPECT_EQ(videoCodecFromRaw(0), std::nullopt);
  EXPECT_EQ(videoCodecFromRaw(3), std::nullopt);
  EXPECT_STREQ(videoCodecName(VideoCodec::hevc), "HEVC");
  EXPECT_STREQ(videoCodecName(VideoCodec::h264), "H.264");
}

// ---------------------------------------------------------------------------------------------
// The real encoders, checked by decoding their output with libavcodec.

struct DecoderFree {
  // avcodec_free_context clears the pointer it is given, so it gets the address of this by-value
  // copy.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// The tags and timing of one decoded picture, with a counted reference to its samples, so it stays
// readable after the decoder has moved on or is gone.
struct Decoded {
  int width, height;
  AVColorPrimaries primaries;
  AVColorTransferCharacteristic trc;
  AVColorSpace space;
  AVColorRange range;
  AVPictureType type;
  int64_t pts;
  std::shared_ptr<const AVFrame> picture;
};

// Deleter for the shared picture. av_frame_free needs the address of a non-const pointer, so the
// const is cast away here, where the last owner lets go.
void freeFrame(const AVFrame* f) {
  AVFrame* owned = const_cast<AVFrame*>(f);
  av_frame_free(&owned);
}

class Decoder {
 public:
  explicit Decoder(VideoCodec codec)
      : ctx_(avcodec_alloc_context3(avcodec_find_decoder(codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264))) {
    // With frame threading libavcodec holds pictures back for several packets. One thread lets the
    // tests demand a picture from the same call that supplied the access unit.
    ctx_->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx_.get(), ctx_->codec, nullptr), 0);
  }
  // Decodes one access unit and returns the pictures it produced.
  std::vector<Decoded> decode(const Bytes& au, int64_t pts) {
    AVPacket* p = av_packet_alloc();
    // The packet only borrows the bytes of au. It has no buffer reference, so libavcodec makes its
    // own copy where it has to keep them, and av_packet_free releases the packet without touching
    // au.
    p->data = const_cast<uint8_t*>(au.data());
    p->size = int(au.size());
    p->pts = pts;
    EXPECT_EQ(avcodec_send_packet(ctx_.get(), p), 0);
    av_packet_free(&p);
    std::vector<Decoded> out;
    AVFrame* f = av_frame_alloc();
    // Receives until the decoder has no further picture for now. An error ends the loop as well
    // and shows up in the callers as a missing picture.
    while (avcodec_receive_frame(ctx_.get(), f) == 0) {
      // av_frame_clone takes a new reference to the samples, so f can be unreferenced and filled
      // again in the next round.
      out.push_back({f->width, f->height, f->color_primaries, f->color_trc, f->colorspace, f->color_range,
                     f->pict_type, f->pts, std::shared_ptr<const AVFrame>(av_frame_clone(f), freeFrame)});
      av_frame_unref(f);
    }
    av_frame_free(&f);
    return out;
  }

 private:
  std::unique_ptr<AVCodecContext, DecoderFree> ctx_;
};

// Lists the unit types in stream order, read from the first payload byte: 0x65 & 0x1f is 5 for
// H.264, (0x26 >> 1) & 0x3f is 19 for HEVC. That byte exists because splitAnnexB leaves empty
// payloads out.
std::vector<int> nalTypes(const Bytes& au, VideoCodec codec) {
  std::vector<int> types;
  for (auto [b, e] : splitAnnexB(au)) types.push_back(codec == VideoCodec::h264 ? (au[b] & 0x1f) : ((au[b] >> 1) & 0x3f));
  return types;
}

// Every NAL unit after a 4-byte start code: rebuilding from the ranges gives the same bytes.
bool allStartCodesLong(const Bytes& au) {
  // A 3-byte code comes back one byte longer and bytes before the first code are lost, so either
  // makes the comparison fail.
  Bytes rebuilt;
  for (auto [b, e] : splitAnnexB(au)) {
    rebuilt.insert(rebuilt.end(), {0, 0, 0, 1});
    rebuilt.insert(rebuilt.end(), au.begin() + long(b), au.begin() + long(e));
  }
  return rebuilt == au;
}

// A picture that changes everywhere from frame to frame: hard to compress, so the bit rate shows.
YuvFramePtr noisyFrame(int w, int h, uint32_t seed) {
  auto f = std::make_shared<YuvFrame>(w, h);
  // The same seed gives the same picture, which keeps runs comparable. Luma falls in 16 to 215 and
  // chroma in 64 to 191, inside the limited range. The chroma loop writes w bytes a row because U
  // and V are interleaved in plane 1.
  std::mt19937 rng(seed);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) f->y()[row * f->strideY() + col] = uint8_t(16 + rng() % 200);
  for (int row = 0; row < f->chromaHeight(); ++row)
    for (int col = 0; col < w; ++col) f->plane(1)[row * f->stride(1) + col] = uint8_t(64 + rng() % 128);
  return f;
}

struct Collected {
  std::vector<EncoderService::EncodedFrame> frames;
  std::vector<EncoderService::FrameMeta> failed;
};

// Stores copies of what the encoder reports, so the frames stay valid after the callback returns.
// The callbacks hold c by reference, so c must exist during each encode().
void collect(EncoderService& e, Collected& c) {
  e.onEncoded = [&c](const EncoderService::EncodedFrame& f) { c.frames.push_back(f); };
  e.onFailed = [&c](const EncoderService::FrameMeta& m) { c.failed.push_back(m); };
}

// Keeps the tests on the software encoders, so that the results do not depend on the graphics
// hardware of the machine.
EncoderService::Options software() {
  EncoderService::Options o;
  o.allowHardware = false;
  return o;
}

class EncoderCodecTest : public testing::TestWithParam<VideoCodec> {};

TEST_P(EncoderCodecTest, OutputDecodesAtTheConfiguredSizeInOrderWithBt709Tags) {
  const VideoCodec codec = GetParam();
  EncoderService enc(codec, 320, 240, 30, 1000, software());
  EXPECT_TRUE(enc.lowLatencyRateControl());
  Collected got;
  collect(enc, got);
  for (uint32_t i = 0; i < 12; ++i) {
    // Each field follows its own formula, so swapped fields would show. The last one lies above 32
    // bits (shift binds tighter than |), so cutting it to 32 bits would show too.
    const EncoderService::FrameMeta meta{i + 100, 1000u * i + 7, i * 3, 1ull << 40 | i};
    enc.encode(noisyFrame(320, 240, i), int64_t(i) * 33'333'333, meta);
  }
  ASSERT_EQ(got.frames.size(), 12u) << "one access unit per frame, nothing held back";
  EXPECT_TRUE(got.failed.empty());

  Decoder dec(codec);
  std::vector<Decoded> pictures;
  for (size_t i = 0; i < got.frames.size(); ++i) {
    const auto& f = got.frames[i];
    EXPECT_EQ(f.meta, (EncoderService::FrameMeta{uint32_t(i) + 100, 1000u * i + 7, uint32_t(i) * 3, 1ull << 40 | i}));
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
    EXPECT_LE(f.submitNs, f.encodedNs);
    EXPECT_TRUE(allStartCodesLong(f.data)) << "frame " << i;
    EXPECT_EQ(f.isKeyframe, i == 0) << "frame " << i;
    auto out = dec.decode(f.data, int64_t(i));
    ASSERT_EQ(out.size(), 1u) << "frame " << i << " decodes at once: no reordering";
    pictures.push_back(out[0]);
  }
  // The first packet: a key frame beginning with every parameter set.
  const auto types = nalTypes(got.frames[0].data, codec);
  if (codec == VideoCodec::h264) {
    ASSERT_GE(types.size(), 3u);
    // 7 and 8 are SPS and PPS. Only the start and the end of the list are fixed, so other units
    // such as SEI may stand between them and the slice.
    EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 2), (std::vector<int>{7, 8}));
    EXPECT_EQ(types.back(), 5);  // IDR slice
  } else {
    ASSERT_GE(types.size(), 4u);
    // 32, 33 and 34 are VPS, SPS and PPS. The two types accepted for the last unit are the two
    // kinds of HEVC IDR slice.
    EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}));
    EXPECT_TRUE(types.back() == 19 || types.back() == 20);  // IDR slice
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    const auto& p = pictures[i];
    EXPECT_EQ(p.pts, int64_t(i));
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    EXPECT_NE(p.type, AV_PICTURE_TYPE_B);
    EXPECT_EQ(p.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(p.trc, AVCOL_TRC_BT709);
    EXPECT_EQ(p.space, AVCOL_SPC_BT709);
    // AVCOL_RANGE_MPEG is libavcodec's name for limited range.
    EXPECT_EQ(p.range, AVCOL_RANGE_MPEG);
  }
}

// The swatches decode back to their colours whichever layout the frame comes in: the encoder's
// own (no copy) and the other one (repacked).
TEST_P(EncoderCodecTest, SwatchesDecodeBackToTheirColoursFromEitherLayout) {
  const VideoCodec codec = GetParam();
  test::SwatchPicture fixture;
  FrameConverter converter(1);
  for (PixelLayout layout : {PixelLayout::nv12, PixelLayout::i420}) {
    EncoderService enc(codec, test::SwatchPicture::width(), test::SwatchPicture::height(), 30, 4000, software());
    EXPECT_EQ(enc.inputLayout(), codec == VideoCodec::hevc ? PixelLayout::i420 : PixelLayout::nv12);
    Collected got;
    collect(enc, got);
    enc.encode(converter.convert(fixture.view(), fixture.width(), fixture.height(), layout), 0, {});
    ASSERT_EQ(got.frames.size(), 1u) << pixelLayoutName(layout);
    Decoder dec(codec);
    const auto out = dec.decode(got.frames[0].data, 0);
    ASSERT_EQ(out.size(), 1u) << pixelLayoutName(layout);
    const AVFrame& p = *out[0].picture;
    ASSERT_EQ(p.format, AV_PIX_FMT_YUV420P);
    for (size_t i = 0; i < test::swatches().size(); ++i) {
      // The samples are taken at tile centres, away from the edges where coding blurs neighbouring
      // colours. The tolerance of 4 leaves room for lossy coding. Chroma planes are half as wide
      // and high, so luma point (16, 16) is read at (8, 8) in U and V.
      const auto want = test::bt709Limited(test::swatches()[i]);
      const auto [x, y] = test::SwatchPicture::centre(i, p.width, p.height);
      const std::string what = std::string(test::swatches()[i].name) + " from " + pixelLayoutName(layout);
      EXPECT_NEAR(p.data[0][y * p.linesize[0] + x], want.y, 4) << what;
      EXPECT_NEAR(p.data[1][y / 2 * p.linesize[1] + x / 2], want.u, 4) << what;
      EXPECT_NEAR(p.data[2][y / 2 * p.linesize[2] + x / 2], want.v, 4) << what;
    }
  }
}

TEST_P(EncoderCodecTest, KeyFrameOnRequestOnlyThen) {
  const VideoCodec codec = GetParam();
  EncoderService enc(codec, 256, 144, 30, 800, software());
  Collected got;
  collect(enc, got);
  for (uint32_t i = 0; i < 10; ++i) {
    // Asked for before frame 5 is submitted, so frame 5 itself has to be the key frame.
    if (i == 5) enc.requestKeyframe();
    enc.encode(noisyFrame(256, 144, i), int64_t(i) * 33'000'000, {i, 0, 0, 0});
  }
  ASSERT_EQ(got.frames.size(), 10u);
  Decoder dec(codec);
  for (size_t i = 0; i < got.frames.size(); ++i) {
    const auto& f = got.frames[i];
    EXPECT_EQ(f.isKeyframe, i == 0 || i == 5) << "frame " << i;
    const auto types = nalTypes(f.data, codec);
    // Parameter sets go with key frames only: an H.264 frame then starts with type 7 and an HEVC
    // frame with type 32.
    const bool startsWithParameterSets = codec == VideoCodec::h264 ? types.front() == 7 : types.front() == 32;
    EXPECT_EQ(startsWithParameterSets, f.isKeyframe) << "frame " << i;
    auto out = dec.decode(f.data, int64_t(i));
    ASSERT_EQ(out.size(), 1u);
    if (f.isKeyframe) EXPECT_EQ(out[0].type, AV_PICTURE_TYPE_I);
  }
  // The requested key frame is an IDR: a fresh decoder can start there.
  Decoder fresh(codec);
  EXPECT_EQ(fresh.decode(got.frames[5].data, 5).size(), 1u);
}

TEST_P(EncoderCodecTest, LowerBitRateGivesFewerBytesAlsoAfterARunTimeChange) {
  const VideoCodec codec = GetParam();
  // Encodes 30 frames at the starting rate and 30 more after the optional change, and returns the
  // size of the second half. The three runs use the same noise seeds, so only the rates differ.
  auto run = [&](int startKbps, std::optional<int> changeTo) {
    EncoderService enc(codec, 320, 240, 30, startKbps, software());
    Collected got;
    collect(enc, got);
    for (uint32_t i = 0; i < 30; ++i) enc.encode(noisyFrame(320, 240, i), int64_t(i) * 33'333'333, {i, 0, 0, 0});
    if (changeTo) enc.setBitrate(*changeTo);
    size_t before = got.frames.size();
    for (uint32_t i = 30; i < 60; ++i) enc.encode(noisyFrame(320, 240, i), int64_t(i) * 33'333'333, {i, 0, 0, 0});
    EXPECT_EQ(got.frames.size(), 60u);
    size_t bytes = 0;
    // Starts one frame late: with before at 30 it adds up frames 31 to 59. Frame 30 may be an IDR
    // after a reopen, and its size would hide the effect of the lower rate.
    for (size_t i = before + 1; i < got.frames.size(); ++i) bytes += got.frames[i].data.size();
    // libx264 takes the new rate between frames; the HEVC encoder is reopened with an IDR.
    if (changeTo) EXPECT_EQ(got.frames[before].isKeyframe, codec == VideoCodec::hevc);
    Decoder dec(codec);
    for (size_t i = 0; i < got.frames.size(); ++i) EXPECT_EQ(dec.decode(got.frames[i].data, int64_t(i)).size(), 1u);
    return bytes;
  };
  const size_t high = run(3000, std::nullopt);
  const size_t low = run(300, std::nullopt);
  const size_t lowered = run(3000, 300);
  // The rates differ by a factor of ten, but only a factor of two is demanded, since noise keeps
  // the encoder from meeting a low rate exactly.
  EXPECT_LT(low * 2, high);
  EXPECT_LT(lowered * 2, high);
}

TEST_P(EncoderCodecTest, NothingAfterInvalidate) {
  EncoderService enc(GetParam(), 128, 96, 30, 500, software());
  Collected got;
  collect(enc, got);
  enc.encode(noisyFrame(128, 96, 1), 0, {1, 0, 0, 0});
  ASSERT_EQ(got.frames.size(), 1u);
  enc.invalidate();
  // Taken after invalidate(), so the comparison at the end shows that setBitrate() no longer
  // reaches the encoder.
  const auto report = enc.propertyReport();
  enc.setBitrate(100);
  enc.encode(noisyFrame(128, 96, 2), 33'000'000, {2, 0, 0, 0});
  enc.flush();
  EXPECT_EQ(got.frames.size(), 1u);
  EXPECT_TRUE(got.failed.empty());
  EXPECT_EQ(enc.propertyReport(), report);
}

TEST_P(EncoderCodecTest, WrongSizeFrameFailsWithoutBreakingTheStream) {
  EncoderService enc(GetParam(), 128, 96, 30, 500, software());
  Collected got;
  collect(enc, got);
  // The first frame has the wrong width, so it must be reported through onFailed and leave the
  // encoder usable.
  enc.encode(noisyFrame(160, 96, 1), 0, {1, 0, 0, 0});
  ASSERT_EQ(got.failed.size(), 1u);
  EXPECT_EQ(got.failed[0].frameNo, 1u);
  enc.encode(noisyFrame(128, 96, 2), 1'000'000, {2, 0, 0, 0});
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_TRUE(got.frames[0].isKeyframe) << "the key frame owed to the first frame is still forced";

  enc.encode(noisyFrame(128, 96, 3), 2'000'000, {3, 0, 0, 0});
  enc.requestKeyframe();
  enc.encode(noisyFrame(128, 64, 4), 3'000'000, {4, 0, 0, 0});  // the requested frame fails
  enc.encode(noisyFrame(128, 96, 5), 4'000'000, {5, 0, 0, 0});
  ASSERT_EQ(got.frames.size(), 3u);
  // Frame 3 was encoded before the request, so it stays an ordinary frame; the request passes over
  // failed frame 4 to frame 5.
  EXPECT_FALSE(got.frames[1].isKeyframe);
  EXPECT_TRUE(got.frames[2].isKeyframe) << "a requested key frame lost with its frame is forced on the next";
  EXPECT_EQ(got.failed.size(), 2u);
}

TEST_P(EncoderCodecTest, WithHelperThreadsEachFrameStillComesOutOfItsOwnCall) {
  // Threads share the work of one frame; none may hold a frame back for a later call.
  for (int threads : {2, 4}) {
    EncoderService::Options o = software();
    o.threads = threads;
    EncoderService enc(GetParam(), 640, 360, 60, 2000, o);
    Collected got;
    collect(enc, got);
    for (uint32_t i = 0; i < 8; ++i) {
      enc.encode(noisyFrame(640, 360, i), int64_t(i) * 16'666'667, {i, 0, 0, 0});
      // Counted after each call and not at the end, because a frame delivered one call late would
      // still give the right total.
      ASSERT_EQ(got.frames.size(), i + 1) << threads << " threads, frame " << i;
      EXPECT_EQ(got.frames.back().meta.frameNo, i);
    }
  }
}

// GoogleTest allows only letters, digits and underscores in these names, so the display name
// "H.264" could not be used.
INSTANTIATE_TEST_SUITE_P(Codecs, EncoderCodecTest, testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return info.param == VideoCodec::h264 ? "H264" : "HEVC"; });

TEST(EncoderService, AStrictLimitHoldsARateLoweredAtRunTimeOnHardContent) {
  // A network target: a second after the rate falls to an eighth, each second carries no more
  // than it, also on noise that no quantiser makes cheap (with the loose limit, half as much
  // again, for as long as the noise lasts).
  EncoderService::Options o = software();
  o.strictLimit = true;
  EncoderService enc(VideoCodec::h264, 480, 272, 30, 8000, o);
  Collected got;
  collect(enc, got);
  for (uint32_t i = 0; i < 30; ++i) enc.encode(noisyFrame(480, 272, i), int64_t(i) * 33'333'333, {i, 0, 0, 0});
  enc.setBitrate(1000);
  for (uint32_t i = 30; i < 120; ++i) enc.encode(noisyFrame(480, 272, i), int64_t(i) * 33'333'333, {i, 0, 0, 0});
  ASSERT_EQ(got.frames.size(), 120u);
  // Frames 30 to 59 are the second in which the rate settles and are not measured. Frames 60 to 89
  // and 90 to 119 are checked separately, so one cheap second cannot hide an expensive one.
  for (size_t second = 2; second < 4; ++second) {
    size_t bytes = 0;
    for (size_t i = second * 30; i < (second + 1) * 30; ++i) bytes += got.frames[i].data.size();
    // Thirty frames are one second, so bytes * 8 / 1000 is the rate in kbit/s. The limit of 1100
    // is the target plus a tenth, or 137,500 bytes.
    EXPECT_LT(double(bytes) * 8 / 1000, 1.1 * 1000) << "second " << second;
  }
}

TEST(EncoderService, HardLimitIsReported) {
  EncoderService::Options o = software();
  o.hardLimit = true;
  EncoderService limited(VideoCodec::h264, 128, 96, 30, 8000, o);
  EXPECT_EQ(limited.propertyReport().at("AverageBitRate"), "ok");
  EXPECT_EQ(limited.propertyReport().at("DataRateLimits"), "ok");
  EncoderService plain(VideoCodec::h264, 128, 96, 30, 8000, software());
  // The entry must be absent without a hard limit, not merely hold another value.
  EXPECT_EQ(plain.propertyReport().count("DataRateLimits"), 0u);
}

TEST(EncoderService, UnusableSizeThrowsAServiceError) {
  try {
    EncoderService enc(VideoCodec::h264, 0, 96, 30, 500, software());
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.domain(), "EncoderService");
  }
  // An odd width is refused too: 4:2:0 chroma has half the luma width, and 127 does not halve
  // evenly.
  EXPECT_THROW(EncoderService(VideoCodec::hevc, 127, 96, 30, 500, software()), ServiceError);
}

}  // namespace
}  // namespace tavrin
