/*
 * Covers a display with a black window that lets clicks through and carries a line of grey text
 * near its bottom, and controls gamma ramps and cursor visibility. screens() pairs displays with
 * the CRTC ids that gamma() and setGamma() take; showWindow() returns the id for removeWindow()
 * and windowOnTop(). The text is rendered to a coverage map, uploaded as a pixmap and shown as a
 * child window's background. windows_ holds the covers now up, and the keeper is told of each.
 * Without XFixes 4 the covers still appear, but clicks are not let through and the cursor cannot
 * be hidden.
 */
#include "platform/linux/x_shield_desktop.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <map>

#include "platform/linux/x_displays.h"
#include "platform/utf8.h"

namespace tavrin {

namespace {

// The label: 15 points at 96 dpi, grey (white at 35 %), its bottom 40 pixels above the bottom.
constexpr int kLabelPixels = 20;
// 35 % of 255, rounded.
constexpr int kLabelGrey = 89;
constexpr int kLabelBottomMargin = 40;

// How strongly the text covers each pixel, row by row from the top, 0 for none to 255 for full.
// Empty `alpha` means that rendering failed.
struct Coverage {
  int width = 0, height = 0;
  std::vector<uint8_t> alpha;  // width * height
};

// Returns the path of the closest match, which need not be the family asked for, or an empty
// string. `index` picks the face inside a file that holds several; it is written only when a match
// was found, so the caller presets it.
std::string japaneseFontFile(int* index) {
  std::string file;
  if (!FcInit()) return file;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=ja"));
  if (!pattern) return file;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  // The path belongs to the match, so it is copied into `file` before the match is destroyed.
  if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
    FcChar8* path = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
      file = reinterpret_cast<const char*>(path);
    if (FcPatternGetInteger(match, FC_INDEX, 0, index) != FcResultMatch) *index = 0;
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return file;
}

// Renders one line of text; an empty coverage when no font can be loaded.
Coverage renderText(const std::string& text) {
  Coverage out;
  int index = 0;
  const std::string file = japaneseFontFile(&index);
  FT_Library library = nullptr;
  if (file.empty() || FT_Init_FreeType(&library) != 0) return out;
  std::unique_ptr<FT_LibraryRec_, decltype(&FT_Done_FreeType)> libraryOwner(library, &FT_Done_FreeType);
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.c_str(), index, &face) != 0) return out;
  // Declared after the library's owner and so released before it: a face must go before its
  // library.
  std::unique_ptr<FT_FaceRec_, decltype(&FT_Done_Face)> faceOwner(face, &FT_Done_Face);
  FT_Set_Pixel_Sizes(face, 0, kLabelPixels);
  // FreeType gives these in 64ths of a pixel: 1152 >> 6 is 18. The descender is negative below the
  // baseline, hence the sign change.
  const int ascent = int(face->size->metrics.ascender >> 6);
  const int descent = int(-face->size->metrics.descender >> 6);
  const auto codePoints = Utf8::decode(text);

  // The first pass only adds up the advances to size the map; the second renders into it. A
  // character that fails to load is left out of both.
  int width = 0;
  for (char32_t c : codePoints) {
    if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) == 0) width += int(face->glyph->advance.x >> 6);
  }
  // At least one column even for an empty label, because labelWindow() divides by the width.
  out.width = std::max(width, 1);
  out.height = ascent + descent;
  out.alpha.assign(size_t(out.width) * size_t(out.height), 0);
  int pen = 0;
  for (char32_t c : codePoints) {
    if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    const int left = pen + face->glyph->bitmap_left;
    // bitmap_top counts upwards from the baseline, which lies `ascent` rows down: ascent 18 and
    // bitmap_top 14 start the glyph in row 4.
    const int top = ascent - face->glyph->bitmap_top;
    for (int y = 0; y < int(bitmap.rows); ++y) {
      for (int x = 0; x < int(bitmap.width); ++x) {
        const int px = left + x, py = top + y;
        // A glyph may reach beyond its advance or the line's height; those pixels are cut off.
        if (px < 0 || py < 0 || px >= out.width || py >= out.height) continue;
        auto& a = out.alpha[size_t(py) * size_t(out.width) + size_t(px)];
        // Where neighbouring glyphs overlap, the stronger coverage stays, so a faint edge does not
        // erase a stroke.
        a = std::max<uint8_t>(a, bitmap.buffer[y * bitmap.pitch + x]);
      }
    }
    pen += int(face->glyph->advance.x >> 6);
  }
  return out;
}

}  // namespace

