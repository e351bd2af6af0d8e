/*
 * Turns an idle RandR output whose name starts with DUMMY or VIRTUAL into an extra monitor to the
 * right of the existing ones, and can make physical CRTCs show that monitor's area. Creation picks
 * the output and its CRTC, remembers the old framebuffer size, adds a mode, lays out the CRTC and
 * uses the monitor's name atom as the display id; removal undoes these steps. The modes, the saved
 * size and the state of mirrored CRTCs are kept in members and copied as JSON into a root window
 * property. Opening reads that property first, so what an earlier run left is undone before new
 * work starts.
 */
#include "platform/linux/x_virtual_displays.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/linux/x_displays.h"
#include "platform/platform_log.h"

namespace tavrin {
namespace {

constexpr uint16_t kRotate0 = XCB_RANDR_ROTATION_ROTATE_0;
constexpr int kFailed = 1;              // generic failure code (BadRequest)
constexpr int32_t kFixedOne = 1 << 16;  // 1.0 in 16.16 fixed point
constexpr double kDefaultDpi = 96;

// Takes ownership of the error and frees it. An error whose own code is 0 becomes kFailed, so a
// nonzero result means failure for the callers that test it as a flag.
int errorCode(xcb_generic_error_t* error) {
  if (!error) return 0;
  const int code = error->error_code != 0 ? error->error_code : kFailed;
  std::free(error);
  return code;
}

// Waits for the server to answer, so the request has been processed when this returns. The cookie
// must come from a _checked request.
int check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  return errorCode(xcb_request_check(c, cookie));
}

// The name is upper-cased one character at a time while the prefix is compared as written, so
// prefixes must be given in capitals. "Virtual-1" matches "VIRTUAL".
bool isSpareOutputName(const std::string& name) {
  auto startsWith = [&](const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (name.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
    return true;
  };
  return startsWith("DUMMY") || startsWith("VIRTUAL");
}

// A 60 Hz mode line (reduced blanking) for w x h; the refresh drops only where the dot clock
// would not fit its 32 bits.
xcb_randr_mode_info_t modeLine(PointSize size, double refreshHz) {
  xcb_randr_mode_info_t info{};
  info.width = uint16_t(size.width);
  info.height = uint16_t(size.height);
  info.hsync_start = uint16_t(size.width + 48);
  info.hsync_end = uint16_t(size.width + 80);
  info.htotal = uint16_t(size.width + 160);
  info.vsync_start = uint16_t(size.height + 3);
  info.vsync_end = uint16_t(size.height + 8);
  info.vtotal = uint16_t(size.height + 35);
  // Pixels per frame, blanking included, times frames per second. 1920x1080 at 60 Hz gives 2080 *
  // 1115 * 60 = 139152000. At 16384x16384 the product exceeds 32 bits, so the cap leaves about
  // 15.8 Hz.
  const double clock = double(info.htotal) * double(info.vtotal) * refreshHz;
  info.dot_clock = uint32_t(std::min(clock, 4294967295.0));
  info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE | XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE;
  return info;
}

// A row-major 3x3 matrix in 16.16 fixed point that maps CRTC pixels to framebuffer pixels, so a
// factor below 1 enlarges the picture. Showing 1920 framebuffer pixels on a 3840 wide mode needs
// sx = 0.5, stored as 32768.
std::vector<int32_t> scaleTransform(double sx, double sy) {
  return {int32_t(std::lround(sx * kFixedOne)), 0, 0, 0, int32_t(std::lround(sy * kFixedOne)), 0,
          0, 0, kFixedOne};
}

xcb_render_transform_t toRender(const std::vector<int32_t>& m) {
  xcb_render_transform_t t{};
  int32_t* f[9] = {&t.matrix11, &t.matrix12, &t.matrix13, &t.matrix21, &t.matrix22,
                   &t.matrix23, &t.matrix31, &t.matrix32, &t.matrix33};
  // The vector may come from a record read back from the server. Entries it lacks become 0 and
  // extra ones are ignored, so its length cannot cause a read past the end.
  for (size_t i = 0; i < 9; ++i) *f[i] = i < m.size() ? m[i] : 0;
  return t;
}

// The element order must stay the same as in toRender(), because a saved transform goes through
// both on its way back to the CRTC. Plain integers also let it be written to JSON.
std::vector<int32_t> fromRender(const xcb_render_transform_t& t) {
  return {t.matrix11, t.matrix12, t.matrix13, t.matrix21, t.matrix22,
          t.matrix23, t.matrix31, t.matrix32, t.matrix33};
}

}  // namespace

std::shared_ptr<XVirtualDisplays> XVirtualDisplays::open(const char* display) {
  auto conn = XConnection::open(display);
  if (!conn) return nullptr;
  auto version = xreply(xcb_randr_query_version_reply(
      conn->get(), xcb_randr_query_version(conn->get(), 1, 5), nullptr));
  // The monitor requests used below (list, set and delete) came with RandR 1.5, so an older server
  // is turned down here.
  if (!version || (version->major_version == 1 && version->minor_version < 5)) return nullptr;
  auto self = std::shared_ptr<XVirtualDisplays>(new XVirtualDisplays(std::move(conn)));
  // Must be set before recover(): that can lead through remove() and fitScreen() to screenSize(),
  // which opens a connection by this name.
  self->displayName_ = display ? display : "";
  self->recover();
  return self;
}

XVirtualDisplays::~XVirtualDisplays() { remove(); }

// The server rejects a CRTC change that carries an outdated configuration time, so the stamp is
// read anew for each use instead of being stored.
uint32_t XVirtualDisplays::configTimestamp() {
  auto res = xreply(xcb_randr_get_screen_resources_current_reply(
      conn_->get(), xcb_randr_get_screen_resources_current(conn_->get(), conn_->root()), nullptr));
  return res ? res->config_timestamp : XCB_CURRENT_TIME;
}

XVirtualDisplays::ScreenSize XVirtualDisplays::screenSize() const {
  // The setup block of a new connection carries the current size in pixels and millimetres.
  ScreenSize size;
  // The setup block of conn_ was filled in when it connected and does not follow later resizes,
  // hence a short-lived second connection per call. If it cannot be opened, the result keeps its
  // default values.
  if (auto fresh = XConnection::open(displayName_.empty() ? nullptr : displayName_.c_str())) {
    size = {fresh->screen()->width_in_pixels, fresh->screen()->height_in_pixels,
            fresh->screen()->width_in_millimeters, fresh->screen()->height_in_millimeters};
  }
  return size;
}

// Gives the right and bottom edges of the area that lit CRTCs cover. Two 1920x1080 screens side by
// side give right = 3840 and bottom = 1080. Without withOwn the virtual display's CRTC is left
// out; CRTCs without a mode do not count.
XVirtualDisplays::Box XVirtualDisplays::crtcBox(bool withOwn) {
  Box box;
  auto* c = conn_->get();
  auto res = xreply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, conn_->root()), nullptr));
  if (!res) return box;
  const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res.get()); ++i) {
    if (!withOwn && crtcs[i] == crtc_) continue;
    auto info = xreply(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
    if (!info || info->mode == XCB_NONE) continue;
    box.right = std::max(box.right, int32_t(info->x) + int32_t(info->width));
    box.bottom = std::max(box.bottom, int32_t(info->y) + int32_t(info->height));
  }
  return box;
}

