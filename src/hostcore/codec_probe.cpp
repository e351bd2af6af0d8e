#include "hostcore/codec_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "hostcore/legacy_wire.h"
#include "hostcore/mono_clock.h"

namespace tavrin {
namespace {

constexpr int kHevcSpsType = 0x42;  // (type 33) << 1
constexpr size_t kProfileTierLevelBytes = 13;

struct TrialRow {
  const char* name;
  VideoCodec codec;
  std::optional<std::string> profile;
  uint32_t format;
  bool lowLatency;
};

std::vector<TrialRow> trialTable() {
  return {
      {"HEVC Main / 420v / lowLatency", VideoCodec::hevc, "main", CodecProbe::k420v, true},
      {"HEVC Main / 420v", VideoCodec::hevc, "main", CodecProbe::k420v, false},
      {"H.264 High / 420v / lowLatency", VideoCodec::h264, "high", CodecProbe::k420v, true},
      {"H.264 High / 420v", VideoCodec::h264, "high", CodecProbe::k420v, false},
      {"HEVC (profile 未指定) / 444v", VideoCodec::hevc, std::nullopt, CodecProbe::k444v, false},
      {"HEVC (profile 未指定) / 422v", VideoCodec::hevc, std::nullopt, CodecProbe::k422v, false},
      {"HEVC Main42210 / 422 10bit", VideoCodec::hevc, "main422-10", CodecProbe::kX422, false},
      {"HEVC (profile 未指定) / 444 10bit", VideoCodec::hevc, std::nullopt, CodecProbe::kX444, false},
  };
}

std::optional<AVPixelFormat> avFormat(uint32_t format) {
  switch (format) {
    case CodecProbe::k420v: return AV_PIX_FMT_NV12;
    case CodecProbe::k422v: return AV_PIX_FMT_NV16;
    case CodecProbe::k444v: return AV_PIX_FMT_NV24;
    case CodecProbe::kX422: return AV_PIX_FMT_P210LE;
    case CodecProbe::kX444: return AV_PIX_FMT_P410LE;
    default: return std::nullopt;
  }
}

bool vaapiWorks() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) != 0) continue;
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, entry.path().c_str(), nullptr, 0) == 0) {
      av_buffer_unref(&device);
      return true;
    }
  }
  return false;
}

bool usesVaapi(const AVCodec* codec) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (!config) return false;
    if (config->device_type == AV_HWDEVICE_TYPE_VAAPI) return true;
  }
}

// NV16 to NV12: the same planes, every other chroma row (this libswscale cannot read NV16).
YuvFramePtr nv16ToNv12(const AVFrame& picture) {
  auto frame = std::make_shared<YuvFrame>(picture.width, picture.height);
  for (int r = 0; r < picture.height; ++r)
    std::memcpy(frame->y() + size_t(r) * size_t(frame->strideY()),
                picture.data[0] + size_t(r) * size_t(picture.linesize[0]), size_t(picture.width));
  const size_t chromaBytes = size_t((picture.width + 1) / 2) * 2;
  for (int r = 0; r < frame->chromaHeight(); ++r)
    std::memcpy(frame->plane(1) + size_t(r) * size_t(frame->stride(1)),
                picture.data[1] + size_t(2 * r) * size_t(picture.linesize[1]), chromaBytes);
  return frame;
}

// The encoder takes NV12 only: every other test picture is converted (the chroma the encoder
// really produced then shows in the parsed parameter set). Null when the format cannot be read.
YuvFramePtr toNv12(const AVFrame& picture) {
  const auto source = AVPixelFormat(picture.format);
  if (source == AV_PIX_FMT_NV16 && !sws_isSupportedInput(source)) return nv16ToNv12(picture);
  if (!sws_isSupportedInput(source)) return nullptr;
  SwsContext* sws = sws_getContext(picture.width, picture.height, source, picture.width, picture.height,
                                   AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) return nullptr;
  auto frame = std::make_shared<YuvFrame>(picture.width, picture.height);
  uint8_t* planes[4] = {frame->y(), frame->plane(1), nullptr, nullptr};
  int strides[4] = {frame->strideY(), frame->stride(1), 0, 0};
  const int rows = sws_scale(sws, picture.data, picture.linesize, 0, picture.height, planes, strides);
  sws_freeContext(sws);
  return rows == picture.height ? frame : nullptr;
}