std::shared_ptr<XShieldDesktop> XShieldDesktop::open(const char* display) {
  auto conn = XConnection::open(display);
  if (!conn) return nullptr;
  auto desktop =
      std::shared_ptr<XShieldDesktop>(new XShieldDesktop(conn, display ? display : ""));
  auto version = xreply(xcb_xfixes_query_version_reply(
      conn->get(), xcb_xfixes_query_version(conn->get(), 4, 0), nullptr));
  // A missing or older XFixes does not make open() fail; cursor hiding came with version 4.
  desktop->xfixes_ = version && version->major_version >= 4;
  return desktop;
}

XShieldDesktop::~XShieldDesktop() { keeper_.reset(); }

std::vector<ShieldDesktop::Screen> XShieldDesktop::screens() {
  xcb_connection_t* c = conn_->get();
  std::map<uint32_t, std::vector<uint32_t>> crtcsByMonitor;
  auto monitors = xreply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn_->root(), 1), nullptr));
  if (monitors) {
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
      auto& crtcs = crtcsByMonitor[it.data->name];
      for (int i = 0; i < xcb_randr_monitor_info_outputs_length(it.data); ++i) {
        auto info = xreply(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], XCB_CURRENT_TIME), nullptr));
        // CRTC 0 means that the output shows nothing. Mirrored outputs can share a CRTC, which is
        // listed once so that its ramp is not handled twice.
        if (info && info->crtc != 0 &&
            std::find(crtcs.begin(), crtcs.end(), info->crtc) == crtcs.end())
          crtcs.push_back(info->crtc);
      }
    }
  }
  std::vector<Screen> screens;
  for (auto& display : listXDisplays(*conn_)) {
    // The lookup works by the monitor's name atom, so a display's id must be that atom. Without an
    // entry, operator[] supplies an empty list.
    Screen screen{display, crtcsByMonitor[display.id]};
    screens.push_back(std::move(screen));
  }
  return screens;
}

GammaRamp XShieldDesktop::gamma(uint32_t crtc) {
  xcb_connection_t* c = conn_->get();
  GammaRamp ramp;
  auto reply = xreply(xcb_randr_get_crtc_gamma_reply(c, xcb_randr_get_crtc_gamma(c, crtc), nullptr));
  // An empty ramp stands for failure; setGamma() refuses it, so a failed read cannot be written
  // back.
  if (!reply) return ramp;
  const size_t n = reply->size;
  const uint16_t* red = xcb_randr_get_crtc_gamma_red(reply.get());
  const uint16_t* green = xcb_randr_get_crtc_gamma_green(reply.get());
  const uint16_t* blue = xcb_randr_get_crtc_gamma_blue(reply.get());
  ramp.red.assign(red, red + n);
  ramp.green.assign(green, green + n);
  ramp.blue.assign(blue, blue + n);
  return ramp;
}

bool XShieldDesktop::setGamma(uint32_t crtc, const GammaRamp& ramp) {
  // The request carries one length for the three channels, so a shorter one would be read past its
  // end.
  if (ramp.size() == 0 || ramp.green.size() != ramp.size() || ramp.blue.size() != ramp.size())
    return false;
  xcb_connection_t* c = conn_->get();
  auto cookie = xcb_randr_set_crtc_gamma_checked(c, crtc, uint16_t(ramp.size()), ramp.red.data(),
                                                 ramp.green.data(), ramp.blue.data());
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  // Freeing null is allowed, and afterwards the pointer is only compared, not followed.
  std::free(error);
  return error == nullptr;
}

void XShieldDesktop::makeClickThrough(uint32_t window) {
  if (!xfixes_) return;
  xcb_connection_t* c = conn_->get();
  const xcb_xfixes_region_t empty = xcb_generate_id(c);
  xcb_xfixes_create_region(c, empty, 0, nullptr);
  xcb_xfixes_set_window_shape_region(c, window, XCB_SHAPE_SK_INPUT, 0, 0, empty);
  xcb_xfixes_destroy_region(c, empty);
}

uint32_t XShieldDesktop::showWindow(const DisplayInfo& display, const std::string& label) {
  // X refuses windows of zero size; 0 tells the caller that there is no window.
  if (display.width == 0 || display.height == 0) return 0;
  xcb_connection_t* c = conn_->get();
  xcb_screen_t* screen = conn_->screen();
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {screen->black_pixel, 1};
  // Sizes are 16 bits wide in the protocol. Without the limit a width of 65536 would wrap to 0.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(display.x),
                    int16_t(display.y), uint16_t(std::min<uint32_t>(display.width, 65535)),
                    uint16_t(std::min<uint32_t>(display.height, 65535)), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      uint32_t(label.size()), label.data());
  // Input shape and label are set before the window is mapped, so it appears complete and takes no
  // clicks in between.
  makeClickThrough(window);
  labelWindow(window, display, label);
  xcb_map_window(c, window);
  const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
  xcb_flush(c);
  windows_.insert(window);
  if (!keeper_) keeper_ = std::make_unique<XKeepOnTop>(display_);
  keeper_->add(window);
  return window;
}