PointSize XVirtualDisplays::maxSize() {
  auto* c = conn_->get();
  auto range = xreply(xcb_randr_get_screen_size_range_reply(
      c, xcb_randr_get_screen_size_range(c, conn_->root()), nullptr));
  constexpr int32_t kUnknown = 16384;  // the server did not say: the manager's own bound holds
  if (!range) return {kUnknown, kUnknown};
  // While the display exists its left edge is x_. Measuring the other CRTCs would mislead then, as
  // mirroring ones are moved onto the virtual area. With a server limit of 16384 and a left edge
  // at 1920, 14464 pixels of width remain.
  const int32_t left = output_ ? x_ : crtcBox(false).right;
  return {std::max(0, int32_t(range->max_width) - left), int32_t(range->max_height)};
}

// Needs a pair: an output that drives nothing and a CRTC it can use that has neither a mode nor
// outputs. The first such pair sets output_, crtc_ and outputName_ together; when there is none,
// the members stay as they were.
bool XVirtualDisplays::findSpareOutput() {
  auto* c = conn_->get();
  auto res = xreply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, conn_->root()), nullptr));
  if (!res) return false;
  const auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res.get()); ++i) {
    auto info = xreply(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp), nullptr));
    if (!info || info->crtc != XCB_NONE) continue;
    const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                           size_t(xcb_randr_get_output_info_name_length(info.get())));
    if (!isSpareOutputName(name)) continue;
    const auto* possible = xcb_randr_get_output_info_crtcs(info.get());
    for (int k = 0; k < xcb_randr_get_output_info_crtcs_length(info.get()); ++k) {
      auto crtc = xreply(xcb_randr_get_crtc_info_reply(
          c, xcb_randr_get_crtc_info(c, possible[k], res->config_timestamp), nullptr));
      if (!crtc || crtc->mode != XCB_NONE || crtc->num_outputs != 0) continue;
      output_ = outputs[i];
      crtc_ = possible[k];
      outputName_ = name;
      return true;
    }
  }
  return false;
}

