#pragma once
// Virtual displays on this computer's display server, as the host services drive them: one
// display the host adds (its identity, its modes, the mode it shows) and the physical displays
// that may mirror it. Display ids are those of the shared display list (platform/displays.h);
// sizes are points, and on X11 a point is a pixel.
//
// Linux backend: platform/linux/x_virtual_displays.h (a RandR output that takes added modes);
// fake: platform/fake/fake_virtual_displays.h. Not thread-safe: the owner calls on one thread
// (the main queue in the application).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct PointSize {
  int32_t width = 0, height = 0;
  bool operator==(const PointSize&) const = default;
  auto operator<=>(const PointSize&) const = default;
};

struct SizeMm {
  double width = 0, height = 0;
  bool operator==(const SizeMm&) const = default;
};

struct VirtualDisplayIdentity {
  std::string name;              // printable ASCII only
  double widthMm = 0, heightMm = 0;
  uint32_t vendorID = 0, productID = 0, serial = 0;
  double refreshHz = 60;
};

class VirtualDisplayBackend {
 public:
  virtual ~VirtualDisplayBackend() = default;
  // The largest display the server can add beside its physical displays now.
  virtual PointSize maxSize() = 0;
  // Adds the display showing `first` (registered as its first mode); replaces one made
  // earlier. Its display id, or nullopt when this computer cannot make one.
  virtual std::optional<uint32_t> create(const VirtualDisplayIdentity& identity, PointSize first) = 0;
  // Registers modes with the display (those it has stay); false when one was refused or there
  // is no display.
  virtual bool addModes(const std::vector<PointSize>& modes) = 0;
  virtual bool hasMode(PointSize size) = 0;
  // Shows the registered mode `size`; 0 on success, else the server's error code.
  virtual int select(PointSize size) = 0;
  // The size the display shows now; nullopt when it cannot be read.
  virtual std::optional<PointSize> currentSize() = 0;
  // Removes the display and everything made for it; nothing when there is none.
  virtual void remove() = 0;
};

// Physical displays showing the virtual display's picture.
class DisplayMirroring {
 public:
  virtual ~DisplayMirroring() = default;
  // Ids of the active displays; empty on any error.
  virtual std::vector<uint32_t> activeDisplays() = 0;
  // Makes each of `targets` show display `source`, or (source 0) what it showed before.
  // nullopt when no configuration could begin; else 0 on success or the error code.
  virtual std::optional<int> mirror(const std::vector<uint32_t>& targets, uint32_t source) = 0;
};

}  // namespace tavrin
