/*
 * Measures what encoders make of one synthetic picture and records the outcome as JSON values; a
 * failed step becomes text in its trial's own map, so later trials still run. An 8-bit 4:2:0 trial
 * copies the picture into the service's frame type, submits it and waits on a condition variable
 * for the callback. The other known formats are split into planar form and encoded directly
 * through libavcodec. Encoded bytes from both routes go to spsReport(), which looks for a sequence
 * parameter set, using BitReader for HEVC. On the service route, the profile found there can
 * overrule the service's own property report.
 */
#include "hostcore/codec_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libavutil/opt.h>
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
// One byte holds the parameter set id, sub-layer count and nesting flag; twelve more hold the
// general profile, tier and level. Bit reading therefore starts at bit 104.
constexpr size_t kProfileTierLevelBytes = 13;

struct TrialRow {
  const char* name;
  VideoCodec codec;
  std::optional<std::string> profile;
  uint32_t format;
  bool lowLatency;
};

// The 420v rows go through the encoder service and the others through encodeDirectly(). The
// profile strings must be names libavcodec knows, since the direct route ends its trial when the
// option is refused.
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

// An unknown code gives no format, and makeTestPixelBuffer() then returns null.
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

// Opening a device is the test: a render node may exist without a working driver behind it. The
// first node that opens settles the answer, and the context is released at once. With the
// error_code overload, a missing /dev/dri gives an empty range and so false, not an exception.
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

// The configuration list has no count; a null entry marks its end.
bool usesVaapi(const AVCodec* codec) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (!config) return false;
    if (config->device_type == AV_HWDEVICE_TYPE_VAAPI) return true;
  }
}

// The 420v test picture as the encoder service's frame (the same two planes).
YuvFramePtr toYuvFrame(const AVFrame& picture) {
  // The copies below assume one luma plane and one interleaved chroma plane of single bytes. A
  // null result is reported by trial() as a failed pixel buffer.
  if (picture.format != AV_PIX_FMT_NV12) return nullptr;
  auto frame = std::make_shared<YuvFrame>(picture.width, picture.height);
  // Copied row by row because the two frames may pad their rows to different strides.
  for (int r = 0; r < picture.height; ++r)
    std::memcpy(frame->y() + size_t(r) * size_t(frame->strideY()),
                picture.data[0] + size_t(r) * size_t(picture.linesize[0]), size_t(picture.width));
  // One U and V byte pair serves two luma columns, rounded up: width 640 gives 320 pairs or 640
  // bytes, width 641 gives 321 pairs or 642 bytes.
  const size_t chromaBytes = size_t((picture.width + 1) / 2) * 2;
  for (int r = 0; r < frame->chromaHeight(); ++r)
    std::memcpy(frame->plane(1) + size_t(r) * size_t(frame->stride(1)),
                picture.data[1] + size_t(r) * size_t(picture.linesize[1]), chromaBytes);
  return frame;
}

// The planar format a software encoder takes for a two-plane test picture: the same chroma
// subsampling and bit depth.
AVPixelFormat planarOf(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_NV12: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_NV16: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_NV24: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_P210LE: return AV_PIX_FMT_YUV422P10LE;
    case AV_PIX_FMT_P410LE: return AV_PIX_FMT_YUV444P10LE;
    default: return AV_PIX_FMT_NONE;
  }
}

