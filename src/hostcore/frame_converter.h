#pragma once
// Turns a grabbed BGRX picture into a YUV 4:2:0 frame of the output size, in the plane layout
// asked for (the one the encoder takes: NV12 or I420): colour conversion to BT.709 limited range,
// scaling and the chroma layout in one pass of libswscale with slice threads (as many as the
// thread budget gives). The matrix is set explicitly, as libswscale would otherwise use BT.601.
// Also draws the cursor into a grab.
//
// A converter is used by one thread at a time (the capture's tick); it keeps its scaler
// between frames of the same sizes and layout, and takes its frames from a pool of its own
// (YuvFramePool), which frees what it keeps when the size or layout changes and when the
// converter goes.

#include <memory>

#include "hostcore/yuv_frame.h"
#include "hostcore/yuv_frame_pool.h"
#include "platform/screen_grabber.h"

struct SwsContext;

namespace tavrin {

class FrameConverter {
 public:
  // `threads` 0 takes the thread budget's count for the picture size.
  explicit FrameConverter(int threads = 0);
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // A frame of outW x outH (both positive) that nobody else holds; nullptr when the conversion
  // failed. The memory of a frame let go may come back in a later one: consumers tell pictures
  // apart by their owner (shared_ptr), not by their address.
  std::shared_ptr<YuvFrame> convert(const BgrxView& source, int outW, int outH,
                                    PixelLayout layout = PixelLayout::nv12);

 private:
  struct Scaler;
  std::unique_ptr<Scaler> scaler_;
  YuvFramePool pool_;
  int threads_;
};

// Blends the cursor (premultiplied ARGB) over `image`, whose top-left pixel is at
// (originX, originY) in root pixels; the part outside the image is left out.
void compositeCursor(BgrxView image, int32_t originX, int32_t originY, const ScreenCursor& cursor);

}  // namespace tavrin