// Collects a trial's output: the encoder's callback may come from another thread, and late.
struct Output {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<EncoderService::EncodedFrame> frames;
};

CodecProbe::Report spsReport(const std::vector<uint8_t>& data, VideoCodec codec) {
  CodecProbe::Report sps;
  for (auto [begin, end] : splitAnnexB(data)) {
    const std::span<const uint8_t> nal(data.data() + begin, end - begin);
    if (codec == VideoCodec::h264) {
      if (nal.size() >= 2 && (nal[0] & 0x1F) == 7) sps = CodecProbe::Report{{"profile_idc", int(nal[1])}};
    } else if (!nal.empty() && (nal[0] & 0x7E) == kHevcSpsType) {
      if (auto parsed = CodecProbe::parseHEVCSPS(nal)) sps = *parsed;
    }
  }
  return sps;
}

std::vector<uint8_t> unescapedPayload(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (size_t i = 2; i < nal.size(); ++i) {
    uint8_t b = nal[i];
    if (zeros >= 2 && b == 3) {
      if (i + 1 >= nal.size()) break;
      b = nal[++i];
      out.push_back(b);
      zeros = b == 0 ? 1 : 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

const char* chromaName(uint64_t idc) {
  switch (idc) {
    case 0: return "4:0:0";
    case 1: return "4:2:0";
    case 2: return "4:2:2";
    default: return "4:4:4";
  }
}

}  // namespace

std::string fourCC(uint32_t code) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t byte = uint8_t(code >> shift);
    if (byte < 0x80) {
      out += char(byte);
    } else {
      out += char(0xC0 | byte >> 6);
      out += char(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

uint64_t BitReader::bits(int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    if (position_ >= bytes_.size() * 8) throw legacy::WireError::truncated();
    const int bit = bytes_[position_ / 8] >> (7 - position_ % 8) & 1;
    value = value << 1 | uint64_t(bit);
    ++position_;
  }
  return value;
}

uint64_t BitReader::ue() {
  int zeros = 0;
  while (bits(1) == 0) {
    if (++zeros == 32) throw legacy::WireError::truncated();
  }
  if (zeros == 0) return 0;
  return ((uint64_t(1) << zeros) - 1) + bits(zeros);
}

void CodecProbe::FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

CodecProbe::Report CodecProbe::run() const {
  Report trials = Report::array();
  for (const auto& row : trialTable())
    trials.push_back(trial(row.name, row.codec, row.profile, row.format, row.lowLatency));
  return Report{{"encoders", listEncoders()}, {"trials", std::move(trials)}};
}

CodecProbe::Report CodecProbe::listEncoders() {
  Report list = Report::array();
  const bool vaapi = vaapiWorks();
  void* iterator = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&iterator)) {
    if (!av_codec_is_encoder(codec)) continue;
    if (codec->id != AV_CODEC_ID_H264 && codec->id != AV_CODEC_ID_HEVC) continue;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->id);
    const bool hardware = (codec->capabilities & AV_CODEC_CAP_HARDWARE) != 0 || (vaapi && usesVaapi(codec));
    // An encoder that may hold frames back, of a codec with frame reordering.
    const bool reordering = (codec->capabilities & AV_CODEC_CAP_DELAY) != 0 && descriptor &&
                            (descriptor->props & AV_CODEC_PROP_REORDER) != 0;
    list.push_back(Report{
        {"codec", fourCC(codec->id == AV_CODEC_ID_H264 ? fourCCCode("avc1") : fourCCCode("hvc1"))},
        {"name", codec->long_name ? codec->long_name : ""},
        {"id", codec->name ? codec->name : ""},
        {"hardware", hardware},
        {"supportsFrameReordering", reordering},
    });
  }
  return list;
}