// Splits the interleaved chroma plane of a two-plane picture into two planes. 10-bit samples
// of the two-plane formats sit in the high bits of 16; the planar formats keep them low.
CodecProbe::FramePtr toPlanar(const AVFrame& picture, AVPixelFormat target) {
  // The caller must pass the target planarOf() gives for this picture: the loops take chroma size
  // and sample width from the target and apply them to the source as well.
  CodecProbe::FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = target;
  frame->width = picture.width;
  frame->height = picture.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(target);
  const bool wide = d->comp[0].depth > 8;
  // Negating around the shift rounds up instead of down. Width 5 with a shift of 1 gives -((-5) >>
  // 1) = 3, so the last odd column keeps its chroma sample.
  const int chromaWidth = -((-picture.width) >> d->log2_chroma_w);
  const int chromaHeight = -((-picture.height) >> d->log2_chroma_h);
  auto sample = [&](const uint8_t* row, int i) -> uint16_t {
    if (!wide) return row[i];
    // The two bytes are joined low byte first, then moved down by six bits: 0x40 and 0x80 make
    // 0x8040, which becomes 513. The lowest six bits are dropped.
    return uint16_t((row[2 * i] | row[2 * i + 1] << 8) >> 6);
  };
  auto put = [&](uint8_t* row, int i, uint16_t v) {
    if (!wide) row[i] = uint8_t(v);
    else std::memcpy(row + 2 * i, &v, 2);  // little-endian host
  };
  for (int r = 0; r < picture.height; ++r) {
    const uint8_t* in = picture.data[0] + size_t(r) * size_t(picture.linesize[0]);
    uint8_t* out = frame->data[0] + size_t(r) * size_t(frame->linesize[0]);
    for (int c = 0; c < picture.width; ++c) put(out, c, sample(in, c));
  }
  for (int r = 0; r < chromaHeight; ++r) {
    const uint8_t* in = picture.data[1] + size_t(r) * size_t(picture.linesize[1]);
    uint8_t* u = frame->data[1] + size_t(r) * size_t(frame->linesize[1]);
    uint8_t* v = frame->data[2] + size_t(r) * size_t(frame->linesize[2]);
    // Indexes count samples, not bytes, so the same loop serves both depths: even samples are U,
    // odd ones V.
    for (int c = 0; c < chromaWidth; ++c) {
      put(u, c, sample(in, 2 * c));
      put(v, c, sample(in, 2 * c + 1));
    }
  }
  return frame;
}

// The format list ends with AV_PIX_FMT_NONE. An encoder that publishes no list counts as not
// taking the format.
bool takes(const AVCodec* codec, AVPixelFormat format) {
  if (!codec->pix_fmts) return false;
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == format) return true;
  return false;
}

// H.264 profile_idc (with constraint_set1 for Baseline) and HEVC general_profile_idc, named.
std::string profileName(VideoCodec codec, int idc, bool constrained) {
  if (codec == VideoCodec::hevc) {
    switch (idc) {
      case 1: return "Main";
      case 2: return "Main 10";
      case 3: return "Main Still Picture";
      case 4: return "Format Range Extensions";
      default: return "profile " + std::to_string(idc);
    }
  }
  switch (idc) {
    case 66: return constrained ? "Constrained Baseline" : "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return "High 10";
    case 122: return "High 4:2:2";
    case 244: return "High 4:4:4 Predictive";
    default: return "profile " + std::to_string(idc);
  }
}

// The profile_idc a libavcodec profile name asks for; none for a name not known here.
std::optional<int> askedIdc(VideoCodec codec, const std::string& profile) {
  if (codec == VideoCodec::hevc) {
    if (profile == "main") return 1;
    if (profile == "main10") return 2;
    if (profile == "mainstillpicture") return 3;
    // The range extension profiles share one idc, so a prefix is enough: "main422-10" gives 4.
    // Plain "main" and "main10" have already been matched above.
    if (profile.rfind("main4", 0) == 0 || profile.rfind("main12", 0) == 0) return 4;
    return std::nullopt;
  }
  if (profile == "baseline" || profile == "constrained_baseline") return 66;
  if (profile == "main") return 77;
  if (profile == "high") return 100;
  if (profile == "high10") return 110;
  if (profile == "high422") return 122;
  if (profile == "high444" || profile == "high444p") return 244;
  return std::nullopt;
}

// Collects a trial's output: the encoder's callback may come from another thread, and late.
struct Output {
  // Guards frames. The waiting trial and the encoder's callback both take it before touching the
  // vector.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<EncoderService::EncodedFrame> frames;
};

// The profile a stream's sequence parameter set names: profile_idc and, for H.264 Baseline,
// whether constraint_set1 makes it Constrained Baseline.
struct Carried {
  int idc = 0;
  bool constrained = false;
};

// Returns a null report when no readable parameter set is found, and then leaves carried
// untouched. If the data holds several, the last readable one wins.
CodecProbe::Report spsReport(const std::vector<uint8_t>& data, VideoCodec codec,
                             std::optional<Carried>* carried = nullptr) {
  CodecProbe::Report sps;
  for (auto [begin, end] : splitAnnexB(data)) {
    const std::span<const uint8_t> nal(data.data() + begin, end - begin);
    if (codec == VideoCodec::h264) {
      // The low five bits of the first byte are the unit type, 7 being a sequence parameter set.
      // The next byte is profile_idc, and bit 0x40 of the one after is constraint_set1. Bytes 67
      // 42 C0 thus give idc 66, constrained.
      if (nal.size() >= 2 && (nal[0] & 0x1F) == 7) {
        sps = CodecProbe::Report{{"profile_idc", int(nal[1])}};
        if (carried) *carried = Carried{nal[1], nal.size() >= 3 && (nal[2] & 0x40) != 0};
      }
    } else if (!nal.empty() && (nal[0] & 0x7E) == kHevcSpsType) {
      if (auto parsed = CodecProbe::parseHEVCSPS(nal)) {
        sps = *parsed;
        if (carried) *carried = Carried{sps["general_profile_idc"].get<int>(), false};
      }
    }
  }
  return sps;
}

