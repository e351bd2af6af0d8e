#pragma once
// VirtualDisplayManager owns at most one virtual display: a display the host adds beside the
// physical ones, shaped for a device, that capture, input and the display list see like any
// other. It registers a list of 60 Hz modes with the display and puts it into one chosen size,
// retrying every half second while the display server does not show that size yet.
//
// One point is one pixel here, so the mode of a point size (w, h) is the mode of w x h pixels.
// Sizes the server cannot hold beside the physical displays are scaled down, keeping their
// shape, to the largest it can (at most 16384 per side); callers keep asking in their own sizes.
//
// Threads: everything runs on the main queue: the calls, the callbacks and the retries (the
// timer source fires there). The retry chain holds the manager weakly: once the manager is gone
// no callback is made. The owner of the manager (the virtual monitor) drives it through
// VirtualDisplayControl so that its tests can stand a fake in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/virtual_displays.h"

namespace tavrin {

// What the virtual monitor asks of a virtual display manager. Main queue only.
class VirtualDisplayControl {
 public:
  using Sizes = std::vector<PointSize>;
  using Answer = std::function<void(bool)>;
  virtual ~VirtualDisplayControl() = default;
  virtual std::optional<uint32_t> displayID() const = 0;
  // Makes the display with `modes` and then selects `select`. Returns its id, and `onReady`
  // later tells whether `select` is shown; nullopt (and no `onReady`) when it cannot be made.
  virtual std::optional<uint32_t> createRetina(const std::string& name, const Sizes& modes,
                                               PointSize select, SizeMm sizeMM, Answer onReady) = 0;
  // Registers `modes`; false when refused or when there is no display.
  virtual bool apply(const Sizes& modes, bool hiDPI) = 0;
  // Selects the size; `onDone` says whether it is shown (at once when it can be).
  virtual void selectRetina(int32_t widthPt, int32_t heightPt, Answer onDone) = 0;
  virtual void destroy() = 0;
};

class VirtualDisplayManager final : public VirtualDisplayControl,
                                    public std::enable_shared_from_this<VirtualDisplayManager> {
 public:
  static constexpr uint32_t kVendorID = 1000;
  static constexpr uint32_t kProductID = 0x4B56;
  static constexpr uint32_t kSerial = 1;
  static constexpr double kRefreshHz = 60.0;
  static constexpr int32_t kPixelsPerPoint = 1;
  static constexpr int32_t kLargestSide = 16384;
  static constexpr int32_t kUsableHeightPt = 600;
  static constexpr auto kRetryInterval = std::chrono::milliseconds(500);
  static constexpr int kCreateAttempts = 12;
  static constexpr int kSelectRetries = 6;

  // `timers` fires on the main queue and outlives the manager.
  static std::shared_ptr<VirtualDisplayManager> create(std::shared_ptr<VirtualDisplayBackend> backend,
                                                       TimerSource& timers);
  // Removes the display that is still there.
  ~VirtualDisplayManager() override;

  std::optional<uint32_t> displayID() const override { return displayID_; }
  std::optional<uint32_t> createRetina(const std::string& name, const Sizes& modes,
                                       PointSize select, SizeMm sizeMM, Answer onReady) override;
  bool apply(const Sizes& modes, bool hiDPI) override;
  void selectRetina(int32_t widthPt, int32_t heightPt, Answer onDone) override;
  void destroy() override;
  // True when the mode (w, h) with pixel width `pixelWidth` is now the display's mode.
  bool selectMode(int32_t widthPt, int32_t heightPt, int32_t pixelWidth);

  // The identity the display was made with (name as the server carries it).
  const VirtualDisplayIdentity& identity() const { return identity_; }
  // A display name the server can carry: full-width ASCII forms become ASCII, every other
  // character that is not printable ASCII is dropped; "Virtual" when nothing is left.
  static std::string serverName(const std::string& name);
  // `size` scaled down, keeping its shape, to fit `limit` (each side at least 1).
  static PointSize fitted(PointSize size, PointSize limit);

 private:
  VirtualDisplayManager(std::shared_ptr<VirtualDisplayBackend> backend, TimerSource& timers)
      : backend_(std::move(backend)), timers_(timers) {}
  PointSize fit(PointSize size);
  void retrySelect(uint64_t generation, PointSize size, int32_t pixelWidth, int attempts,
                   Answer onDone);

  std::shared_ptr<VirtualDisplayBackend> backend_;
  TimerSource& timers_;
  std::optional<uint32_t> displayID_;
  VirtualDisplayIdentity identity_;
  uint64_t selectGeneration_ = 0;
};

}  // namespace tavrin