std::optional<uint32_t> XVirtualDisplays::create(const VirtualDisplayIdentity& identity,
                                                 PointSize first) {
  // One object holds one virtual display at a time, so an earlier one is taken down first. This
  // also empties modes_, whose mode ids belong to the old output.
  remove();
  if (!findSpareOutput()) {
    PlatformLog::warn("virtual display: the X server has no spare output that takes added modes");
    return std::nullopt;
  }
  identity_ = identity;
  // The size and the right edge must be read before anything is changed, since remove() returns
  // the framebuffer to saved_. The record goes to the server before the first mode is made, so a
  // run that ends midway can still be undone.
  saved_ = screenSize();
  x_ = crtcBox(false).right;
  y_ = 0;
  writeMarker();
  if (!makeMode(first)) {
    remove();
    return std::nullopt;
  }
  if (const int error = layout(first); error != 0) {
    PlatformLog::warn("virtual display: enabling " + outputName_ + " failed (error=" + std::to_string(error) + ")");
    remove();
    return std::nullopt;
  }
  // Must follow layout(), because the monitor list read next holds active monitors and the output
  // becomes active there. If naming fails, the id is whatever name the server lists for the
  // output.
  nameMonitor();
  displayID_ = monitorOfOutput();
  if (!displayID_) {
    PlatformLog::warn("virtual display: the X server lists no monitor for " + outputName_);
    remove();
    return std::nullopt;
  }
  PlatformLog::info("virtual display on " + outputName_ + " at " + std::to_string(x_) + "," +
            std::to_string(y_));
  return displayID_;
}

// Returns the server's id of a mode of this size, making it and adding it to the output on first
// use. Sizes outside 1 to 16384 in either direction are refused before any request is sent.
std::optional<uint32_t> XVirtualDisplays::makeMode(PointSize size) {
  if (auto it = modes_.find(size); it != modes_.end()) return it->second;
  if (size.width <= 0 || size.height <= 0 || size.width > 16384 || size.height > 16384)
    return std::nullopt;
  auto* c = conn_->get();
  auto info = modeLine(size, identity_.refreshHz);
  const std::string base = identity_.name + " " + std::to_string(size.width) + "x" +
                           std::to_string(size.height);
  // Mode names are unique on the server: a name in use gets a number.
  for (int attempt = 1; attempt <= 9; ++attempt) {
    // The tries run from the plain name through " #2" up to " #9". Any failure other than a taken
    // name ends the search.
    const std::string name = attempt == 1 ? base : base + " #" + std::to_string(attempt);
    info.name_len = uint16_t(name.size());
    xcb_generic_error_t* error = nullptr;
    auto reply = xreply(xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, conn_->root(), info, uint32_t(name.size()), name.data()), &error));
    // The code has to be read before the error is freed on the next line.
    const bool nameTaken = error && error->error_code == XCB_NAME;
    std::free(error);
    if (nameTaken) continue;
    if (!reply) return std::nullopt;
    const uint32_t mode = reply->mode;
    // Recorded before the mode is added to the output, so that remove() also destroys a mode the
    // output refused.
    modes_[size] = mode;
    writeMarker();
    if (const int code = check(c, xcb_randr_add_output_mode_checked(c, output_, mode)); code != 0) {
      PlatformLog::warn("virtual display: mode " + name + " refused (error=" + std::to_string(code) + ")");
      return std::nullopt;
    }
    return mode;
  }
  return std::nullopt;
}

bool XVirtualDisplays::addModes(const std::vector<PointSize>& modes) {
  if (!output_) return false;
  bool all = true;
  // makeMode() stands left of the && so that it runs for each size, even after one has failed. An
  // empty list gives true.
  for (const auto& m : modes) all = makeMode(m).has_value() && all;
  return all;
}

