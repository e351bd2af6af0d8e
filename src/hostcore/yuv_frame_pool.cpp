#include "hostcore/yuv_frame_pool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tavrin {

// What the pool and its frames share: the frames kept and the format they are kept for. The
// frames hold it weakly, so the pool's end is its end.
struct YuvFramePool::Shelf {
  explicit Shelf(size_t maxIdle) : maxIdle(maxIdle) {}

  // Keeps `frame` when it has the current format and there is room; otherwise it is freed
  // (outside the lock, when `frame` goes out of scope).
  void giveBack(std::unique_ptr<YuvFrame> frame) {
    std::lock_guard l(mutex);
    if (frame->width() != width || frame->height() != height || frame->layout() != layout) return;
    if (idle.size() >= maxIdle) return;
    idle.push_back(std::move(frame));
  }

  const size_t maxIdle;
  mutable std::mutex mutex;  // guards everything below
  int width = 0, height = 0;
  PixelLayout layout = PixelLayout::nv12;
  std::vector<std::unique_ptr<YuvFrame>> idle;
};

// A frame's deleter: the frame goes back to its shelf while that is there.
struct YuvFramePool::GiveBack {
  std::weak_ptr<Shelf> shelf;
  void operator()(YuvFrame* frame) const {
    std::unique_ptr<YuvFrame> owned(frame);
    if (auto s = shelf.lock()) s->giveBack(std::move(owned));
  }
};

YuvFramePool::YuvFramePool(size_t maxIdle) : shelf_(std::make_shared<Shelf>(maxIdle)) {}

YuvFramePool::~YuvFramePool() = default;

std::shared_ptr<YuvFrame> YuvFramePool::take(int width, int height, PixelLayout layout) {
  std::unique_ptr<YuvFrame> frame;
  std::vector<std::unique_ptr<YuvFrame>> stale;  // freed after the lock
  {
    std::lock_guard l(shelf_->mutex);
    if (shelf_->width != width || shelf_->height != height || shelf_->layout != layout) {
      stale = std::move(shelf_->idle);
      shelf_->idle.clear();
      shelf_->width = width;
      shelf_->height = height;
      shelf_->layout = layout;
    } else if (!shelf_->idle.empty()) {
      frame = std::move(shelf_->idle.back());
      shelf_->idle.pop_back();
    }
  }
  if (!frame) frame = std::make_unique<YuvFrame>(width, height, layout);
  return std::shared_ptr<YuvFrame>(frame.release(), GiveBack{shelf_});
}

size_t YuvFramePool::idleCount() const {
  std::lock_guard l(shelf_->mutex);
  return shelf_->idle.size();
}

}  // namespace tavrin
