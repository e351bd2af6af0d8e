/*
 * Converts BGRX pictures to YUV with a cached libswscale context and blends a cursor image into
 * BGRX pixels. A conversion first makes sure the context matches the sizes and layout, then takes
 * an output frame from the pool, wraps both pictures as AVFrames without copying, and scales from
 * one into the other. Cursor blending shares no state with this and changes the picture in place,
 * so it has to run before the conversion for the cursor to show in the YUV frame.
 */
#include "hostcore/frame_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

#include "hostcore/thread_budget.h"

namespace tavrin {

// The context together with the sizes and layout it was set up for, which convert() compares to
// decide on reuse. sws_freeContext accepts null, so a Scaler dropped before its context exists is
// fine.
struct FrameConverter::Scaler {
  SwsContext* ctx = nullptr;
  int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
  PixelLayout layout = PixelLayout::nv12;
  ~Scaler() { sws_freeContext(ctx); }
};

FrameConverter::FrameConverter(int threads) : threads_(threads) {}

FrameConverter::~FrameConverter() = default;

namespace {

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using AVFramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The pixels belong to the grab or to the pooled frame, so freeing the AVFrame must leave them
// alone; they have to outlive the wrapper.
void noFree(void*, uint8_t*) {}

// An AVFrame over memory we own; libswscale wants reference-counted frames, so the planes are
// wrapped in one buffer that frees nothing.
AVFramePtr wrap(uint8_t* const* planes, const int* strides, int count, size_t bytes, int format, int w, int h) {
  AVFramePtr f(av_frame_alloc());
  if (!f) return nullptr;
  f->buf[0] = av_buffer_create(planes[0], bytes, noFree, nullptr, 0);
  if (!f->buf[0]) return nullptr;
  f->format = format;
  f->width = w;
  f->height = h;
  for (int i = 0; i < count; ++i) {
    f->data[i] = planes[i];
    f->linesize[i] = strides[i];
  }
  return f;
}

AVPixelFormat avFormat(PixelLayout layout) {
  return layout == PixelLayout::i420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
}

}  // namespace

std::shared_ptr<YuvFrame> FrameConverter::convert(const BgrxView& source, int outW, int outH, PixelLayout layout) {
  if (source.pixels == nullptr || source.width <= 0 || source.height <= 0 || outW <= 0 || outH <= 0) return nullptr;
  if (!scaler_ || scaler_->srcW != source.width || scaler_->srcH != source.height || scaler_->dstW != outW ||
      scaler_->dstH != outH || scaler_->layout != layout) {
    // Built aside and moved into scaler_ only when every step has succeeded. A failure leaves the
    // previous scaler with its own sizes, and the next call tries again.
    auto s = std::make_unique<Scaler>();
    s->srcW = source.width;
    s->srcH = source.height;
    s->dstW = outW;
    s->dstH = outH;
    s->layout = layout;
    s->ctx = sws_alloc_context();
    if (!s->ctx) return nullptr;
    const bool scaling = source.width != outW || source.height != outH;
    av_opt_set_int(s->ctx, "srcw", source.width, 0);
    av_opt_set_int(s->ctx, "srch", source.height, 0);
    av_opt_set_int(s->ctx, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(s->ctx, "dstw", outW, 0);
    av_opt_set_int(s->ctx, "dsth", outH, 0);
    av_opt_set_int(s->ctx, "dst_format", avFormat(layout), 0);
    av_opt_set_int(s->ctx, "sws_flags", scaling ? SWS_BILINEAR : SWS_POINT, 0);
    // The larger of the two pictures sets the thread count: 3840x2160 down to 1920x1080 counts as
    // 8294400 pixels.
    const long pixels = std::max(long(source.width) * source.height, long(outW) * outH);
    av_opt_set_int(s->ctx, "threads", threads_ > 0 ? threads_ : threadBudget(usableCores(), pixels).converter, 0);
    if (sws_init_context(s->ctx, nullptr, nullptr) < 0) return nullptr;
    // Full-range RGB in, BT.709 limited-range YUV out.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 and 0 after the tables mean full-range source and limited-range output; brightness 0
    // and 1 << 16 (1.0 in 16.16 fixed point) leave the picture unadjusted.
    if (sws_setColorspaceDetails(s->ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) return nullptr;
    scaler_ = std::move(s);
  }
  auto frame = pool_.take(outW, outH, layout);
  uint8_t* const sourcePlanes[1] = {source.pixels};
  AVFramePtr src = wrap(sourcePlanes, &source.stride, 1, size_t(source.stride) * size_t(source.height),
                        AV_PIX_FMT_BGR0, source.width, source.height);
  uint8_t* planes[3];
  int strides[3];
  for (int i = 0; i < frame->planeCount(); ++i) {
    planes[i] = frame->plane(i);
    strides[i] = frame->stride(i);
  }
  AVFramePtr dst = wrap(planes, strides, frame->planeCount(), frame->byteSize(), avFormat(layout), outW, outH);
  if (!src || !dst) return nullptr;
  // The frame tags repeat what the context was told: JPEG range is full range, MPEG range is
  // limited.
  src->color_range = AVCOL_RANGE_JPEG;
  dst->colorspace = AVCOL_SPC_BT709;
  dst->color_range = AVCOL_RANGE_MPEG;
  if (sws_scale_frame(scaler_->ctx, dst.get(), src.get()) < 0) return nullptr;
  return frame;
}

void compositeCursor(BgrxView image, int32_t originX, int32_t originY, const ScreenCursor& cursor) {
  // A cursor with fewer pixels than its size claims is not drawn, which keeps the index below
  // inside argb.
  if (image.pixels == nullptr || cursor.argb.size() < size_t(cursor.width) * size_t(cursor.height)) return;
  const int64_t left = int64_t(cursor.x) - originX, top = int64_t(cursor.y) - originY;
  // Clips the cursor to the image. With the image 100 wide and left = 90, a 32-wide cursor draws
  // columns 0 to 9; with left = -5 it starts at column 5. A cursor wholly outside gives an empty
  // range.
  const int64_t col0 = std::max<int64_t>(0, -left), col1 = std::min<int64_t>(cursor.width, image.width - left);
  const int64_t row0 = std::max<int64_t>(0, -top), row1 = std::min<int64_t>(cursor.height, image.height - top);
  for (int64_t row = row0; row < row1; ++row) {
    uint8_t* line = image.pixels + (top + row) * image.stride;
    for (int64_t col = col0; col < col1; ++col) {
      const uint32_t p = cursor.argb[size_t(row) * size_t(cursor.width) + size_t(col)];
      const uint32_t alpha = p >> 24;
      if (alpha == 0) continue;
      uint8_t* px = line + (left + col) * 4;
      // With alpha 128, colour 64 and a pixel of 200, keep is 127 and the result is 64 + (25400 +
      // 127) / 255 = 164. The 127 rounds to nearest, and the cap at 255 stops a colour larger than
      // its alpha from wrapping. The fourth byte stays as it was.
      const uint32_t keep = 255 - alpha;
      // Premultiplied: out = src + dst * (1 - alpha).
      px[0] = uint8_t(std::min<uint32_t>(255, (p & 0xff) + (px[0] * keep + 127) / 255));
      px[1] = uint8_t(std::min<uint32_t>(255, ((p >> 8) & 0xff) + (px[1] * keep + 127) / 255));
      px[2] = uint8_t(std::min<uint32_t>(255, ((p >> 16) & 0xff) + (px[2] * keep + 127) / 255));
    }
  }
}

}  // namespace tavrin