// Returns 0 on success, the X error code when the request itself fails, or 100 plus the RandR
// status when the server answers but declines, so 103 is the status "failed". Mode XCB_NONE with
// no outputs turns the CRTC off.
int XVirtualDisplays::setCrtc(uint32_t crtc, int32_t x, int32_t y, uint32_t mode,
                              uint16_t rotation, const std::vector<uint32_t>& outputs) {
  auto* c = conn_->get();
  xcb_generic_error_t* error = nullptr;
  auto reply = xreply(xcb_randr_set_crtc_config_reply(
      c,
      xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, configTimestamp(), int16_t(x),
                                int16_t(y), mode, rotation, uint32_t(outputs.size()),
                                outputs.data()),
      &error));
  if (error) return errorCode(error);
  if (!reply) return kFailed;
  return reply->status == XCB_RANDR_SET_CONFIG_SUCCESS ? 0 : 100 + reply->status;
}

int XVirtualDisplays::setScreenSize(int32_t width, int32_t height) {
  // Millimetres follow the size at the resolution the screen had before the display came.
  auto mm = [](int32_t px, int32_t savedPx, int32_t savedMm) {
    // A screen saved as 1920 pixels and 508 mm that grows to 3840 pixels is reported as 1016 mm,
    // which keeps the DPI that clients compute unchanged. Without saved values 96 DPI is assumed.
    if (savedPx > 0 && savedMm > 0) return uint32_t(std::lround(double(px) * savedMm / savedPx));
    return uint32_t(std::lround(px * 25.4 / kDefaultDpi));
  };
  uint32_t mmW = mm(width, saved_.width, saved_.widthMm);
  uint32_t mmH = mm(height, saved_.height, saved_.heightMm);
  // Going back to the saved size restores the exact millimetres the server gave, even zeros,
  // instead of a computed value.
  if (width == saved_.width && height == saved_.height) {
    mmW = uint32_t(saved_.widthMm);
    mmH = uint32_t(saved_.heightMm);
  }
  auto* c = conn_->get();
  return check(c, xcb_randr_set_screen_size_checked(c, conn_->root(), uint16_t(width),
                                                    uint16_t(height), mmW, mmH));
}

// Sets the framebuffer to the size before the display came, or larger where `need` says so.
int XVirtualDisplays::fitScreen(Box need) {
  // The saved size is a lower bound. From 1920x1080, a display that reaches to 3840 keeps the
  // width at 3840; once it is gone the need drops and 1920x1080 returns.
  const int32_t width = std::max(saved_.width, need.right);
  const int32_t height = std::max(saved_.height, need.bottom);
  const auto now = screenSize();
  if (width == now.width && height == now.height) return 0;
  return setScreenSize(width, height);
}

// The size must already be in modes_, put there by makeMode(); otherwise the result is kFailed and
// nothing is changed. Serves both the first layout and later size changes.
int XVirtualDisplays::layout(PointSize size) {
  const auto mode = modes_.find(size);
  if (mode == modes_.end()) return kFailed;
  const Box others = crtcBox(false);
  // With a 1920x1080 screen and a 2560x1440 virtual display at x_ = 1920, this is 4480x1440.
  const Box need{std::max(others.right, x_ + size.width), std::max(others.bottom, y_ + size.height)};
  // Grow first (the CRTC must fit), shrink after.
  const auto now = screenSize();
  // The server refuses a CRTC that reaches outside the framebuffer. Taking the larger of old and
  // new in each direction keeps growth in one from shrinking the other while CRTCs still occupy
  // it.
  if (need.right > now.width || need.bottom > now.height) {
    if (const int e = setScreenSize(std::max(now.width, need.right), std::max(now.height, need.bottom)))
      return e;
  }
  if (const int e = setCrtc(crtc_, x_, y_, mode->second, kRotate0, {output_})) return e;
  // Mirroring CRTCs are set again because their scale depends on the virtual size that was just
  // applied.
  bool warned = true;  // warned once when mirroring began
  for (const auto& state : mirrored_)
    if (const int e = mirrorCrtc(state, warned)) return e;
  // The box is read from the server again, since an unscaled mirror can reach beyond the virtual
  // display itself.
  return fitScreen(crtcBox(true));
}

int XVirtualDisplays::select(PointSize size) {
  if (!output_) return kFailed;
  return layout(size);
}

// Asks the server, so the answer is the mode in effect and not the last one requested. It is empty
// while there is no CRTC or the CRTC is off. mirrorCrtc() takes its scale from this.
std::optional<PointSize> XVirtualDisplays::currentSize() {
  if (!crtc_) return std::nullopt;
  auto* c = conn_->get();
  auto info = xreply(xcb_randr_get_crtc_info_reply(
      c, xcb_randr_get_crtc_info(c, crtc_, configTimestamp()), nullptr));
  if (!info || info->mode == XCB_NONE) return std::nullopt;
  return PointSize{info->width, info->height};
}

