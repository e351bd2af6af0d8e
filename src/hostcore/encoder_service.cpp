#include "hostcore/encoder_service.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "hostcore/log.h"
#include "hostcore/mono_clock.h"
#include "hostcore/service_error.h"
#include "hostcore/thread_budget.h"

namespace tavrin {
namespace {

constexpr const char* kDomain = "EncoderService";
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint64_t kDropWindowNs = 1'000'000'000;

// libx264 takes a new rate between two frames; the others are reopened for it.
bool takesRateLive(const std::string& backendName) { return backendName == "libx264"; }

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferUnref {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using AVFramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

std::string avError(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

bool isParameterSet(uint8_t header, VideoCodec codec) {
  if (codec == VideoCodec::h264) {
    const int type = header & 0x1f;
    return type == 7 || type == 8;
  }
  const int type = (header >> 1) & 0x3f;
  return type >= 32 && type <= 34;
}

bool isAccessUnitDelimiter(uint8_t header, VideoCodec codec) {
  return codec == VideoCodec::h264 ? (header & 0x1f) == 9 : ((header >> 1) & 0x3f) == 35;
}

void appendNal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

// avcC: version, profile, compat, level, 0xFC|lengthSize-1, 0xE0|numSPS, (len16 sps)*, numPPS, (len16 pps)*.
ParameterSets fromAvcC(std::span<const uint8_t> c) {
  ParameterSets out;
  if (c.size() < 7) return out;
  out.nalLengthSize = (c[4] & 3) + 1;
  size_t pos = 5;
  for (int list = 0; list < 2 && pos < c.size(); ++list) {
    const int count = list == 0 ? (c[pos] & 0x1f) : c[pos];
    ++pos;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > c.size()) return out;
      const size_t len = size_t(c[pos]) << 8 | c[pos + 1];
      pos += 2;
      if (pos + len > c.size()) return out;
      if (len > 0) appendNal(out.bytes, c.subspan(pos, len));
      pos += len;
    }
  }
  return out;
}

// hvcC: 22 header bytes (length size in byte 21), numArrays, then per array: type, num16,
// (len16 nal)*.
ParameterSets fromHvcC(std::span<const uint8_t> c) {
  ParameterSets out;
  if (c.size() < 23) return out;
  out.nalLengthSize = (c[21] & 3) + 1;
  const int arrays = c[22];
  size_t pos = 23;
  for (int a = 0; a < arrays; ++a) {
    if (pos + 3 > c.size()) return out;
    const int count = int(c[pos + 1]) << 8 | c[pos + 2];
    pos += 3;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > c.size()) return out;
      const size_t len = size_t(c[pos]) << 8 | c[pos + 1];
      pos += 2;
      if (pos + len > c.size()) return out;
      if (len > 0 && isParameterSet(c[pos], VideoCodec::hevc)) appendNal(out.bytes, c.subspan(pos, len));
      pos += len;
    }
  }
  return out;
}

bool looksAnnexB(std::span<const uint8_t> c) {
  return (c.size() >= 3 && c[0] == 0 && c[1] == 0 && c[2] == 1) ||
         (c.size() >= 4 && c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 1);
}

std::optional<std::filesystem::path> firstRenderNode() {
  std::error_code ec;
  std::vector<std::filesystem::path> nodes;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().rfind("renderD", 0) == 0) nodes.push_back(entry.path());
  if (nodes.empty()) return std::nullopt;
  std::sort(nodes.begin(), nodes.end());
  return nodes.front();
}

void quietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace

std::optional<VideoCodec> videoCodecFromRaw(uint8_t raw) {
  if (raw == uint8_t(VideoCodec::hevc)) return VideoCodec::hevc;
  if (raw == uint8_t(VideoCodec::h264)) return VideoCodec::h264;
  return std::nullopt;
}

const char* videoCodecName(VideoCodec codec) { return codec == VideoCodec::hevc ? "HEVC" : "H.264"; }

