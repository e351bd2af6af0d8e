/*
 * Simulates a screen and an audio source that a test drives by hand. Paint, pointer, cursor and
 * connection changes are made under mutex_, which is then released before notify() runs the
 * watching grabbers' callbacks. A grabber can also poll, comparing the screen's serials with those
 * it saw last. Where both locks are needed, noticeMutex_ is taken before mutex_. FakeAudioSource
 * hands its callback to a shared Control, through which the test pushes blocks.
 */
#include "platform/fake/fake_screen.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

namespace tavrin {

class FakeScreenGrabber final : public ScreenGrabber {
 public:
  // Takes the current serials as seen, so pollEvents() reports nothing that happened before the
  // grabber was opened.
  explicit FakeScreenGrabber(std::shared_ptr<FakeScreen> screen) : screen_(std::move(screen)) {
    std::lock_guard l(screen_->mutex_);
    seenDamage_ = screen_->damageSerial_;
    seenCursor_ = screen_->cursorSerial_;
    seenPointer_ = screen_->pointerSerial_;
  }
  ~FakeScreenGrabber() override {
    // Waits for a notice being handed out, so notify() can't call a destroyed grabber. Destroying
    // one inside its own callback would lock noticeMutex_ twice on one thread.
    std::lock_guard l(screen_->noticeMutex_);
    std::erase(screen_->watchers_, this);
  }

  std::vector<DisplayInfo> displays() override {
    std::lock_guard l(screen_->mutex_);
    ++screen_->displayReads_;
    if (screen_->hiddenReads_ > 0) {
      --screen_->hiddenReads_;
      return {};
    }
    return screen_->displays_;
  }

  bool setArea(ScreenRect area) override {
    std::lock_guard l(screen_->mutex_);
    // A refused area leaves the earlier one and its pixels in use. On a screen 100 wide, x 60 with
    // width 40 fits, while width 41 is refused.
    if (area.width <= 0 || area.height <= 0 || area.x < 0 || area.y < 0 || area.x + area.width > screen_->width_ ||
        area.y + area.height > screen_->height_)
      return false;
    area_ = area;
    pixels_.assign(size_t(area.width) * area.height * 4, 0);
    return true;
  }

  ScreenEvents pollEvents() override {
    std::lock_guard l(screen_->mutex_);
    ScreenEvents events;
    // Edges are exclusive: damage at x 0 with width 10 doesn't touch an area starting at x 10,
    // since 10 < 10 fails.
    for (const auto& [serial, r] : screen_->damage_)
      if (serial > seenDamage_ && r.x < area_.x + area_.width && area_.x < r.x + r.width &&
          r.y < area_.y + area_.height && area_.y < r.y + r.height)
        events.damaged = true;
    // Damage outside the area counts as seen too, so moving the area there later doesn't report
    // it.
    seenDamage_ = screen_->damageSerial_;
    events.cursorChanged = screen_->cursorSerial_ != seenCursor_;
    seenCursor_ = screen_->cursorSerial_;
    events.pointerMoved = screen_->pointerSerial_ != seenPointer_;
    seenPointer_ = screen_->pointerSerial_;
    return events;
  }

  void watch(std::function<void(const ScreenEvents&)> onNotice) override {
    std::lock_guard l(screen_->noticeMutex_);
    onNotice_ = std::move(onNotice);
    screen_->watchers_.push_back(this);
  }

  // Under the screen's noticeMutex_; false when the notice says nothing to this grabber.
  bool notice(ScreenEvents events, ScreenRect damaged) {
    if (events.damaged) {
      // Guards area_ and is released before onNotice_ runs, so the callback may call pollEvents()
      // or grab().
      std::lock_guard l(screen_->mutex_);
      events.damaged = damaged.x < area_.x + area_.width && area_.x < damaged.x + damaged.width &&
                       damaged.y < area_.y + area_.height && area_.y < damaged.y + damaged.height;
    }
    if (!events.any()) return false;
    onNotice_(events);
    return true;
  }

  std::optional<std::pair<int32_t, int32_t>> pointer() override {
    std::lock_guard l(screen_->mutex_);
    if (screen_->lost_) return std::nullopt;
    return screen_->pointer_;
  }

  std::optional<ScreenCursor> cursor() override {
    std::lock_guard l(screen_->mutex_);
    auto c = screen_->cursor_;
    if (c) {
      // The stored position is an offset from the pointer: -4 with the pointer at 100 gives 96.
      // `c` is a copy, so repeated calls don't add up.
      c->x += screen_->pointer_.first;
      c->y += screen_->pointer_.second;
    }
    return c;
  }

  std::optional<BgrxView> grab() override {
    std::lock_guard l(screen_->mutex_);
    if (screen_->lost_ || pixels_.empty()) return std::nullopt;
    ++screen_->grabs_;
    // The root's rows can be longer than the area's: on a screen 100 wide, an area at (10, 2)
    // starts at byte (2 * 100 + 10) * 4 = 840. The next grab() writes over the same buffer.
    for (int row = 0; row < area_.height; ++row)
      std::memcpy(pixels_.data() + size_t(row) * area_.width * 4,
                  screen_->root_.data() + (size_t(area_.y + row) * screen_->width_ + area_.x) * 4, size_t(area_.width) * 4);
    return BgrxView{pixels_.data(), area_.width, area_.height, area_.width * 4};
  }

  bool connectionLost() override {
    std::lock_guard l(screen_->mutex_);
    return screen_->lost_;
  }

  std::vector<ScreenWindow> windows() override {
    std::lock_guard l(screen_->mutex_);
    return screen_->windows_;
  }

