#pragma once
// One screen capture of one display (a RandR monitor, or a region of it), delivered as YUV 4:2:0
// BT.709 frames (in the plane layout the stream's encoder takes) at the size a device's viewport
// asks for, and optionally the system audio.
// Each WebRTC stream owns one service.
//
// Which frames are delivered: the first frame after start() and after every update() always;
// after that a frame when the screen inside the captured rectangle changed and, while
// showsCursor is set, when the pointer moved there or the cursor's shape changed; nothing while
// nothing changes and nothing once stop() has returned. A change is grabbed as soon as the
// display server reports it, but never sooner than one frame interval (1/fps) after the time
// the last frame was due: a change that comes sooner waits until exactly then, and any number
// of changes meanwhile make one frame. So a busy screen gets fps frames a second on a steady
// grid, and a still one costs no wake-up at all (no timer runs while nothing changes). When the
// display server goes away the stream ends by itself and onStopped is called once.
//
// Threads and calls: start, update, setExcludedWindows and stop block the calling thread until
// they are done and report failures by throwing ServiceError (domain "CaptureService"). The
// owner calls them one at a time from its own queue (the session layer's), never from inside
// onFrame / onAudio / onStopped: those run on "korvel.capture" (frames, onStopped) and
// "korvel.capture.audio" (audio), which never wait for the owner's queue, so a blocking call
// from any other queue cannot deadlock. The longest waits: start up to about 2.7 s of display
// lookup, 1 s of window lookup and the system audio's connection (all of them together bounded
// by the 8-second deadline when limitStartTime is set), setExcludedWindows up to about 1 s of
// window-lookup retries. Set the callbacks and flags before start().
//
// Failure codes: 1 display not found, 2 start timed out (StartError.timedOut), 3 system audio
// could not start (the audio-start failure the start policy falls back on), 4 no display
// server or the server went away, 5 the screen cannot be grabbed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostcore/capture_sizing.h"
#include "hostcore/yuv_frame.h"
#include "hostcore/service_error.h"
#include "platform/audio_source.h"
#include "platform/clock.h"
#include "platform/screen_grabber.h"
#include "platform/serial_queue.h"

namespace tavrin {

class CaptureService {
 public:
  struct Frame {
    YuvFramePtr pixelBuffer;  // outputWidth x outputHeight, BT.709 limited range, in pixelLayout
    int64_t ptsNs = 0;         // MonoClock time the frame's grab was due (the grab follows at once)
    uint64_t arrivalNs = 0;    // MonoClock time just before onFrame
  };
  using AudioBuffer = AudioBlock;  // 48 kHz, 2 channels, interleaved float

  enum ErrorCode { kDisplayNotFound = 1, kStartTimedOut = 2, kAudioFailed = 3, kServerGone = 4, kGrabFailed = 5 };
  static constexpr const char* kDomain = "CaptureService";
  static constexpr const char* kTimedOutText = "画面の取り込み開始が8秒以内に完了しませんでした";

  // What the service stands on; every member has a real default (X server from $DISPLAY,
  // PulseAudio, real sleeps and the "korvel.capture" queue's timers). Tests replace them.
  struct Backend {
    std::function<std::unique_ptr<ScreenGrabber>()> openGrabber;  // nullptr: no display server
    std::function<std::unique_ptr<AudioSource>()> openAudio;
    std::function<void(std::chrono::milliseconds)> pause;  // lookup and filter retry waits
    const Clock* clock = nullptr;                            // frame pacing
    TimerSource* timers = nullptr;  // grabs at their due time; runs them on its own thread
    std::chrono::milliseconds startDeadline{8000};
  };

  CaptureService();
  explicit CaptureService(Backend backend);
  ~CaptureService();  // stops a running stream; no callback after it returns
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  std::function<void(const Frame&)> onFrame;
  std::function<void(const ServiceError&)> onStopped;
  std::function<void(const AudioBuffer&)> onAudio;
  std::atomic<bool> showsCursor{true};  // read at every frame
  std::atomic<PixelLayout> pixelLayout{PixelLayout::nv12};  // read at every frame
  bool capturesAudio = false;           // read by start()