std::vector<std::pair<size_t, size_t>> splitAnnexB(std::span<const uint8_t> b) {
  std::vector<std::pair<size_t, size_t>> codes;  // (start of code, first byte after it)
  const size_t n = b.size();
  if (n < 3) return {};
  size_t i = 0;
  while (i + 3 <= n) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      codes.emplace_back(i, i + 3);
      i += 3;
    } else if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && i + 4 <= n && b[i + 3] == 1) {
      codes.emplace_back(i, i + 4);
      i += 4;
    } else {
      ++i;
    }
  }
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t k = 0; k < codes.size(); ++k) {
    const size_t begin = codes[k].second;
    const size_t end = k + 1 < codes.size() ? codes[k + 1].first : n;
    if (end > begin) ranges.emplace_back(begin, end);
  }
  return ranges;
}

ParameterSets EncoderService::parameterSets(std::span<const uint8_t> config, VideoCodec codec) {
  if (looksAnnexB(config)) {
    ParameterSets out;
    for (auto [begin, end] : splitAnnexB(config))
      if (isParameterSet(config[begin], codec)) appendNal(out.bytes, config.subspan(begin, end - begin));
    return out;
  }
  if (config.empty() || config[0] != 1) return {};
  return codec == VideoCodec::h264 ? fromAvcC(config) : fromHvcC(config);
}