// The encoder service reports a profile as set when libavcodec took the option; the encoder
// may still write another one (libx264's fastest preset uses no High tool and says Baseline).
// The report says what the stream carries.
void checkProfile(CodecProbe::Report& properties, VideoCodec codec, const std::string& asked,
                  const Carried& carried) {
  // Only an "ok" is revised; any other entry already says something about the option and stays.
  if (!properties.contains("ProfileLevel") || properties["ProfileLevel"] != "ok") return;
  // A name askedIdc() does not know cannot match, so it also ends as "not applied". For "high" the
  // wanted idc is 100; a stream with 66 and constraint_set1 is reported as carrying Constrained
  // Baseline.
  const auto wanted = askedIdc(codec, asked);
  if (wanted && *wanted == carried.idc) return;
  properties["ProfileLevel"] = "not applied: asked " + asked + ", the stream carries " +
                               profileName(codec, carried.idc, carried.constrained) + " (profile_idc " +
                               std::to_string(carried.idc) + ")";
}

// Drops the two-byte HEVC unit header and the emulation prevention bytes: a 3 after two zeros was
// inserted by the encoder and is not data, so 00 00 03 01 becomes 00 00 01. Left in, it would
// shift the fields behind it by eight bits.
std::vector<uint8_t> unescapedPayload(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (size_t i = 2; i < nal.size(); ++i) {
    uint8_t b = nal[i];
    if (zeros >= 2 && b == 3) {
      // A 3 that ends the unit has nothing to protect and is dropped.
      if (i + 1 >= nal.size()) break;
      b = nal[++i];
      out.push_back(b);
      // The count restarts with the byte after the removed 3, so 00 00 03 00 00 03 01 loses both
      // inserted bytes.
      zeros = b == 0 ? 1 : 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The libav free functions take the address of a pointer in order to clear it; here that is the
// deleter's own parameter.
struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::string avText(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

// Encodes the test picture in its own chroma format and bit depth with libx265 or libx264
// straight through libavcodec, with the encoder service's low-latency settings, to show what
// the encoder itself makes of that format.
CodecProbe::Report encodeDirectly(VideoCodec codec, const std::optional<std::string>& profile,
                                  const AVFrame& picture, bool lowLatency) {
  const bool hevc = codec == VideoCodec::hevc;
  const char* name = hevc ? "libx265" : "libx264";
  const AVPixelFormat target = planarOf(AVPixelFormat(picture.format));
  const char* targetName = av_get_pix_fmt_name(target);
  CodecProbe::Report out{{"encoder", name}, {"pixelFormat", targetName ? targetName : "none"}};
  const AVCodec* encoder = avcodec_find_encoder_by_name(name);
  // The order matters: a null encoder must end the test before takes() reads its format list. An
  // unmapped format has no name either, hence the fallback texts.
  if (!encoder || target == AV_PIX_FMT_NONE || !takes(encoder, target)) {
    out["encode"] = std::string("failed: ") + name + " here does not take " + (targetName ? targetName : "this format");
    return out;
  }
  const CodecProbe::FramePtr frame = toPlanar(picture, target);
  std::unique_ptr<AVCodecContext, ContextFree> c(avcodec_alloc_context3(encoder));
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!frame || !c || !packet) {
    out["encode"] = "pixel buffer create failed";
    return out;
  }
  c->width = picture.width;
  c->height = picture.height;
  c->pix_fmt = target;
  // One tick is one frame, so the single picture has pts 0.
  c->time_base = {1, CodecProbe::kFps};
  c->framerate = {CodecProbe::kFps, 1};
  c->bit_rate = int64_t(CodecProbe::kBitrateKbps) * 1000;
  // Without B-frames the encoder has no need to reorder pictures.
  c->max_b_frames = 0;
  c->thread_count = 1;
  // The child search lets the name reach the encoder's private options as well as the context's
  // own. These options must be set before avcodec_open2(), which is when the encoder reads them.
  if (profile && av_opt_set(c.get(), "profile", profile->c_str(), AV_OPT_SEARCH_CHILDREN) < 0) {
    out["encode"] = "failed: " + std::string(name) + " does not know the profile " + *profile;
    return out;
  }
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  if (lowLatency) av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  // repeat-headers puts the parameter sets in front of the keyframe inside the packet, where
  // spsReport() looks for them.
  av_opt_set(c->priv_data, hevc ? "x265-params" : "x264-params",
             hevc ? "bframes=0:repeat-headers=1:log-level=error" : "bframes=0:repeat-headers=1", 0);
  if (const int status = avcodec_open2(c.get(), encoder, nullptr); status < 0) {
    out["encode"] = "failed: " + std::string(name) + " cannot open: " + avText(status);
    return out;
  }
  frame->pts = 0;
  const uint64_t submitNs = MonoClock::nowNs();
  // The null frame starts draining. Without it an encoder with lookahead could keep the only
  // picture and ask for more input instead of giving a packet. The measured time therefore
  // includes the drain.
  if (avcodec_send_frame(c.get(), frame.get()) < 0 || avcodec_send_frame(c.get(), nullptr) < 0 ||
      avcodec_receive_packet(c.get(), packet.get()) < 0) {
    out["encode"] = "no output";
    return out;
  }
  const uint64_t encodedNs = MonoClock::nowNs();
  // Copied because spsReport() takes a vector, while the packet owns its bytes.
  const std::vector<uint8_t> data(packet->data, packet->data + packet->size);
  out["encode"] = "ok";
  out["encodeMs"] = double(encodedNs - submitNs) / 1'000'000.0;
  out["bytes"] = data.size();
  out["keyframe"] = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  // A null report leaves "sps" out of the map; the encode still counts as "ok".
  if (CodecProbe::Report sps = spsReport(data, codec); !sps.is_null()) out["sps"] = std::move(sps);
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
  // Shifts of 24, 16, 8 and 0 take the bytes from the most significant down.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t byte = uint8_t(code >> shift);
    if (byte < 0x80) {
      out += char(byte);
    } else {
      // JSON text must be UTF-8, so a high byte is written as two: 0xE9 becomes C3 A9.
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
    // The upper part of the position picks the byte, the lower three bits the place in it:
    // position 10 is byte 1, shifted right by 5.
    const int bit = bytes_[position_ / 8] >> (7 - position_ % 8) & 1;
    value = value << 1 | uint64_t(bit);
    ++position_;
  }
  return value;
}

// The count of leading zeros says how many bits follow the first 1. For 00101 it is 2, the next
// two bits are 01, and the result is (4 - 1) + 1 = 4. The limit of 32 also keeps the shift below
// within 64 bits.
uint64_t BitReader::ue() {
  int zeros = 0;
  while (bits(1) == 0) {
    if (++zeros == 32) throw legacy::WireError::truncated();
  }
  if (zeros == 0) return 0;
  return ((uint64_t(1) << zeros) - 1) + bits(zeros);
}

// Defined here because the header only forward declares AVFrame.
void CodecProbe::FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

CodecProbe::Report CodecProbe::run() const {
  Report trials = Report::array();
  // The trials run before the encoders are listed, although the report puts the list first.
  for (const auto& row : trialTable())
    trials.push_back(trial(row.name, row.codec, row.profile, row.format, row.lowLatency));
  return Report{{"encoders", listEncoders()}, {"trials", std::move(trials)}};
}

CodecProbe::Report CodecProbe::listEncoders() {
  Report list = Report::array();
  // Asked once before the loop, since it opens devices and the answer serves all codecs.
  const bool vaapi = vaapiWorks();
  // libavcodec keeps its place in this opaque pointer; null starts from the first codec.
  void* iterator = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&iterator)) {
    if (!av_codec_is_encoder(codec)) continue;
    if (codec->id != AV_CODEC_ID_H264 && codec->id != AV_CODEC_ID_HEVC) continue;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->id);
    // The capability flag is enough by itself. VAAPI support counts only if a device really
    // opened, because a build can contain such encoders on a machine that cannot run them.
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
  // Only known formats other than NV12 turn off here. An unknown code goes on, opens a session and
  // ends below as "pixel buffer create failed".
  if (const auto av = avFormat(pixelFormat); av && *av != AV_PIX_FMT_NV12) {
    // Converting the picture would only show what the encoder makes of 8-bit 4:2:0.
    map["session"] = "failed: the encoder service takes 8-bit 4:2:0 frames (420v) only";
    const FramePtr picture = makeTestPixelBuffer(kWidth, kHeight, pixelFormat);
    map["direct"] = picture ? encodeDirectly(codec, profile, *picture, lowLatency)
                            : Report{{"encode", "pixel buffer create failed"}};
    return map;
  }
  std::unique_ptr<EncoderService> encoder;
  // A constructor that throws becomes this trial's result, so run() can go on to the next row.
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
  // Taken before encoding, so it shows what the service reports as set; checkProfile() may correct
  // the profile entry once the stream is known.
  map["properties"] = encoder->propertyReport();

  const FramePtr picture = makeTestPixelBuffer(kWidth, kHeight, pixelFormat);
  const YuvFramePtr input = picture ? toYuvFrame(*picture) : nullptr;
  if (!input) {
    map["encode"] = "pixel buffer create failed";
    return map;
  }

  // Shared with the callback, which keeps it alive: a frame delivered after trial() has given up
  // and returned still lands in valid memory.
  auto output = std::make_shared<Output>();
  // Set before encode(), so that the only frame cannot arrive without a receiver.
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
    // The predicate is tested before sleeping, so a frame delivered already during encode() or
    // flush() is not missed, and a spurious wakeup does not end the wait. The lock is released
    // while sleeping, which lets the callback in.
    output->arrived.wait_for(lock, outputWait_, [&] { return !output->frames.empty(); });
    // Copied under the lock, so the report can be built afterwards without holding it.
    if (!output->frames.empty()) first = output->frames.front();
  }
  encoder->invalidate();
  if (!first) {
    map["encode"] = "no output";
    return map;
  }
  map["encode"] = "ok";
  // Both times come from the service's frame, so the wake-up delay of this thread is not counted.
  map["encodeMs"] = double(first->encodedNs - first->submitNs) / 1'000'000.0;
  map["bytes"] = first->data.size();
  map["keyframe"] = first->isKeyframe;
  std::optional<Carried> carried;
  if (Report sps = spsReport(first->data, codec, &carried); !sps.is_null()) map["sps"] = std::move(sps);
  // Without a readable parameter set there is nothing to compare, and the service's statement
  // stands. If no profile was asked for, the stream is measured against "main" for HEVC and "high"
  // for H.264.
  if (carried)
    checkProfile(map["properties"], codec, profile.value_or(codec == VideoCodec::hevc ? "main" : "high"),
                 *carried);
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
    // Chroma rows are rounded up: 360 rows give 180 in 4:2:0, while 4:2:2 and 4:4:4 keep 360.
    const int rows = p == 0 ? height : -((-height) >> descriptor->log2_chroma_h);
    const int bytesPerRow = frame->linesize[p];
    for (int r = 0; r < rows; ++r) {
      uint8_t* row = base + size_t(r) * size_t(bytesPerRow);
      // The pattern counts bytes, not pixels, and covers the row padding too. A 10-bit luma sample
      // is thus two equal bytes: 200 twice is 0xC8C8, which toPlanar() turns into 803. On a chroma
      // plane, row 2, byte 100 gives 302 mod 256 = 46.
      for (int c = 0; c < bytesPerRow; ++c)
        row[c] = p == 0 ? ((r / 8 + c / 8) % 2 == 0 ? 200 : 40) : uint8_t((r + 3 * c) % 256);
    }
  }
  return frame;
}

