#pragma once
// The pictures of one stream, used again instead of freed: a picture of 1080p is 3 MB, and one
// taken fresh from the system every frame costs about 760 page faults while it is filled.
// take() hands out a frame of the asked size and layout: one let go earlier when there is one,
// else a new one. A frame goes back to the pool when its last reference goes (on whatever
// thread that is); the pool keeps at most `maxIdle` of them and frees the rest.
//
// Owner and threads: the producer owns the pool and calls take() (one thread at a time).
// Frames may be let go on any thread, also after the pool has gone: then they are simply freed.
// A take() of another size or layout frees the frames kept for the old one, and frames of the
// old one are freed as they come back. The pool's end frees what it keeps.
//
// A frame handed out again holds the picture it held before, until its producer overwrites it.
// Its address may be that of an earlier picture, but each take() gives a new owner (a new
// shared_ptr control block): tell pictures apart by their owner, not by their address.

#include <cstddef>
#include <memory>

#include "hostcore/yuv_frame.h"

namespace tavrin {

class YuvFramePool {
 public:
  // Frames in flight in a stream: the one being filled, the one waiting for the encoder, the
  // one being encoded and the last one kept for repeats.
  static constexpr size_t kDefaultMaxIdle = 4;

  explicit YuvFramePool(size_t maxIdle = kDefaultMaxIdle);
  ~YuvFramePool();
  YuvFramePool(const YuvFramePool&) = delete;
  YuvFramePool& operator=(const YuvFramePool&) = delete;

  // A frame of width x height in `layout` that nobody else holds; throws as YuvFrame does.
  std::shared_ptr<YuvFrame> take(int width, int height, PixelLayout layout);
  // Frames kept for the next take() (for tests and measurements).
  size_t idleCount() const;

 private:
  struct Shelf;
  struct GiveBack;
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace tavrin