  // Finds the display (0 = main; up to 10 tries 300 ms apart), sizes the output for the
  // viewport, starts watching the screen and, with capturesAudio, the system audio. With
  // limitStartTime every step must complete within 8 s or it throws code 2 (a start that
  // completes later, audio included, is stopped at once). A second start replaces a running
  // stream.
  void start(uint32_t displayID, int viewportW, int viewportH, int fps, bool limitStartTime);
  // Re-reads the display, applies the clamped region (none: keep the current one), resizes the
  // output and the pace. Does nothing when no stream runs.
  void update(int viewportW, int viewportH, int fps, std::optional<RectD> region);
  // The pace alone: the output size, the region and the display stay, so frames keep their
  // size (update() changes it at every call). Does nothing when no stream runs.
  void setFrameRate(int fps);
  // Stores the windows to keep out of the picture and, while running, rebuilds the filter. An
  // X11 root grab cannot leave windows out: the rebuild looks for them (up to 5 tries) and
  // reports in the log that nothing could be excluded; the picture is unchanged.
  void setExcludedWindows(std::vector<uint32_t> windowIDs);
  void stop();

  uint32_t displayID() const;
  int outputWidth() const;
  int outputHeight() const;
  SizeD displaySizePt() const;
  SizeD displayPixelSize() const;
  RectD region() const;
  std::vector<uint32_t> excludedWindowIDs() const;
  bool isRunning() const;

  static RectD clampRegion(RectD r) { return capture_sizing::clampRegion(r); }
  static OutputSize fitSize(SizeD pt, SizeD px, int w, int h) { return capture_sizing::fitSize(pt, px, w, h); }
  // The display list of the grabber, the one with `id` (0 = main) after up to 10 tries.
  static DisplayInfo findDisplay(ScreenGrabber& grabber, uint32_t id,
                                 const std::function<void(std::chrono::milliseconds)>& pause);
  static bool isTimedOut(const std::exception& e);
  static bool isAudioFailure(const std::exception& e);

 private:
  struct Stream;
  struct StartAttempt;
  struct AudioRelay;
  // What one start attempt needs, copied so that the attempt touches no field of the service.
  struct Request {
    uint32_t displayID = 0;
    int fps = 1;
    bool audio = false;
    std::vector<uint32_t> excludedWindowIDs;
    uint64_t streamId = 0;
  };
  // Every step of a start that may wait: connects, finds the display, looks for the windows to
  // leave out and starts the system audio. With a deadline it runs on a worker that may outlive
  // the start call; its audio goes nowhere until the stream is accepted.
  static std::unique_ptr<Stream> openStream(const Backend& backend, const Request& request);
  void computeOutput(Stream& s, int viewportW, int viewportH);
  // A notice from the stream's grabber (any thread): a change that may need a frame.
  void notice(uint64_t streamId, const ScreenEvents& events);
  // Asks for a look at the screen as soon as the pace allows; one already asked for covers it.
  void requestLook(Stream& s);
  // Takes what the server reported and grabs a frame when something changed.
  void look(uint64_t streamId);
  void deliverAudio(uint64_t streamId, AudioBlock block);
  void retire(std::unique_ptr<Stream> stream);
  void waitForDeliveries(std::unique_lock<std::mutex>& lock);

  Backend backend_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable idle_;
  std::unique_ptr<Stream> active_;
  uint64_t nextStreamId_ = 1;
  int deliveries_ = 0;  // onFrame / onStopped calls in progress
  std::thread::id deliveringThread_;
  uint32_t displayID_ = 0;
  int outputWidth_ = 0, outputHeight_ = 0;
  SizeD displaySizePt_, displayPixelSize_;
  RectD region_ = capture_sizing::kWholeRegion;
  int64_t configGen_ = 0;
  std::vector<uint32_t> excludedWindowIDs_;
  std::atomic<uint64_t> activeId_{0};

  // Last: destroyed first, so no queued work outlives the fields above.
  std::unique_ptr<SerialQueue> audioQueue_;
  std::unique_ptr<SerialQueue> queue_;
  std::unique_ptr<QueueTimerSource> queueTimers_;
};

}  // namespace tavrin