std::optional<CodecProbe::Report> CodecProbe::parseHEVCSPS(std::span<const uint8_t> nal) {
  std::vector<uint8_t> payload = unescapedPayload(nal);
  if (payload.size() < 2) return std::nullopt;
  // These two fields are read directly, before the reader takes over the vector. The mask limits
  // the count to 7, so the eight-element arrays below are large enough.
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
    // If there are sub-layers, the flag pairs are filled up to eight with reserved bits: with two
    // sub-layers, six more pairs are skipped, 16 bits in total.
    if (maxSubLayersMinus1 > 0)
      for (int i = maxSubLayersMinus1; i < 8; ++i) r.bits(2);
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
      // A sub-layer's profile takes 88 bits and its level 8. The values are not used, but must be
      // consumed to reach the fields behind them.
      if (profilePresent[i]) r.bits(88);
      if (levelPresent[i]) r.bits(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    const uint64_t chromaFormatIdc = r.ue();
    if (chromaFormatIdc == 3) r.bits(1);  // separate_colour_plane_flag
    const uint64_t width = r.ue();
    const uint64_t height = r.ue();
    // The offsets are read only to get past them. Width and height stay the coded size, before any
    // cropping.
    if (r.bits(1) != 0)
      for (int i = 0; i < 4; ++i) r.ue();  // conformance window offsets
    // The stream stores the depth minus 8, so a coded 2 means 10 bits.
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