std::vector<uint8_t> EncoderService::lengthPrefixedToAnnexB(std::span<const uint8_t> b,
                                                            int nalLengthSize) {
  std::vector<uint8_t> out;
  out.reserve(b.size() + 16);
  if (nalLengthSize <= 0 || nalLengthSize > 4 || b.size() < size_t(nalLengthSize)) return out;
  const size_t field = size_t(nalLengthSize);
  size_t offset = 0;
  while (true) {
    uint64_t len = 0;
    for (size_t k = 0; k < field; ++k) len = len << 8 | b[offset + k];
    if (len == 0 || len > b.size() - offset - field) break;
    appendNal(out, b.subspan(offset + field, size_t(len)));
    offset += field + size_t(len);
    if (b.size() - offset < field) break;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

// One open libavcodec encoder.
struct EncoderService::Backend {
  std::string name;
  CodecContextPtr ctx;
  BufferPtr hwDevice;        // VA-API only
  PixelLayout layout = PixelLayout::nv12;  // what the encoder takes; libx265 wants I420
  bool hardware = false;
  PacketPtr packet{av_packet_alloc()};
};

struct EncoderService::Pending {
  int64_t pts;
  FrameMeta meta;
  uint64_t submitNs;
  bool forced;
};

EncoderService::EncoderService(VideoCodec codec, int width, int height, int fps, int bitrateKbps,
                               Options options)
    : codec_(codec), width_(width), height_(height), fps_(std::clamp(fps, 1, 1000)), options_(std::move(options)),
      bitrateKbps_(bitrateKbps) {
  quietLibraries();
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || (width | height) & 1)
    throw ServiceError(kDomain, AVERROR(EINVAL),
                       "encoder: unsupported size " + std::to_string(width) + "x" + std::to_string(height));
  std::lock_guard session(sessionMutex_);
  openBackend();
  lowLatencyRateControl_ = options_.lowLatency;
  std::ostringstream line;
  line << "encoder " << videoCodecName(codec_) << " " << width_ << "x" << height_ << " fps=" << fps_
       << " " << bitrateKbps << "kbps lowLatencyRC=" << (lowLatencyRateControl_ ? "true" : "false")
       << " props=[";
  bool first = true;
  for (const auto& [name, result] : report_) {
    line << (first ? "" : ", ") << '"' << name << "\": \"" << result << '"';
    first = false;
  }
  line << "] via=" << backend_->name;
  Log::info(line.str());
}

EncoderService::~EncoderService() { invalidate(); }

void EncoderService::reportProperty(const std::string& name, int status) {
  report_[name] = status >= 0 ? "ok" : "err " + std::to_string(status);
}

namespace {
constexpr double kLooseVbvFactor = 1.5;
}  // namespace

// The rate limit's buffer: a second of the limit, or an eighth of a second under a network
// target. There the target fills the link, and what the buffer holds is what the encoder may
// send on top of it in a burst (a key frame, or the frames after the frame rate went up), to
// queue at the bottleneck for as long.
int64_t EncoderService::vbvParts() const { return options_.strictLimit ? 8 : 1; }

void EncoderService::applyRate(AVCodecContext* c, int kbps) const {
  const int64_t bits = int64_t(std::max(kbps, 1)) * 1000;
  c->bit_rate = bits;
  double maxFactor = 0;
  if (options_.strictLimit)
    maxFactor = 1.0;
  else if (useHardLimit())
    maxFactor = 1.5;
  else if (c->rc_max_rate > 0)
    maxFactor = kLooseVbvFactor;  // the loose limit that lets libx264 change its rate
  if (maxFactor > 0) {
    c->rc_max_rate = int64_t(double(bits) * maxFactor);
    c->rc_buffer_size = int(std::min<int64_t>(INT32_MAX, c->rc_max_rate / vbvParts()));
  }
}

namespace {

// Allocates a context for the codec, lets configure set it up and opens it; nullptr (with a
// WARN line when libavcodec refused to open it) on failure.
template <typename Configure>
CodecContextPtr openContext(const AVCodec* codec, Configure&& configure) {
  CodecContextPtr c(avcodec_alloc_context3(codec));
  if (!c) return nullptr;
  if (!configure(c.get())) return nullptr;
  const int status = avcodec_open2(c.get(), codec, nullptr);
  if (status < 0) {
    Log::warn(std::string("encoder ") + codec->name + " cannot open: " + avError(status));
    return nullptr;
  }
  return c;
}

}  // namespace

// Opening: take the current rate, then VA-API first when a render node works, else libx264 /
// libx265.
void EncoderService::openBackend() {
  backend_.reset();
  const int kbps = takeRateForOpening();
  if (options_.allowHardware && openHardwareEncoder(kbps)) return;
  openSoftwareEncoder(kbps);
}

int EncoderService::takeRateForOpening() {
  std::lock_guard l(lock_);
  reopen_ = false;
  retune_ = false;  // the new context starts at the current rate
  return bitrateKbps_;
}

// What every encoder gets: size, time base, key-frame interval, no reordering, closed GOPs,
// BT.709 colour, the rate and the profile.
void EncoderService::setCommonProperties(AVCodecContext* c, int kbps) {
  const bool hevc = codec_ == VideoCodec::hevc;
  c->width = width_;
  c->height = height_;
  c->time_base = {1, 1'000'000};  // microseconds
  c->framerate = {fps_, 1};
  c->gop_size = fps_ * 10;
  c->max_b_frames = 0;
  c->flags |= AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_LOW_DELAY;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  applyRate(c, kbps);
  reportProperty("AverageBitRate", 0);
  if (useHardLimit()) reportProperty("DataRateLimits", 0);
  const std::string profile = options_.profile.value_or(hevc ? "main" : "high");
  reportProperty("ProfileLevel", av_opt_set(c, "profile", profile.c_str(), AV_OPT_SEARCH_CHILDREN));
  reportProperty("MaxKeyFrameInterval", 0);
  reportProperty("AllowFrameReordering=false", 0);
}

// The VA-API encoder on the first render node; false (nothing kept) when there is none or it
// does not open.
bool EncoderService::openHardwareEncoder(int kbps) {
  const auto node = firstRenderNode();
  if (!node) return false;
  const AVCodec* codec =
      avcodec_find_encoder_by_name(codec_ == VideoCodec::hevc ? "hevc_vaapi" : "h264_vaapi");
  AVBufferRef* dev = nullptr;
  if (!codec || av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, node->c_str(), nullptr, 0) != 0)
    return false;
  BufferPtr device(dev);
  auto ctx = openContext(codec, [&](AVCodecContext* c) {
    setCommonProperties(c, kbps);
    return setHardwareProperties(c, device.get());
  });
  if (!ctx) return false;
  backend_ = std::make_unique<Backend>();
  backend_->name = codec->name;
  backend_->ctx = std::move(ctx);
  backend_->hwDevice = std::move(device);
  backend_->hardware = true;
  inputLayout_ = backend_->layout;
  return true;
}