void XVirtualDisplays::nameMonitor() {
  auto* c = conn_->get();
  const xcb_atom_t name = conn_->internAtom(identity_.name);
  if (name == XCB_ATOM_NONE) return;
  // A monitor of that name that is not ours stays as it is.
  for (const auto& d : listXDisplays(*conn_))
    if (d.id == name) return;
  // RRSetMonitor built by hand: header, window, monitor info, one output. xcb fills in the
  // major opcode, the minor opcode and the length.
  struct Request {
    uint8_t major, minor;
    uint16_t length;
    xcb_window_t window;
    xcb_randr_monitor_info_t info;
    xcb_randr_output_t output;
  } request{};
  // 4 bytes of header, 4 of window, 24 of monitor info and 4 of output. The struct is sent as it
  // lies in memory, so padding would corrupt the request.
  static_assert(sizeof(Request) == 36);
  request.window = conn_->root();
  request.info.name = name;
  request.info.nOutput = 1;  // geometry 0: the server follows the output's CRTC
  request.output = output_;
  // xcb_send_request() uses the two entries in front of the vector it is given for itself, so the
  // data sits in the third and the call passes parts + 2.
  struct iovec parts[3];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  // One data part, the RandR extension, the request's minor opcode, and a final 1 for a request
  // without a reply.
  static const xcb_protocol_request_t kSetMonitor = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  const unsigned sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kSetMonitor);
  // Sequence 0 means the connection has already failed, so there is nothing to check.
  if (sequence == 0) return;
  if (const int code = check(c, xcb_void_cookie_t{sequence}); code != 0) {
    PlatformLog::warn("virtual display: naming the monitor failed (error=" + std::to_string(code) + ")");
    return;
  }
  // Set only after the server accepted the name, so that remove() deletes a monitor this object
  // defined and not one that was merely found.
  monitorName_ = name;
  writeMarker();
}

// Finds the active monitor that contains output_ and returns its name atom, which serves as the
// display id throughout.
std::optional<uint32_t> XVirtualDisplays::monitorOfOutput() {
  auto* c = conn_->get();
  auto monitors = xreply(xcb_randr_get_monitors_reply(
      c, xcb_randr_get_monitors(c, conn_->root(), 1), nullptr));
  if (!monitors) return std::nullopt;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const auto* outputs = xcb_randr_monitor_info_outputs(it.data);
    for (int i = 0; i < xcb_randr_monitor_info_outputs_length(it.data); ++i)
      if (outputs[i] == output_) return it.data->name;
  }
  return std::nullopt;
}

void XVirtualDisplays::remove() {
  if (!output_) return;
  auto* c = conn_->get();
  // Mirroring CRTCs go back first, because the framebuffer cannot shrink while they still cover
  // the virtual area.
  for (auto it = mirrored_.rbegin(); it != mirrored_.rend(); ++it) restoreCrtc(*it);
  mirrored_.clear();
  if (monitorName_ != 0) check(c, xcb_randr_delete_monitor_checked(c, conn_->root(), monitorName_));
  // The CRTC goes off only while it still drives our output (a crashed run's may not).
  auto info = xreply(xcb_randr_get_crtc_info_reply(
      c, xcb_randr_get_crtc_info(c, crtc_, configTimestamp()), nullptr));
  if (info) {
    const auto* outputs = xcb_randr_get_crtc_info_outputs(info.get());
    const int n = xcb_randr_get_crtc_info_outputs_length(info.get());
    if (std::find(outputs, outputs + n, output_) != outputs + n)
      setCrtc(crtc_, 0, 0, XCB_NONE, kRotate0, {});
  }
  // Runs after the CRTC is off, as a mode in use cannot be taken from its output. Each mode leaves
  // the output before it is destroyed, since the server refuses to destroy one that is still
  // attached.
  for (const auto& [size, mode] : modes_) {
    check(c, xcb_randr_delete_output_mode_checked(c, output_, mode));
    check(c, xcb_randr_destroy_mode_checked(c, mode));
  }
  crtc_ = 0;  // every CRTC that is left counts for the framebuffer
  // A saved size of zero means none could be read, so there is no size to go back to.
  if (saved_.width > 0 && saved_.height > 0) fitScreen(crtcBox(true));
  // The record goes last, after the steps it describes, so a run that ends partway through still
  // leaves it for the next recover().
  check(c, xcb_delete_property_checked(c, conn_->root(), conn_->internAtom(kMarkerProperty)));
  output_ = 0;
  outputName_.clear();
  modes_.clear();
  monitorName_ = 0;
  displayID_.reset();
  saved_ = {};
}