 private:
  std::shared_ptr<FakeScreen> screen_;
  ScreenRect area_;
  std::vector<uint8_t> pixels_;
  uint64_t seenDamage_ = 0, seenCursor_ = 0, seenPointer_ = 0;
  std::function<void(const ScreenEvents&)> onNotice_;
};

std::shared_ptr<FakeScreen> FakeScreen::create(int width, int height) {
  std::shared_ptr<FakeScreen> s(new FakeScreen());
  s->width_ = width;
  s->height_ = height;
  s->root_.assign(size_t(width) * height * 4, 0);
  DisplayInfo d;
  d.id = 77;
  d.name = "fake-1";
  d.width = uint32_t(width);
  d.height = uint32_t(height);
  d.primary = true;
  s->displays_ = {d};
  return s;
}

void FakeScreen::setDisplays(std::vector<DisplayInfo> displays) {
  std::lock_guard l(mutex_);
  displays_ = std::move(displays);
}

void FakeScreen::notify(ScreenEvents events, ScreenRect damaged) {
  std::lock_guard l(noticeMutex_);
  for (FakeScreenGrabber* grabber : watchers_) {
    if (!grabber->notice(events, damaged)) continue;
    std::lock_guard counted(mutex_);
    ++notices_;
  }
}

void FakeScreen::paint(ScreenRect rect, uint8_t r, uint8_t g, uint8_t b) {
  {
    std::lock_guard l(mutex_);
    for (int row = std::max(0, rect.y); row < std::min(height_, rect.y + rect.height); ++row)
      for (int col = std::max(0, rect.x); col < std::min(width_, rect.x + rect.width); ++col) {
        uint8_t* p = root_.data() + (size_t(row) * width_ + col) * 4;
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0;
      }
    damage_.emplace_back(++damageSerial_, rect);
  }
  notify(ScreenEvents{.damaged = true}, rect);
}

void FakeScreen::movePointer(int32_t x, int32_t y) {
  {
    std::lock_guard l(mutex_);
    pointer_ = {x, y};
    ++pointerSerial_;
  }
  notify(ScreenEvents{.pointerMoved = true});
}

void FakeScreen::setCursor(ScreenCursor cursor) {
  {
    std::lock_guard l(mutex_);
    cursor_ = std::move(cursor);
    ++cursorSerial_;
  }
  notify(ScreenEvents{.cursorChanged = true});
}

void FakeScreen::setWindows(std::vector<ScreenWindow> windows) {
  std::lock_guard l(mutex_);
  windows_ = std::move(windows);
}

void FakeScreen::loseConnection() {
  {
    std::lock_guard l(mutex_);
    lost_ = true;
  }
  notify(ScreenEvents{.connectionLost = true});
}

void FakeScreen::hideDisplaysFor(int n) {
  std::lock_guard l(mutex_);
  hiddenReads_ = n;
}

void FakeScreen::holdOpens() {
  std::lock_guard l(mutex_);
  held_ = true;
}

void FakeScreen::release() {
  std::lock_guard l(mutex_);
  held_ = false;
  released_.notify_all();
}

void FakeScreen::refuseOpens(bool refuse) {
  std::lock_guard l(mutex_);
  refuse_ = refuse;
}

std::function<std::unique_ptr<ScreenGrabber>()> FakeScreen::opener() {
  // A weak reference, so a kept opener doesn't keep the screen alive; once the screen is gone, it
  // returns null.
  std::weak_ptr<FakeScreen> weak = shared_from_this();
  return [weak]() -> std::unique_ptr<ScreenGrabber> {
    auto screen = weak.lock();
    if (!screen) return nullptr;
    {
      std::unique_lock l(screen->mutex_);
      // Counted before the wait, so a test can see an open that hangs. refuse_ is read after it,
      // so refuseOpens() during the hold still decides the result.
      ++screen->opens_;
      screen->released_.wait(l, [&] { return !screen->held_; });
      if (screen->refuse_) return nullptr;
    }
    // mutex_ must be free here, as the grabber's constructor locks it.
    return std::make_unique<FakeScreenGrabber>(screen);
  };
}

int FakeScreen::grabs() const {
  std::lock_guard l(mutex_);
  return grabs_;
}

int FakeScreen::opens() const {
  std::lock_guard l(mutex_);
  return opens_;
}

int FakeScreen::displayReads() const {
  std::lock_guard l(mutex_);
  return displayReads_;
}

int FakeScreen::notices() const {
  std::lock_guard l(mutex_);
  return notices_;
}

void FakeAudioSource::Control::push(AudioBlock block) {
  std::lock_guard l(mutex);
  // Runs under the mutex, so the source's destructor waits for a block in delivery; a sink that
  // calls push(), hold() or release() would lock it again. Without a sink the block is dropped.
  if (sink) sink(std::move(block));
}

FakeAudioSource::~FakeAudioSource() {
  std::lock_guard l(control_->mutex);
  control_->sink = nullptr;
  ++control_->ends;
  control_->changed.notify_all();
}

void FakeAudioSource::Control::hold() {
  std::lock_guard l(mutex);
  held = true;
}

void FakeAudioSource::Control::release() {
  std::lock_guard l(mutex);
  held = false;
  changed.notify_all();
}

void FakeAudioSource::start(std::function<void(AudioBlock)> onBlock) {
  std::unique_lock l(control_->mutex);
  // Announced before the wait, so a test can wait on `changed` for a start that hangs. Waiting
  // gives up the mutex, which lets release() in.
  ++control_->starts;
  control_->changed.notify_all();
  control_->changed.wait(l, [&] { return !control_->held; });
  if (control_->fail) throw std::runtime_error("fake audio refused");
  control_->sink = std::move(onBlock);
}

}  // namespace tavrin