// A pool of NV12 surfaces on the device, and one frame in flight.
bool EncoderService::setHardwareProperties(AVCodecContext* c, AVBufferRef* device) {
  BufferPtr frames(av_hwframe_ctx_alloc(device));
  if (!frames) return false;
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  fc->format = AV_PIX_FMT_VAAPI;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = width_;
  fc->height = height_;
  fc->initial_pool_size = 4;
  if (av_hwframe_ctx_init(frames.get()) < 0) return false;
  c->pix_fmt = AV_PIX_FMT_VAAPI;
  c->hw_frames_ctx = av_buffer_ref(frames.get());
  reportProperty("async_depth=1", av_opt_set_int(c->priv_data, "async_depth", 1, 0));
  // Rate-control mode left to libavcodec: CBR at the average rate, VBR under a hard limit.
  return true;
}

// libx264 or libx265; throws when it is missing or does not open.
void EncoderService::openSoftwareEncoder(int kbps) {
  const bool hevc = codec_ == VideoCodec::hevc;
  const char* name = hevc ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) throw ServiceError(kDomain, AVERROR_ENCODER_NOT_FOUND, std::string("encoder: ") + name + " missing");
  auto ctx = openContext(codec, [&](AVCodecContext* c) {
    setCommonProperties(c, kbps);
    setSoftwareProperties(c);
    return true;
  });
  if (!ctx)
    throw ServiceError(kDomain, AVERROR_EXTERNAL,
                       std::string("encoder: cannot open ") + name + " at " + std::to_string(width_) + "x" +
                           std::to_string(height_));
  backend_ = std::make_unique<Backend>();
  backend_->name = name;
  backend_->ctx = std::move(ctx);
  backend_->layout = hevc ? PixelLayout::i420 : PixelLayout::nv12;
  inputLayout_ = backend_->layout;
}

// Zero-latency settings: the fastest preset, real-time tuning, IDR on request, no B-frames,
// parameter sets with every key frame, and the thread budget's threads.
void EncoderService::setSoftwareProperties(AVCodecContext* c) {
  const bool hevc = codec_ == VideoCodec::hevc;
  c->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  const ThreadBudget budget = threadBudget(usableCores(), long(width_) * height_);
  const int threads = options_.threads > 0 ? options_.threads : hevc ? budget.x265Pool : budget.x264;
  c->thread_count = hevc ? 1 : threads;
  reportProperty("PrioritizeEncodingSpeedOverQuality",
                 av_opt_set(c->priv_data, "preset", "ultrafast", 0));
  if (options_.lowLatency) reportProperty("RealTime", av_opt_set(c->priv_data, "tune", "zerolatency", 0));
  reportProperty("forced-idr", av_opt_set_int(c->priv_data, "forced-idr", 1, 0));
  if (hevc) {
    // One frame at a time (frame threads would add a frame of delay each), its rows in
    // parallel: wavefront on a pool of the budget's size.
    const std::string params = "frame-threads=1:wpp=1:pools=" + std::to_string(threads) +
                               ":bframes=0:open-gop=0:repeat-headers=1:log-level=error:keyint=" +
                               std::to_string(fps_ * 10);
    reportProperty("x265-params", av_opt_set(c->priv_data, "x265-params", params.c_str(), 0));
  } else {
    reportProperty("x264-params",
                   av_opt_set(c->priv_data, "x264-params", "bframes=0:repeat-headers=1:open-gop=0", 0));
    // x264 takes a new rate on the fly only with a rate limit on; without the hard limit a
    // loose one (a second at several times the average) leaves the rate control as it was.
    if (!useHardLimit()) {
      c->rc_max_rate = int64_t(double(c->bit_rate) * (options_.strictLimit ? 1.0 : kLooseVbvFactor));
      c->rc_buffer_size = int(std::min<int64_t>(INT32_MAX, c->rc_max_rate / vbvParts()));
    }
  }
}