// --- Mirroring ---

std::vector<uint32_t> XVirtualDisplays::activeDisplays() {
  std::vector<uint32_t> ids;
  for (const auto& d : listXDisplays(*conn_))
    if (d.width > 0 && d.height > 0) ids.push_back(d.id);
  return ids;
}

// Goes from the monitor with this name through its outputs to their CRTCs. The virtual display's
// own CRTC is left out, so it cannot be made to mirror itself.
std::vector<uint32_t> XVirtualDisplays::crtcsOf(uint32_t display) {
  std::vector<uint32_t> crtcs;
  auto* c = conn_->get();
  auto monitors = xreply(xcb_randr_get_monitors_reply(
      c, xcb_randr_get_monitors(c, conn_->root(), 1), nullptr));
  if (!monitors) return crtcs;
  const uint32_t stamp = configTimestamp();
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    if (it.data->name != display) continue;
    const auto* outputs = xcb_randr_monitor_info_outputs(it.data);
    for (int i = 0; i < xcb_randr_monitor_info_outputs_length(it.data); ++i) {
      auto info = xreply(xcb_randr_get_output_info_reply(
          c, xcb_randr_get_output_info(c, outputs[i], stamp), nullptr));
      // Cloned outputs share a CRTC, so one already in the list is not added twice.
      if (info && info->crtc != XCB_NONE && info->crtc != crtc_ &&
          std::find(crtcs.begin(), crtcs.end(), info->crtc) == crtcs.end())
        crtcs.push_back(info->crtc);
    }
  }
  return crtcs;
}

// The flag tells whether the CRTC supports transforms, not whether one is set.
bool XVirtualDisplays::hasTransforms(uint32_t crtc) {
  auto* c = conn_->get();
  auto reply = xreply(xcb_randr_get_crtc_transform_reply(
      c, xcb_randr_get_crtc_transform(c, crtc), nullptr));
  return reply && reply->has_transforms;
}

std::optional<XVirtualDisplays::CrtcState> XVirtualDisplays::saveCrtc(uint32_t display,
                                                                      uint32_t crtc) {
  auto* c = conn_->get();
  auto info = xreply(xcb_randr_get_crtc_info_reply(
      c, xcb_randr_get_crtc_info(c, crtc, configTimestamp()), nullptr));
  if (!info || info->mode == XCB_NONE) return std::nullopt;
  CrtcState state;
  state.display = display;
  state.crtc = crtc;
  state.x = info->x;
  state.y = info->y;
  state.mode = info->mode;
  state.rotation = info->rotation;
  const auto* outputs = xcb_randr_get_crtc_info_outputs(info.get());
  state.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(info.get()));
  auto transform = xreply(xcb_randr_get_crtc_transform_reply(
      c, xcb_randr_get_crtc_transform(c, crtc), nullptr));
  // has_transforms reports support, so a CRTC that can scale stores its matrix here even if that
  // is the identity. mirrorCrtc() and restoreCrtc() therefore read an empty state.transform as
  // "cannot scale".
  if (transform && transform->has_transforms) {
    state.transform = fromRender(transform->current_transform);
    state.filter.assign(xcb_randr_get_crtc_transform_current_filter_name(transform.get()),
                        size_t(xcb_randr_get_crtc_transform_current_filter_name_length(transform.get())));
    const auto* params = xcb_randr_get_crtc_transform_current_params(transform.get());
    state.filterParams.assign(params,
                              params + xcb_randr_get_crtc_transform_current_params_length(transform.get()));
  }
  return state;
}