// A child window whose background is the rendered label, so the server repaints it by itself.
uint32_t XShieldDesktop::labelWindow(uint32_t parent, const DisplayInfo& display,
                                     const std::string& label) {
  // The label is optional: without a usable font, with text larger than the display or at another
  // depth than 24, this returns 0 and the cover appears without it.
  const Coverage text = renderText(label);
  if (text.alpha.empty() || text.width > int(display.width) || text.height > int(display.height))
    return 0;
  xcb_connection_t* c = conn_->get();
  xcb_screen_t* screen = conn_->screen();
  if (screen->root_depth != 24) return 0;
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, uint16_t(text.width),
                    uint16_t(text.height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  std::vector<uint8_t> pixels(size_t(text.width) * size_t(text.height) * 4, 0);
  for (size_t i = 0; i < text.alpha.size(); ++i) {
    // Scales coverage to the label's grey: 255 gives 89, 128 gives 44. With the same value in the
    // three colour bytes, their order does not matter.
    const uint8_t grey = uint8_t(text.alpha[i] * kLabelGrey / 255);
    pixels[4 * i] = pixels[4 * i + 1] = pixels[4 * i + 2] = grey;
  }
  // One request per band of rows keeps each request well under the server's size limit.
  const int rowsPerRequest = std::max(1, 60000 / (text.width * 4));
  for (int y = 0; y < text.height; y += rowsPerRequest) {
    const int rows = std::min(rowsPerRequest, text.height - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(text.width), uint16_t(rows),
                  0, int16_t(y), 0, screen->root_depth, uint32_t(rows * text.width * 4),
                  pixels.data() + size_t(y) * size_t(text.width) * 4);
  }
  xcb_free_gc(c, gc);
  const xcb_window_t child = xcb_generate_id(c);
  const uint32_t values[] = {pixmap};
  // Centred across, measured from the bottom: a 300 x 24 label on 1920 x 1080 lands at x 810, y
  // 1016. On a very low display y would turn negative and is held at the top edge.
  const int x = (int(display.width) - text.width) / 2;
  const int y = int(display.height) - kLabelBottomMargin - text.height;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, child, parent, int16_t(x), int16_t(std::max(0, y)),
                    uint16_t(text.width), uint16_t(text.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXMAP, values);
  // The server keeps the pixmap for as long as the window uses it as background; this gives up
  // just the id.
  xcb_free_pixmap(c, pixmap);
  makeClickThrough(child);
  xcb_map_window(c, child);
  return child;
}

void XShieldDesktop::removeWindow(uint32_t window) {
  // The keeper forgets the window before it is destroyed, so it does not try to raise one that is
  // gone. The label goes with its parent.
  if (keeper_) keeper_->remove(window);
  windows_.erase(window);
  xcb_destroy_window(conn_->get(), window);
  xcb_flush(conn_->get());
}

bool XShieldDesktop::windowOnTop(uint32_t window) {
  // Ids that showWindow() did not return, or that were removed, give false before the server is
  // asked.
  return windows_.count(window) && !conn_->hasError() && xWindowOnTop(*conn_, window, windows_);
}

// A round trip: a connection learns that its server is gone only when it next talks to it.
bool XShieldDesktop::connected() {
  xcb_connection_t* c = conn_->get();
  auto reply = xreply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return reply && !conn_->hasError();
}

bool XShieldDesktop::setCursorHidden(bool hidden) {
  if (!xfixes_) return false;
  xcb_connection_t* c = conn_->get();
  // The checked forms wait for the server's verdict, so the result tells whether the request was
  // really accepted.
  auto cookie = hidden ? xcb_xfixes_hide_cursor_checked(c, conn_->root())
                       : xcb_xfixes_show_cursor_checked(c, conn_->root());
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return error == nullptr;
}

// Finds out by trying: it grabs the keyboard and, if that works, lets go at once. The connection
// is a new one, so a grab held through another connection of this same program counts as another
// client's. False also covers the case where no answer could be had.
bool xKeyboardGrabbedByOtherClient(const char* display) {
  auto conn = XConnection::open(display);
  if (!conn) return false;
  xcb_connection_t* c = conn->get();
  auto reply = xreply(xcb_grab_keyboard_reply(
      c,
      xcb_grab_keyboard(c, 0, conn->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                        XCB_GRAB_MODE_ASYNC),
      nullptr));
  if (!reply) return false;
  if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
    return false;
  }
  // Other refusals, such as a frozen keyboard, do not count as grabbed.
  return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

}  // namespace tavrin