std::map<std::string, std::string> EncoderService::propertyReport() const {
  std::lock_guard session(sessionMutex_);
  return report_;
}

std::string EncoderService::backendName() const {
  std::lock_guard session(sessionMutex_);
  return backend_ ? backend_->name : std::string();
}

bool EncoderService::changesRateLive() const {
  std::lock_guard session(sessionMutex_);
  return backend_ && takesRateLive(backend_->name);
}

bool EncoderService::useHardLimit() const {
  std::lock_guard l(lock_);
  return options_.hardLimit;
}

void EncoderService::setUseHardLimit(bool on) {
  std::lock_guard l(lock_);
  options_.hardLimit = on;
}

void EncoderService::requestKeyframe() {
  std::lock_guard l(lock_);
  forceKey_ = true;
}

void EncoderService::setBitrate(int kbps) {
  bool live;
  {
    std::lock_guard session(sessionMutex_);
    if (invalidated_) return;
    reportProperty("AverageBitRate", 0);
    if (useHardLimit()) reportProperty("DataRateLimits", 0);
    live = backend_ && takesRateLive(backend_->name);
  }
  std::lock_guard l(lock_);
  if (kbps == bitrateKbps_) return;
  bitrateKbps_ = kbps;
  (live ? retune_ : reopen_) = true;
}

void EncoderService::countDrop() {
  std::lock_guard l(lock_);
  if (droppedFrames_ == 0) dropWindowStartNs_ = MonoClock::nowNs();
  ++droppedFrames_;
}

void EncoderService::takeDropSummary(bool force) {
  std::lock_guard l(lock_);
  if (droppedFrames_ == 0) return;
  if (!force && MonoClock::nowNs() - dropWindowStartNs_ < kDropWindowNs) return;
  Log::warn("encoder dropped " + std::to_string(droppedFrames_) + " frames in the last 1 s");
  droppedFrames_ = 0;
}

namespace {

// Wraps the frame for libavcodec without copying: the AVFrame holds a reference to it.
AVFramePtr wrapFrame(const YuvFramePtr& frame) {
  AVFramePtr f(av_frame_alloc());
  if (!f) return nullptr;
  auto* owner = new YuvFramePtr(frame);
  AVBufferRef* buf = av_buffer_create(
      const_cast<uint8_t*>(frame->y()), frame->byteSize(),
      [](void* opaque, uint8_t*) { delete static_cast<YuvFramePtr*>(opaque); }, owner, AV_BUFFER_FLAG_READONLY);
  if (!buf) {
    delete owner;
    return nullptr;
  }
  f->buf[0] = buf;
  f->format = frame->layout() == PixelLayout::i420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  f->width = frame->width();
  f->height = frame->height();
  for (int i = 0; i < frame->planeCount(); ++i) {
    f->data[i] = const_cast<uint8_t*>(frame->plane(i));
    f->linesize[i] = frame->stride(i);
  }
  return f;
}

}  // namespace

// Encoding one frame: refuse another size, reopen when due, submit, collect what came out;
// then, outside the locks, the drop summary and the callbacks.
void EncoderService::encode(const YuvFramePtr& frame, int64_t ptsNs, const FrameMeta& meta) {
  std::vector<EncodedFrame> outputs;
  std::vector<FrameMeta> failures;
  {
    std::lock_guard session(sessionMutex_);
    if (invalidated_) return;
    if (!acceptsSize(frame)) {
      failures.push_back(meta);
    } else {
      reopenIfDue(meta, failures);
      if (backend_) {
        const uint64_t submitNs = submitFrame(frame, ptsNs, meta, failures);
        collectOutput(submitNs, outputs, failures);
      }
    }
  }
  takeDropSummary(false);
  for (const auto& m : failures)
    if (onFailed) onFailed(m);
  for (const auto& out : outputs)
    if (onEncoded) onEncoded(out);
}