// Points a physical CRTC at the virtual display's area while keeping its own mode, rotation and
// outputs. The virtual CRTC must already be on, because the scale is computed from its current
// size.
int XVirtualDisplays::mirrorCrtc(const CrtcState& state, bool& warned) {
  auto* c = conn_->get();
  const auto virtualSize = currentSize();
  if (!virtualSize) return kFailed;
  // The mode's own size (the CRTC's footprint without a transform).
  int32_t pw = 0, ph = 0;
  auto res = xreply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, conn_->root()), nullptr));
  if (!res) return kFailed;
  const auto* modes = xcb_randr_get_screen_resources_current_modes(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(res.get()); ++i) {
    if (modes[i].id != state.mode) continue;
    pw = modes[i].width;
    ph = modes[i].height;
  }
  // Mode sizes are listed unrotated. A 1920x1080 mode turned by 90 degrees covers 1080x1920 of the
  // framebuffer.
  if (state.rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) std::swap(pw, ph);
  if (pw <= 0 || ph <= 0) return kFailed;
  if (!state.transform.empty()) {
    // A 1280x720 virtual display on a 1920x1080 mode gives 2/3 both ways, stored as 43691. The
    // transform stays pending until the next CRTC configuration, so the setCrtc() call at the end
    // puts it into effect.
    const auto t = toRender(scaleTransform(double(virtualSize->width) / pw,
                                           double(virtualSize->height) / ph));
    static const std::string kFilter = "bilinear";
    if (const int e = check(c, xcb_randr_set_crtc_transform_checked(
                                   c, state.crtc, t, uint16_t(kFilter.size()), kFilter.data(), 0, nullptr)))
      return e;
  } else {
    // The flag belongs to the caller, so one mirror() call over several CRTCs logs this once.
    if (!warned) {
      PlatformLog::warn("virtual monitor mirror: the display driver cannot scale (no CRTC transforms); "
                "the physical display shows the virtual display's region unscaled");
      warned = true;
    }
    const auto now = screenSize();
    // Unscaled, the CRTC covers its full mode size from x_ on. With x_ = 1920 and a 1920x1080 mode
    // it reaches to 3840, even if the virtual display is 1280 wide and ends at 3200.
    const Box need{std::max(now.width, x_ + pw), std::max(now.height, y_ + ph)};
    if (need.right > now.width || need.bottom > now.height) {
      if (const int e = setScreenSize(need.right, need.bottom)) return e;
    }
  }
  return setCrtc(state.crtc, x_, y_, state.mode, state.rotation, state.outputs);
}

// The transform is sent before the CRTC configuration, which makes it take effect. The return
// value is that of setCrtc() alone.
int XVirtualDisplays::restoreCrtc(const CrtcState& state) {
  auto* c = conn_->get();
  if (!state.transform.empty()) {
    check(c, xcb_randr_set_crtc_transform_checked(
                 c, state.crtc, toRender(state.transform), uint16_t(state.filter.size()),
                 state.filter.data(), uint32_t(state.filterParams.size()),
                 reinterpret_cast<const xcb_render_fixed_t*>(state.filterParams.data())));
  }
  return setCrtc(state.crtc, state.x, state.y, state.mode, state.rotation, state.outputs);
}

// Source 0 ends mirroring for the targets; otherwise the source must be this object's display id,
// or the result is kFailed. No value means the connection is broken; 0 means success.
std::optional<int> XVirtualDisplays::mirror(const std::vector<uint32_t>& targets, uint32_t source) {
  if (conn_->hasError()) return std::nullopt;
  int result = 0;
  if (source == 0) {
    for (uint32_t display : targets) {
      for (auto it = mirrored_.begin(); it != mirrored_.end();) {
        if (it->display != display) {
          ++it;
          continue;
        }
        // Keeps the first error and goes on, so one CRTC that fails does not hold up the others.
        // The entry is dropped either way.
        if (const int e = restoreCrtc(*it)) result = result ? result : e;
        it = mirrored_.erase(it);
      }
    }
    writeMarker();
    if (output_) fitScreen(crtcBox(true));
    return result;
  }
  if (!output_ || !displayID_ || source != *displayID_) return kFailed;
  bool warned = false;
  for (uint32_t display : targets) {
    for (uint32_t crtc : crtcsOf(display)) {
      // A CRTC that mirrors already keeps the state it had before.
      if (std::any_of(mirrored_.begin(), mirrored_.end(),
                      [crtc](const CrtcState& m) { return m.crtc == crtc; }))
        continue;
      auto state = saveCrtc(display, crtc);
      if (!state) continue;
      // The old state is stored and written to the server before the CRTC is touched, so even an
      // abrupt end leaves what is needed to restore it.
      mirrored_.push_back(*state);
      writeMarker();
      if (const int e = mirrorCrtc(*state, warned)) {
        // Put back what this call moved; the caller keeps the previous state.
        for (auto it = mirrored_.rbegin(); it != mirrored_.rend(); ++it) restoreCrtc(*it);
        mirrored_.clear();
        writeMarker();
        fitScreen(crtcBox(true));
        return e;
      }
    }
  }
  return 0;
}

