#include "screen_counter.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "hostcore/mono_clock.h"
#include "platform/linux/x_connection.h"

namespace tavrin::test {

namespace {
// Twice the capture rate and on absolute deadlines: a late repaint never leaves a grab without
// a change.
constexpr auto kRepaint = std::chrono::milliseconds(8);
}  // namespace

void ScreenCounter::run(std::atomic<bool>& stop) {
  auto conn = XConnection::open();
  if (!conn) return;
  xcb_gcontext_t gc = xcb_generate_id(conn->get());
  xcb_create_gc(conn->get(), gc, conn->root(), 0, nullptr);
  const int w = conn->screen()->width_in_pixels;
  const int block = w / 30;
  auto due = std::chrono::steady_clock::now();
  for (uint32_t n = 1; !stop; ++n) {
    // Gray code: consecutive pictures differ in one block, so a picture grabbed while it is
    // being drawn reads as the one before or the one after, never as an older one.
    const uint32_t gray = (n ^ (n >> 1)) & 0xffff;
    for (int bit = 0; bit < 16; ++bit) {
      const uint32_t colour = (gray >> bit) & 1 ? 0xffffff : 0x000000;
      xcb_change_gc(conn->get(), gc, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t r{int16_t(bit * 2 * block), 0, uint16_t(2 * block), uint16_t(2 * block)};
      xcb_poly_fill_rectangle(conn->get(), conn->root(), gc, 1, &r);
    }
    free(xcb_get_input_focus_reply(conn->get(), xcb_get_input_focus(conn->get()), nullptr));
    {
      std::lock_guard l(mutex_);
      const uint64_t now = MonoClock::nowNs();
      shown_[gray] = now;
      paints_.push_back(now);
    }
    due += kRepaint;
    std::this_thread::sleep_until(due);
  }
  xcb_free_gc(conn->get(), gc);
}

std::pair<double, double> ScreenCounter::paintRate(uint64_t from, uint64_t until) {
  constexpr uint64_t kSlotNs = 1'000'000'000 / 60;
  if (until <= from + kSlotNs) return {0, 0};
  std::vector<bool> changed((until - from) / kSlotNs, false);
  size_t paints = 0;
  std::lock_guard l(mutex_);
  for (uint64_t t : paints_) {
    if (t < from || t >= until) continue;
    ++paints;
    if ((t - from) / kSlotNs < changed.size()) changed[(t - from) / kSlotNs] = true;
  }
  const auto still = std::count(changed.begin(), changed.end(), false);
  return {double(paints) * 1e9 / double(until - from), double(still) / double(changed.size())};
}

std::optional<uint64_t> ScreenCounter::firstSeen(const std::vector<int>& values) {
  if (values.size() < 16) return std::nullopt;
  uint32_t n = 0;
  for (int bit = 0; bit < 16; ++bit)
    if (values[size_t(bit)] > 128) n |= 1u << bit;
  std::lock_guard l(mutex_);
  auto it = shown_.find(n);
  if (it == shown_.end() || !seen_.insert(n).second) return std::nullopt;
  return it->second;
}

}  // namespace tavrin::test