bool EncoderService::acceptsSize(const YuvFramePtr& frame) const {
  if (frame && frame->width() == width_ && frame->height() == height_) return true;
  Log::warn("encoder: frame size " + (frame ? std::to_string(frame->width()) + "x" + std::to_string(frame->height()) : std::string("none")) +
            " does not match " + std::to_string(width_) + "x" + std::to_string(height_));
  return false;
}

// A new rate the encoder cannot take live, or a flush, closed it: open it again; its first
// frame is a key frame.
void EncoderService::reopenIfDue(const FrameMeta& meta, std::vector<FrameMeta>& failures) {
  bool reopen;
  {
    std::lock_guard l(lock_);
    reopen = reopen_ || !backend_;
  }
  if (!reopen) return;
  try {
    openBackend();
    lastPts_ = INT64_MIN;
    rearmKeyframe();
  } catch (const ServiceError& e) {
    Log::warn(std::string("encoder reopen failed: ") + e.what());
    failures.push_back(meta);
  }
}

namespace {

// The frame as the encoder takes it: wrapped without a copy (repacked when it is in the other
// layout: one captured before this encoder opened), and for a hardware encoder uploaded to one
// of its surfaces. Returns a libavcodec status.
int encoderInput(const YuvFramePtr& frame, PixelLayout layout, bool hardware, AVCodecContext* c,
                 AVFramePtr& input) {
  input = wrapFrame(inLayout(frame, layout));
  int status = input ? 0 : AVERROR(ENOMEM);
  if (status == 0 && hardware) {
    AVFramePtr surface(av_frame_alloc());
    status = av_hwframe_get_buffer(c->hw_frames_ctx, surface.get(), 0);
    if (status == 0) status = av_hwframe_transfer_data(surface.get(), input.get(), 0);
    if (status == 0) input = std::move(surface);
  }
  return status;
}

}  // namespace

// Hands the frame to the encoder, forced to a key frame when one was asked for, at the rate
// last set; returns the submission time. A frame it refuses goes to failures (and a refused
// key frame is asked for again); one it takes waits in pending_ for its output.
uint64_t EncoderService::submitFrame(const YuvFramePtr& frame, int64_t ptsNs, const FrameMeta& meta,
                                     std::vector<FrameMeta>& failures) {
  bool forced;
  std::optional<int> retuneKbps;
  {
    std::lock_guard l(lock_);
    forced = forceKey_;
    forceKey_ = false;
    if (retune_) retuneKbps = bitrateKbps_;
    retune_ = false;
  }
  AVCodecContext* c = backend_->ctx.get();
  // libavcodec's libx264 wrapper compares these before every frame and reconfigures x264.
  if (retuneKbps) applyRate(c, *retuneKbps);
  AVFramePtr input;
  int status = encoderInput(frame, backend_->layout, backend_->hardware, c, input);
  int64_t pts = ptsNs / 1000;
  if (pts <= lastPts_) pts = lastPts_ + 1;
  const uint64_t submitNs = MonoClock::nowNs();
  if (status == 0) {
    input->pts = pts;
    input->pict_type = forced ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    input->key_frame = forced ? 1 : 0;
    status = avcodec_send_frame(c, input.get());
  }
  if (status < 0) {
    Log::warn("encoder: submitting a frame failed: " + avError(status));
    if (forced) rearmKeyframe();
    failures.push_back(meta);
  } else {
    lastPts_ = pts;
    pending_.push_back({pts, meta, submitNs, forced});
  }
  return submitNs;
}