CodecProbe::Report CodecProbe::trial(const std::string& name, VideoCodec codec,
                                     const std::optional<std::string>& profile, uint32_t pixelFormat,
                                     bool lowLatency) const {
  Report map{{"name", name}, {"inputFormat", fourCC(pixelFormat)}};
  std::unique_ptr<EncoderService> encoder;
  try {
    EncoderService::Options options;
    options.profile = profile;
    options.lowLatency = lowLatency;
    options.hardLimit = true;
    encoder = std::make_unique<EncoderService>(codec, kWidth, kHeight, kFps, kBitrateKbps, options);
  } catch (const std::exception& e) {
    map["session"] = std::string("failed: ") + e.what();
    return map;
  }
  map["session"] = "ok";
  map["lowLatencyRateControl"] = encoder->lowLatencyRateControl();
  map["properties"] = encoder->propertyReport();

  const FramePtr picture = makeTestPixelBuffer(kWidth, kHeight, pixelFormat);
  const YuvFramePtr input = picture ? toNv12(*picture) : nullptr;
  if (!input) {
    map["encode"] = "pixel buffer create failed";
    return map;
  }

  auto output = std::make_shared<Output>();
  encoder->onEncoded = [output](const EncoderService::EncodedFrame& frame) {
    std::lock_guard lock(output->mutex);
    output->frames.push_back(frame);
    output->arrived.notify_all();
  };
  encoder->encode(input, 0, EncoderService::FrameMeta{0, MonoClock::nowNs(), 0, 0});
  encoder->flush();
  std::optional<EncoderService::EncodedFrame> first;
  {
    std::unique_lock lock(output->mutex);
    output->arrived.wait_for(lock, outputWait_, [&] { return !output->frames.empty(); });
    if (!output->frames.empty()) first = output->frames.front();
  }
  encoder->invalidate();
  if (!first) {
    map["encode"] = "no output";
    return map;
  }
  map["encode"] = "ok";
  map["encodeMs"] = double(first->encodedNs - first->submitNs) / 1'000'000.0;
  map["bytes"] = first->data.size();
  map["keyframe"] = first->isKeyframe;
  if (Report sps = spsReport(first->data, codec); !sps.is_null()) map["sps"] = std::move(sps);
  return map;
}

CodecProbe::FramePtr CodecProbe::makeTestPixelBuffer(int width, int height, uint32_t format) {
  const auto av = avFormat(format);
  if (!av || width <= 0 || height <= 0) return nullptr;
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = *av;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*av);
  const int planes = av_pix_fmt_count_planes(*av);
  for (int p = 0; p < planes; ++p) {
    uint8_t* base = frame->data[p];
    if (!base) continue;
    const int rows = p == 0 ? height : -((-height) >> descriptor->log2_chroma_h);
    const int bytesPerRow = frame->linesize[p];
    for (int r = 0; r < rows; ++r) {
      uint8_t* row = base + size_t(r) * size_t(bytesPerRow);
      for (int c = 0; c < bytesPerRow; ++c)
        row[c] = p == 0 ? ((r / 8 + c / 8) % 2 == 0 ? 200 : 40) : uint8_t((r + 3 * c) % 256);
    }
  }
  return frame;
}

std::optional<CodecProbe::Report> CodecProbe::parseHEVCSPS(std::span<const uint8_t> nal) {
  std::vector<uint8_t> payload = unescapedPayload(nal);
  if (payload.size() < 2) return std::nullopt;
  const int maxSubLayersMinus1 = (payload[0] >> 1) & 7;
  const int generalProfileIdc = payload[1] & 0x1F;
  if (payload.size() < kProfileTierLevelBytes) return std::nullopt;
  BitReader r(std::move(payload), kProfileTierLevelBytes * 8);
  try {
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
      profilePresent[i] = r.bits(1) != 0;
      levelPresent[i] = r.bits(1) != 0;
    }
    if (maxSubLayersMinus1 > 0)
      for (int i = maxSubLayersMinus1; i < 8; ++i) r.bits(2);
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
      if (profilePresent[i]) r.bits(88);
      if (levelPresent[i]) r.bits(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    const uint64_t chromaFormatIdc = r.ue();
    if (chromaFormatIdc == 3) r.bits(1);  // separate_colour_plane_flag
    const uint64_t width = r.ue();
    const uint64_t height = r.ue();
    if (r.bits(1) != 0)
      for (int i = 0; i < 4; ++i) r.ue();  // conformance window offsets
    const uint64_t bitDepthLuma = r.ue() + 8;
    const uint64_t bitDepthChroma = r.ue() + 8;
    return Report{
        {"general_profile_idc", generalProfileIdc},
        {"chroma_format_idc", chromaFormatIdc},
        {"chroma", chromaName(chromaFormatIdc)},
        {"width", width},
        {"height", height},
        {"bitDepthLuma", bitDepthLuma},
        {"bitDepthChroma", bitDepthChroma},
    };
  } catch (const legacy::WireError&) {
    return std::nullopt;
  }
}

}  // namespace tavrin
