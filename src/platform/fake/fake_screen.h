#pragma once
// A screen for tests: displays, a root picture, pointer, cursor and windows that a test sets,
// and grabbers over it (what the capture service opens instead of an X connection). Thread
// safe: the test changes the screen while the service's grabber reads it. A grabber that
// watches gets its notice inside paint(), movePointer(), setCursor() and loseConnection(), on
// the thread that called them, like the server's notice right after the change.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/audio_source.h"
#include "platform/screen_grabber.h"

namespace tavrin {

class FakeScreenGrabber;

class FakeScreen : public std::enable_shared_from_this<FakeScreen> {
 public:
  // A root picture of width x height, black, with one display covering it.
  static std::shared_ptr<FakeScreen> create(int width, int height);

  void setDisplays(std::vector<DisplayInfo> displays);
  // Paints a rectangle (root pixels) and reports damage there.
  void paint(ScreenRect rect, uint8_t r, uint8_t g, uint8_t b);
  void movePointer(int32_t x, int32_t y);  // reported as pointer motion
  void setCursor(ScreenCursor cursor);  // also reports a cursor change
  void setWindows(std::vector<ScreenWindow> windows);
  void loseConnection();
  // The display list is empty for the next `n` reads (a display that appears late).
  void hideDisplaysFor(int n);
  // openGrabber blocks until release() (a start that hangs).
  void holdOpens();
  void release();
  void refuseOpens(bool refuse);

  std::function<std::unique_ptr<ScreenGrabber>()> opener();
  int grabs() const;
  int opens() const;
  int displayReads() const;
  int notices() const;  // notices handed to watching grabbers

 private:
  friend class FakeScreenGrabber;
  FakeScreen() = default;
  // Hands `events` to every watching grabber (damage in `damaged` only to those whose area it
  // touches), outside mutex_ and one notice at a time.
  void notify(ScreenEvents events, ScreenRect damaged = {});

  // Held while a notice is handed out, so a grabber that stops watching waits for it.
  std::mutex noticeMutex_;
  std::vector<FakeScreenGrabber*> watchers_;  // under noticeMutex_
  mutable std::mutex mutex_;
  std::condition_variable released_;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> root_;
  std::vector<DisplayInfo> displays_;
  std::vector<ScreenWindow> windows_;
  std::pair<int32_t, int32_t> pointer_{0, 0};
  std::optional<ScreenCursor> cursor_;
  uint64_t damageSerial_ = 0;
  std::vector<std::pair<uint64_t, ScreenRect>> damage_;
  uint64_t cursorSerial_ = 0;
  uint64_t pointerSerial_ = 0;
  bool lost_ = false, held_ = false, refuse_ = false;
  int hiddenReads_ = 0, grabs_ = 0, opens_ = 0, displayReads_ = 0, notices_ = 0;
};

// An audio source that the test feeds by hand.
class FakeAudioSource final : public AudioSource {
 public:
  struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void(AudioBlock)> sink;
    bool fail = false;
    bool held = false;  // start() waits until release(), like a sound server that does not answer
    int starts = 0;     // start() calls that have begun
    int ends = 0;       // sources destroyed
    void push(AudioBlock block);
    void hold();
    void release();
  };
  explicit FakeAudioSource(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  ~FakeAudioSource() override;
  void start(std::function<void(AudioBlock)> onBlock) override;

 private:
  std::shared_ptr<Control> control_;
};

}  // namespace tavrin