// Collects whatever the encoder has ready; without reordering that is this frame.
void EncoderService::collectOutput(uint64_t submitNs, std::vector<EncodedFrame>& outputs,
                                   std::vector<FrameMeta>& failures) {
  AVCodecContext* c = backend_->ctx.get();
  while (true) {
    AVPacket* p = backend_->packet.get();
    const int r = avcodec_receive_packet(c, p);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      Log::warn("encode callback status " + avError(r));
      break;
    }
    const uint64_t encodedNs = MonoClock::nowNs();
    failDroppedBefore(p->pts, failures);
    Pending info{p->pts, {}, submitNs, false};
    if (!pending_.empty() && pending_.front().pts == p->pts) {
      info = pending_.front();
      pending_.erase(pending_.begin());
    }
    if (info.forced && !(p->flags & AV_PKT_FLAG_KEY)) rearmKeyframe();
    EncodedFrame out = encodedFrame(*p, info, encodedNs);
    av_packet_unref(p);
    outputs.push_back(std::move(out));
  }
}

// Frames before this output that produced nothing were dropped by the encoder.
void EncoderService::failDroppedBefore(int64_t pts, std::vector<FrameMeta>& failures) {
  while (!pending_.empty() && pending_.front().pts < pts) {
    countDrop();
    failures.push_back(pending_.front().meta);
    if (pending_.front().forced) rearmKeyframe();
    pending_.erase(pending_.begin());
  }
}

EncoderService::EncodedFrame EncoderService::encodedFrame(AVPacket& packet, const Pending& info,
                                                          uint64_t encodedNs) {
  EncodedFrame out;
  out.isKeyframe = (packet.flags & AV_PKT_FLAG_KEY) != 0;
  out.meta = info.meta;
  out.submitNs = info.submitNs;
  out.encodedNs = encodedNs;
  out.width = width_;
  out.height = height_;
  out.data = accessUnit({packet.data, size_t(packet.size)}, out.isKeyframe);
  return out;
}

void EncoderService::rearmKeyframe() {
  std::lock_guard l(lock_);
  forceKey_ = true;
}

std::vector<uint8_t> EncoderService::accessUnit(std::span<const uint8_t> packet, bool keyframe) {
  std::vector<uint8_t> out;
  out.reserve(packet.size() + 16);
  if (keyframe) {
    // Parameter sets first, all of them, in the order the encoder wrote them; a key frame that
    // carries none repeats the last ones seen.
    ParameterSets sets = parameterSets(packet, codec_);
    if (!sets.bytes.empty()) lastParameterSets_ = std::move(sets.bytes);
    out = lastParameterSets_;
  }
  for (auto [begin, end] : splitAnnexB(packet)) {
    if (isParameterSet(packet[begin], codec_) || isAccessUnitDelimiter(packet[begin], codec_)) continue;
    appendNal(out, packet.subspan(begin, end - begin));
  }
  return out;
}

void EncoderService::flush() {
  std::vector<EncodedFrame> outputs;
  {
    std::lock_guard session(sessionMutex_);
    if (invalidated_ || !backend_) return;
    AVCodecContext* c = backend_->ctx.get();
    avcodec_send_frame(c, nullptr);
    while (true) {
      AVPacket* p = backend_->packet.get();
      if (avcodec_receive_packet(c, p) < 0) break;
      Pending info{p->pts, {}, 0, false};
      while (!pending_.empty() && pending_.front().pts <= p->pts) {
        info = pending_.front();
        pending_.erase(pending_.begin());
      }
      EncodedFrame out = encodedFrame(*p, info, MonoClock::nowNs());
      av_packet_unref(p);
      outputs.push_back(std::move(out));
    }
    pending_.clear();
    // A drained encoder takes no more frames: the next encode() opens a fresh one.
    backend_.reset();
  }
  for (const auto& out : outputs)
    if (onEncoded) onEncoded(out);
}

void EncoderService::invalidate() {
  {
    std::lock_guard session(sessionMutex_);
    if (invalidated_) return;
    invalidated_ = true;
    backend_.reset();
    pending_.clear();
  }
  takeDropSummary(true);
}

}  // namespace tavrin