// --- What a run left behind ---

void XVirtualDisplays::writeMarker() {
  auto* c = conn_->get();
  const xcb_atom_t property = conn_->internAtom(kMarkerProperty);
  // The keys and the order of array elements must match what recover() reads. x_ and y_ are not
  // recorded, because remove() works without them.
  nlohmann::json marker;
  marker["output"] = output_;
  marker["crtc"] = crtc_;
  marker["monitor"] = monitorName_;
  marker["screen"] = {saved_.width, saved_.height, saved_.widthMm, saved_.heightMm};
  auto& modes = marker["modes"] = nlohmann::json::array();
  for (const auto& [size, mode] : modes_) modes.push_back({size.width, size.height, mode});
  auto& mirrored = marker["mirrored"] = nlohmann::json::array();
  for (const auto& m : mirrored_) {
    mirrored.push_back({{"display", m.display}, {"crtc", m.crtc}, {"x", m.x}, {"y", m.y},
                        {"mode", m.mode}, {"rotation", m.rotation}, {"outputs", m.outputs},
                        {"transform", m.transform}, {"filter", m.filter},
                        {"params", m.filterParams}});
  }
  const std::string text = marker.dump();
  // A property on the root window outlives this connection, which lets a later run find it. The
  // request is not checked; the flush sends it out at once instead of leaving it in the buffer.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn_->root(), property, XCB_ATOM_STRING, 8,
                      uint32_t(text.size()), text.data());
  xcb_flush(c);
}

void XVirtualDisplays::recover() {
  auto* c = conn_->get();
  const xcb_atom_t property = conn_->internAtom(kMarkerProperty, true);
  if (property == XCB_ATOM_NONE) return;
  // The length counts 4-byte units, so up to 4 MiB are read.
  auto reply = xreply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, conn_->root(), property, XCB_ATOM_STRING, 0, 1 << 20), nullptr));
  // A property that does not exist is reported with format 0, so the usual case of nothing left
  // behind also ends here.
  if (!reply || reply->format != 8) return;
  const std::string text(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         size_t(xcb_get_property_value_length(reply.get())));
  try {
    const auto marker = nlohmann::json::parse(text);
    output_ = marker.at("output").get<uint32_t>();
    crtc_ = marker.at("crtc").get<uint32_t>();
    monitorName_ = marker.at("monitor").get<uint32_t>();
    const auto& screen = marker.at("screen");
    saved_ = {screen.at(0).get<int32_t>(), screen.at(1).get<int32_t>(), screen.at(2).get<int32_t>(),
              screen.at(3).get<int32_t>()};
    for (const auto& m : marker.at("modes"))
      modes_[{m.at(0).get<int32_t>(), m.at(1).get<int32_t>()}] = m.at(2).get<uint32_t>();
    for (const auto& m : marker.at("mirrored")) {
      CrtcState s;
      s.display = m.at("display");
      s.crtc = m.at("crtc");
      s.x = m.at("x");
      s.y = m.at("y");
      s.mode = m.at("mode");
      s.rotation = m.at("rotation");
      s.outputs = m.at("outputs").get<std::vector<uint32_t>>();
      s.transform = m.at("transform").get<std::vector<int32_t>>();
      s.filter = m.at("filter");
      s.filterParams = m.at("params").get<std::vector<int32_t>>();
      mirrored_.push_back(std::move(s));
    }
  } catch (const nlohmann::json::exception& e) {
    PlatformLog::warn(std::string("virtual display: unreadable record of an earlier run: ") + e.what());
    check(c, xcb_delete_property_checked(c, conn_->root(), property));
    // Parsing can stop halfway with some members already filled. They are cleared so that a later
    // remove() does not act on a partial record.
    output_ = crtc_ = monitorName_ = 0;
    modes_.clear();
    mirrored_.clear();
    return;
  }
  PlatformLog::info("virtual display: removing the display an earlier run left behind");
  // mirror() with source 0 writes the record even when no display exists, so output 0 is a valid
  // record with nothing to undo but the property itself.
  if (output_ == 0) {
    check(c, xcb_delete_property_checked(c, conn_->root(), property));
    return;
  }
  // The members now look as they did in the earlier run, so the normal removal path undoes its
  // work and deletes the record.
  remove();
}

}  // namespace tavrin
