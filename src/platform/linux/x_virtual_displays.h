#pragma once
// Virtual displays on an X server through RandR. The display is a real RandR output that takes
// added modes: a spare output without a CRTC (the dummy driver's DUMMY1...DUMMY15, a GPU
// driver's VIRTUAL outputs), given modes made for it and enabled on a free CRTC to the right of
// the physical screens, the framebuffer grown to hold it. The server lists it as a monitor by
// itself (so capture, input and the display list see it), named after the display's identity.
// A bare RandR 1.5 monitor on an unscanned region would not do: X keeps the pointer inside the
// area the CRTCs scan out, so input could never reach it.
//
// Mirroring moves each physical CRTC onto the virtual output's position, scaled by a CRTC
// transform where the driver has transforms (without them the physical output shows the region
// unscaled, and a warning says so). Everything is put back as it was when the display goes:
// CRTC positions, modes and transforms, and the framebuffer's size in pixels and millimetres.
//
// What was changed is also recorded on the root window ("_TAVRIN_VIRTUAL_DISPLAY"), so that a
// host that died with a display in place removes it at its next start (open()). The monitor is
// named with a hand-built RRSetMonitor request (libxcb-randr 1.15's xcb_randr_set_monitor sends
// a stray iovec and may kill the connection).
//
// Threads: one owner thread (the main queue); its own X connection.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x_connection.h"
#include "platform/virtual_displays.h"

namespace tavrin {

class XVirtualDisplays final : public VirtualDisplayBackend, public DisplayMirroring {
 public:
  static constexpr const char* kMarkerProperty = "_TAVRIN_VIRTUAL_DISPLAY";

  // Connects to `display` ($DISPLAY when null) and removes a display an earlier run left behind.
  // nullptr without an X server with RandR 1.5.
  static std::shared_ptr<XVirtualDisplays> open(const char* display = nullptr);
  // Removes the display that is still there.
  ~XVirtualDisplays() override;

  PointSize maxSize() override;
  std::optional<uint32_t> create(const VirtualDisplayIdentity& identity, PointSize first) override;
  bool addModes(const std::vector<PointSize>& modes) override;
  bool hasMode(PointSize size) override { return modes_.count(size) != 0; }
  int select(PointSize size) override;
  std::optional<PointSize> currentSize() override;
  void remove() override;

  std::vector<uint32_t> activeDisplays() override;
  std::optional<int> mirror(const std::vector<uint32_t>& targets, uint32_t source) override;

  // The output's name (e.g. "DUMMY1"); empty without a display.
  const std::string& outputName() const { return outputName_; }

 private:
  struct ScreenSize {
    int32_t width = 0, height = 0, widthMm = 0, heightMm = 0;
  };
  struct CrtcState {
    uint32_t display = 0;  // the display it belongs to
    uint32_t crtc = 0;
    int32_t x = 0, y = 0;
    uint32_t mode = 0;
    uint16_t rotation = 1;
    std::vector<uint32_t> outputs;
    std::vector<int32_t> transform;  // 3 x 3, 16.16 fixed point
    std::string filter;
    std::vector<int32_t> filterParams;
  };
  struct Box {
    int32_t right = 0, bottom = 0;
  };

  explicit XVirtualDisplays(std::shared_ptr<XConnection> conn) : conn_(std::move(conn)) {}
  bool findSpareOutput();
  std::optional<uint32_t> makeMode(PointSize size);
  int layout(PointSize size);
  int setCrtc(uint32_t crtc, int32_t x, int32_t y, uint32_t mode, uint16_t rotation,
              const std::vector<uint32_t>& outputs);
  int setScreenSize(int32_t width, int32_t height);
  int fitScreen(Box need);
  Box crtcBox(bool withOwn);
  ScreenSize screenSize() const;
  std::vector<uint32_t> crtcsOf(uint32_t display);
  std::optional<CrtcState> saveCrtc(uint32_t display, uint32_t crtc);
  int mirrorCrtc(const CrtcState& state, bool& warned);
  int restoreCrtc(const CrtcState& state);
  bool hasTransforms(uint32_t crtc);
  void nameMonitor();
  std::optional<uint32_t> monitorOfOutput();
  void writeMarker();
  void recover();
  uint32_t configTimestamp();

  std::shared_ptr<XConnection> conn_;
  std::string displayName_;  // empty: $DISPLAY
  uint32_t output_ = 0, crtc_ = 0;
  std::string outputName_;
  VirtualDisplayIdentity identity_;
  int32_t x_ = 0, y_ = 0;
  std::map<PointSize, uint32_t> modes_;
  uint32_t monitorName_ = 0;  // atom of the monitor we named, 0 when none
  std::optional<uint32_t> displayID_;
  ScreenSize saved_;          // the framebuffer before the display came
  std::vector<CrtcState> mirrored_;
};

}  // namespace tavrin
