/*
 * Turns screen changes reported by a grabber into paced, converted frames, with system audio
 * carried along on a separate queue. A start opens and sizes a Stream, then swaps it into active_;
 * from there notice() leads to requestLook(), whose timer runs look(), which grabs, converts and
 * calls onFrame. Timers, notices and audio blocks carry a stream id rather than a pointer, so
 * leftovers of a replaced or stopped stream are recognized and dropped. mutex_ guards the shared
 * state and is released before callbacks run and before a stream is torn down; the deliveries_
 * count lets stop() wait for a callback still in progress.
 */
#include "hostcore/capture_service.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "hostcore/frame_converter.h"
#include "hostcore/log.h"
#include "hostcore/mono_clock.h"
#include "platform/linux/pulse_audio_capture.h"
#include "platform/linux/x_screen_grabber.h"
#include "platform/text_format.h"

namespace tavrin {
namespace {

// Pauses fall between tries, so ten tries wait nine times: 9 x 300 ms = 2.7 s at most.
constexpr int kLookupTries = 10;
constexpr auto kLookupWait = std::chrono::milliseconds(300);
// Unlike the display lookup, every failed attempt is followed by a pause, the last one too: 5 x
// 200 ms = 1 s.
constexpr int kFilterAttempts = 5;
constexpr auto kFilterWait = std::chrono::milliseconds(200);

// Rounded up, so that fps frames never fit in less than a second.
std::chrono::nanoseconds frameInterval(int fps) {
  // Keeps the division below away from zero and negative rates.
  fps = std::max(fps, 1);
  // For 60 fps this gives 16,666,667 ns, and 60 of those last 1.00000002 s; rounding down would
  // fit them into slightly less than a second.
  return std::chrono::nanoseconds((1'000'000'000 + fps - 1) / fps);
}

ServiceError captureError(int code, const std::string& text) { return ServiceError(CaptureService::kDomain, code, text); }

// Right and bottom edges are exclusive: x = 100 with width 50 covers 100 to 149. An unknown
// pointer position counts as outside.
bool pointInside(const std::optional<std::pair<int32_t, int32_t>>& p, const ScreenRect& r) {
  return p && p->first >= r.x && p->first < r.x + r.width && p->second >= r.y && p->second < r.y + r.height;
}

// Looks for the windows to keep out and says in the log what became of them. An X11 root grab
// shows every window, so however the search ends nothing is excluded.
void buildFilter(ScreenGrabber& grabber, const std::vector<uint32_t>& ids,
                 const std::function<void(std::chrono::milliseconds)>& pause) {
  // A set, so that a repeated id counts once: {7, 7, 9} is complete when two windows are found.
  // With duplicates kept, the size comparison below could never match.
  const std::set<uint32_t> wanted(ids.begin(), ids.end());
  if (wanted.empty()) return;
  std::vector<ScreenWindow> windows = grabber.windows();
  for (int attempt = 1; attempt <= kFilterAttempts; ++attempt) {
    std::set<uint32_t> found;
    for (const auto& w : windows)
      if (wanted.count(w.id)) found.insert(w.id);
    // Finding some of the windows is not enough; the search goes on until all are listed or the
    // attempts run out.
    if (found.size() == wanted.size()) {
      Log::warn("capture: found " + std::to_string(found.size()) + " window(s) to exclude (attempt " +
                std::to_string(attempt) + "); an X11 root grab cannot leave windows out; cannot exclude");
      return;
    }
    pause(kFilterWait);
    // The list read after the last attempt is not searched again; it only feeds the log text
    // below.
    windows = grabber.windows();
  }
  std::string own;
  for (const auto& w : windows) {
    if (w.pid != int32_t(getpid())) continue;
    if (!own.empty()) own += ' ';
    own += std::to_string(w.id) + "(layer " + std::to_string(w.stackIndex) + ", " + (w.viewable ? "on" : "off") + ")";
  }
  Log::warn("capture: excluded windows not found; own windows in list: " + own);
  Log::warn("capture: this app is not in the list either; cannot exclude");
}

}  // namespace

// Audio blocks of a stream go through here: to nowhere until the start has been accepted (a
// start attempt may outlive its caller), then to the service's audio queue.
struct CaptureService::AudioRelay {
  // Held while deliver runs, so installing deliver in start() cannot overlap a block arriving on
  // the source's thread.
  std::mutex mutex;
  std::function<void(AudioBlock)> deliver;
};

// All that belongs to one capture. openStream() builds it with no lock involved; once it is in
// active_ its pacing and change state is touched under mutex_, until it is moved out and handed to
// retire().
struct CaptureService::Stream {
  uint64_t id = 0;
  std::unique_ptr<ScreenGrabber> grabber;
  std::shared_ptr<AudioRelay> audioRelay = std::make_shared<AudioRelay>();
  std::unique_ptr<AudioSource> audio;  // declared after the relay: stopped before it goes
  DisplayInfo display;
  // The captured rectangle including the display's own offset, so it compares directly with
  // pointer positions.
  ScreenRect area;
  int fps = 1;
  FrameConverter converter;
  int64_t anchorMonoNs = 0;  // MonoClock time of the start...
  std::chrono::steady_clock::time_point anchor;  // ...and the same moment on the pacing clock
  // The pace: the due time of the last frame (none yet: the first one is due at once) and of
  // the look asked for, if any.
  std::optional<std::chrono::steady_clock::time_point> lastFrameDue;
  std::chrono::steady_clock::time_point lookDue;
  std::shared_ptr<Cancelable> look;  // the look asked for; nullptr when none is
  // Forces a frame although nothing changed; stays set until a grab has been converted
  // successfully.
  bool firstFrameDue = true;
  // Collects changes across looks and is cleared only with a finished frame, so a failed grab does
  // not lose the change.
  bool changed = false;
  // Never reset, so a stream logs a failing grab once.
  bool grabFailureLogged = false;
  // Position at the previous look, kept to notice the pointer leaving the area as well as entering
  // it.
  std::optional<std::pair<int32_t, int32_t>> pointer;
};

// One deadline start: the worker and the waiting caller meet here; whichever comes first
// decides, under the mutex, and the other side only cleans up.
struct CaptureService::StartAttempt {
  std::mutex mutex;
  std::condition_variable cv;
  // At most one of done and abandoned becomes true, since each side checks the other's flag under
  // the mutex before setting its own.
  bool done = false;
  bool abandoned = false;
  std::unique_ptr<Stream> stream;
  std::exception_ptr error;
};

CaptureService::CaptureService() : CaptureService(Backend{}) {}

// Fills the gaps a caller left in the backend. With the default timers, look() and therefore
// onFrame and onStopped run on queue_.
CaptureService::CaptureService(Backend backend) : backend_(std::move(backend)) {
  audioQueue_ = std::make_unique<SerialQueue>("korvel.capture.audio");
  queue_ = std::make_unique<SerialQueue>("korvel.capture");
  queueTimers_ = std::make_unique<QueueTimerSource>(*queue_);
  if (!backend_.openGrabber)
    backend_.openGrabber = []() -> std::unique_ptr<ScreenGrabber> { return XScreenGrabber::open(); };
  if (!backend_.openAudio)
    backend_.openAudio = []() -> std::unique_ptr<AudioSource> { return std::make_unique<PulseAudioCapture>(); };
  if (!backend_.pause) backend_.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!backend_.clock) backend_.clock = &SystemClock::shared();
  if (!backend_.timers) backend_.timers = queueTimers_.get();
}

CaptureService::~CaptureService() { stop(); }

DisplayInfo CaptureService::findDisplay(ScreenGrabber& grabber, uint32_t id,
                                        const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int attempt = 1; attempt <= kLookupTries; ++attempt) {
    // The namespace is spelled out because the member function of the same name would hide the
    // free one.
    if (auto d = tavrin::findDisplay(grabber.displays(), id)) return *d;
    if (attempt < kLookupTries) pause(kLookupWait);
  }
  throw captureError(kDisplayNotFound, "display " + std::to_string(id) + " not found");
}

// The domain is compared too, because the codes are small numbers that another domain may also
// use. Any other exception type makes the cast null and the answer false.
bool CaptureService::isTimedOut(const std::exception& e) {
  auto* s = dynamic_cast<const ServiceError*>(&e);
  return s && s->domain() == kDomain && s->code() == kStartTimedOut;
}

bool CaptureService::isAudioFailure(const std::exception& e) {
  auto* s = dynamic_cast<const ServiceError*>(&e);
  return s && s->domain() == kDomain && s->code() == kAudioFailed;
}

// Audio comes last, so a missing server or display throws before any sound is captured. A throw at
// any step releases what was opened so far.
std::unique_ptr<CaptureService::Stream> CaptureService::openStream(const Backend& backend, const Request& request) {
  auto stream = std::make_unique<Stream>();
  stream->id = request.streamId;
  stream->fps = capture_sizing::pacingFps(request.fps);
  stream->grabber = backend.openGrabber();
  if (!stream->grabber) throw captureError(kServerGone, "capture: no display server to capture");
  stream->display = findDisplay(*stream->grabber, request.displayID, backend.pause);
  buildFilter(*stream->grabber, request.excludedWindowIDs, backend.pause);
  if (request.audio) {
    try {
      stream->audio = backend.openAudio();
      // The callback shares ownership of the relay and knows nothing of the service, which may be
      // gone when a late worker gets here.
      stream->audio->start([relay = stream->audioRelay](AudioBlock block) {
        std::lock_guard l(relay->mutex);
        if (relay->deliver) relay->deliver(std::move(block));
      });
    } catch (const std::exception& e) {
      // Whatever the audio source threw becomes one code, which is what isAudioFailure() looks
      // for.
      throw captureError(kAudioFailed, std::string("capture: system audio could not start: ") + e.what());
    }
  }
  return stream;
}

// The caller holds mutex_. The counter goes up first, so the first call is number 1 and keeps the
// nominal size: a 1920x1080 display and viewport give 1920x1080, then 1918x1078, then 1920x1080
// again.
void CaptureService::computeOutput(Stream& s, int viewportW, int viewportH) {
  ++configGen_;
  const OutputSize nominal =
      capture_sizing::nominalOutput(displaySizePt_, displayPixelSize_, region_, viewportW, viewportH);
  const OutputSize out = capture_sizing::alternateOutput(nominal, configGen_);
  outputWidth_ = out.width;
  outputHeight_ = out.height;
  const PixelRect px = capture_sizing::sourcePixels(region_, displaySizePt_);
  // Adds the display's offset: for a 1920 pixel wide monitor at x = 1920 and a region starting at
  // 0.5, the area starts at 1920 + 960 = 2880.
  s.area = {s.display.x + px.x, s.display.y + px.y, px.width, px.height};
  if (!s.grabber->setArea(s.area))
    throw captureError(kGrabFailed, "capture: cannot grab " + std::to_string(s.area.width) + "x" +
                                        std::to_string(s.area.height) + " at " + std::to_string(s.area.x) + "," +
                                        std::to_string(s.area.y));
}

void CaptureService::start(uint32_t displayID, int viewportW, int viewportH, int fps, bool limitStartTime) {
  // excludedWindowIDs() locks mutex_ itself, so the request is filled before the lock below; the
  // mutex is not recursive.
  Request request{displayID, fps, capturesAudio, excludedWindowIDs(), 0};
  {
    std::lock_guard l(mutex_);
    // Ids are not reused: a start that fails uses one up as well. Counting from 1 leaves 0 to mean
    // no active stream in activeId_.
    request.streamId = nextStreamId_++;
  }
  const uint64_t streamId = request.streamId;
  std::unique_ptr<Stream> stream;
  if (!limitStartTime) {
    stream = openStream(backend_, request);
  } else {
    // Every step of the attempt runs on the worker, so the deadline bounds all of them.
    auto attempt = std::make_shared<StartAttempt>();
    // A copy, as the worker may still be running after this call has thrown and the service has
    // been destroyed.
    Backend backend = backend_;
    std::thread([attempt, backend, request] {
      pthread_setname_np(pthread_self(), "capture.start");
      std::unique_ptr<Stream> s;
      std::exception_ptr error;
      try {
        s = openStream(backend, request);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is carried over to
        // the waiting caller.
        error = std::current_exception();
      }
      std::unique_lock l(attempt->mutex);
      if (attempt->abandoned) {
        // The deadline won: a late success does not stay running.
        if (s) Log::warn("capture: start completed after its deadline; stopped");
        l.unlock();
        return;  // `s` is released here
      }
      attempt->done = true;
      attempt->stream = std::move(s);
      attempt->error = error;
      attempt->cv.notify_all();
    }).detach();
    std::unique_lock l(attempt->mutex);
    // The predicate covers a worker that finished before the wait began, as well as spurious
    // wake-ups.
    if (!attempt->cv.wait_for(l, backend_.startDeadline, [&] { return attempt->done; })) {
      // Set under the mutex the worker takes before handing over its stream, so a late stream
      // stays with the worker and is released there.
      attempt->abandoned = true;
      throw captureError(kStartTimedOut, kTimedOutText);
    }
    if (attempt->error) std::rethrow_exception(attempt->error);
    stream = std::move(attempt->stream);
  }

  // Notices count once the stream is the active one (its first look grabs anyway). Asked for
  // outside mutex_: the notice handler takes it.
  stream->grabber->watch([this, streamId](const ScreenEvents& events) { notice(streamId, events); });

  // Sizes first: like the display id they keep their new values when a later step fails.
  {
    std::lock_guard l(mutex_);
    displayID_ = stream->display.id;
    displaySizePt_ = {double(stream->display.width), double(stream->display.height)};
    displayPixelSize_ = displaySizePt_;  // points are pixels on X11
    // A throw here drops the new stream before the swap below, so one that was already running
    // stays active.
    computeOutput(*stream, viewportW, viewportH);
  }
  {
    std::lock_guard l(stream->audioRelay->mutex);
    // Only posts, so onAudio never runs on the source's thread or under the relay's mutex. A block
    // that reaches deliverAudio() before activeId_ is set is dropped there.
    stream->audioRelay->deliver = [this, streamId](AudioBlock block) {
      audioQueue_->post([this, streamId, block = std::move(block)]() mutable { deliverAudio(streamId, std::move(block)); });
    };
  }

  std::unique_ptr<Stream> replaced;
  int width, height;
  {
    std::unique_lock l(mutex_);
    // Only moved out here; tearing it down waits for its audio thread, which must not happen under
    // mutex_.
    replaced = std::move(active_);
    active_ = std::move(stream);
    activeId_ = streamId;
    width = outputWidth_;
    height = outputHeight_;
    // Both clocks are read back to back, so a later due time on the pacing clock can be translated
    // into MonoClock time. This must precede requestLook(), whose look relies on the pair.
    active_->anchor = backend_.clock->now();
    active_->anchorMonoNs = int64_t(MonoClock::nowNs());
    requestLook(*active_);
  }
  retire(std::move(replaced));
  Log::info("capture started display=" + std::to_string(displayID_) + " pt=" + formatFixed(displaySizePt_.width, 0) +
            "x" + formatFixed(displaySizePt_.height, 0) + " px=" + formatFixed(displayPixelSize_.width, 0) + "x" +
            formatFixed(displayPixelSize_.height, 0) + " out=" + std::to_string(width) + "x" +
            std::to_string(height) + " fps=" + std::to_string(fps));
}

void CaptureService::update(int viewportW, int viewportH, int fps, std::optional<RectD> region) {
  std::string line;
  {
    std::lock_guard l(mutex_);
    if (!active_) return;
    Stream& s = *active_;
    // One read of the monitor: on X11 points are pixels, so there is no pixel scale to wait for.
    if (auto d = tavrin::findDisplay(s.grabber->displays(), displayID_)) {
      s.display = *d;
      displaySizePt_ = {double(d->width), double(d->height)};
      displayPixelSize_ = displaySizePt_;
    }
    // Clamping moves the origin, not the far edge: x = 0.9 with width 0.5 becomes x = 0.5, width
    // 0.5.
    if (region) region_ = capture_sizing::clampRegion(*region);
    s.fps = capture_sizing::pacingFps(fps);
    s.firstFrameDue = true;
    computeOutput(s, viewportW, viewportH);
    requestLook(s);
    line = "capture updated out=" + std::to_string(outputWidth_) + "x" + std::to_string(outputHeight_) +
           " fps=" + std::to_string(fps) + " region=" + formatFixed(region_.x, 3) + "," + formatFixed(region_.y, 3) +
           " " + formatFixed(region_.width, 3) + "x" + formatFixed(region_.height, 3);
  }
  Log::info(line);
}

void CaptureService::setFrameRate(int fps) {
  {
    std::lock_guard l(mutex_);
    if (!active_) return;
    // A look already scheduled keeps its due time; the new interval applies from the next request
    // on.
    active_->fps = capture_sizing::pacingFps(fps);
  }
  Log::info("capture frame rate fps=" + std::to_string(fps));
}

void CaptureService::setExcludedWindows(std::vector<uint32_t> windowIDs) {
  bool running;
  {
    std::lock_guard l(mutex_);
    // Stored even when nothing runs, since the next start() takes its list from here.
    excludedWindowIDs_ = windowIDs;
    running = active_ != nullptr;
  }
  if (!running) return;
  // A connection of its own, so the search and its pauses never hold up the frames.
  auto grabber = backend_.openGrabber();
  if (!grabber) throw captureError(kServerGone, "capture: no display server to capture");
  buildFilter(*grabber, windowIDs, backend_.pause);
  Log::info("capture filter updated (excluded windows: " + std::to_string(windowIDs.size()) + ")");
}

void CaptureService::waitForDeliveries(std::unique_lock<std::mutex>& lock) {
  // Waiting here would be waiting for the very callback that made the call, which would never end.
  if (deliveries_ > 0 && deliveringThread_ == std::this_thread::get_id()) return;  // called from a callback
  // The wait releases mutex_, which look() needs in order to count its delivery as finished.
  idle_.wait(lock, [&] { return deliveries_ == 0; });
}

void CaptureService::stop() {
  std::unique_ptr<Stream> stream;
  {
    std::unique_lock l(mutex_);
    // Taking the stream out first makes later looks and notices return early, so the wait below
    // covers just the delivery already under way.
    stream = std::move(active_);
    activeId_ = 0;
    if (!stream) return;
    waitForDeliveries(l);
  }
  retire(std::move(stream));
  // The source has stopped posting by now, so an empty task behind the queued blocks outlasts the
  // last onAudio call. On the audio queue itself this would wait for its own caller.
  if (!audioQueue_->isCurrent()) audioQueue_->sync([] {});
  Log::info("capture stopped");
}

// Called without mutex_, because it can block. The stream must already be out of active_, so a
// look that can no longer be cancelled finds no match and returns.
void CaptureService::retire(std::unique_ptr<Stream> stream) {
  if (!stream) return;
  if (stream->look) stream->look->cancel();
  stream->audio.reset();  // waits for its thread
  stream.reset();
}

void CaptureService::notice(uint64_t streamId, const ScreenEvents& events) {
  std::lock_guard l(mutex_);
  if (!active_ || active_->id != streamId) return;
  // Pointer and cursor shape matter only while the frames show the cursor.
  const bool cursorNews = (events.pointerMoved || events.cursorChanged) && showsCursor.load();
  if (events.damaged || events.connectionLost || cursorNews) requestLook(*active_);
}

void CaptureService::requestLook(Stream& s) {
  if (s.look) return;
  const auto now = backend_.clock->now();
  // At 50 fps the interval is 20 ms. With the last frame due at 100 ms, a change at 105 ms is
  // looked at 120 ms, while one at 300 ms is looked at immediately.
  s.lookDue = s.lastFrameDue ? std::max(now, *s.lastFrameDue + frameInterval(s.fps)) : now;
  const uint64_t streamId = s.id;
  s.look = backend_.timers->after(s.lookDue - now, [this, streamId] { look(streamId); });
}

void CaptureService::look(uint64_t streamId) {
  std::optional<Frame> frame;
  std::optional<ServiceError> stopped;
  std::unique_ptr<Stream> ended;
  {
    std::unique_lock l(mutex_);
    if (!active_ || active_->id != streamId) return;
    Stream& s = *active_;
    // Notices from here on ask for the next look.
    s.look.reset();
    const auto due = s.lookDue;
    // Stamped from the due time and not from the moment the timer fired, so timer jitter stays out
    // of the timestamps: a look due 40 ms after the anchor gets anchorMonoNs + 40,000,000.
    const int64_t grabNs = s.anchorMonoNs + std::chrono::duration_cast<std::chrono::nanoseconds>(due - s.anchor).count();
    const ScreenEvents events = s.grabber->pollEvents();
    const bool cursorShown = showsCursor.load();
    if (!s.grabber->connectionLost()) {
      if (events.damaged) s.changed = true;
      const auto pointer = s.grabber->pointer();
      if (cursorShown) {
        if (events.cursorChanged && pointInside(pointer, s.area)) s.changed = true;
        // The old position counts too: when the pointer has left the area, a frame is needed to
        // remove the cursor from the picture.
        if (pointer != s.pointer && (pointInside(pointer, s.area) || pointInside(s.pointer, s.area))) s.changed = true;
      }
      // Updated even while the cursor is hidden, so the comparison is current once it is shown
      // again.
      s.pointer = pointer;
    }
    if (!s.grabber->connectionLost() && (s.firstFrameDue || s.changed)) {
      auto image = s.grabber->grab();
      if (image) {
        if (cursorShown && pointInside(s.pointer, s.area))
          if (auto cursor = s.grabber->cursor()) compositeCursor(*image, s.area.x, s.area.y, *cursor);
        // Without a converted image the flags below stay set, and the next look tries again.
        if (auto converted = s.converter.convert(*image, outputWidth_, outputHeight_, pixelLayout.load())) {
          frame = Frame{std::move(converted), grabNs, 0};
          s.firstFrameDue = s.changed = false;
          // The due time, not the current time, keeps the grid steady: a look due at 120 ms that
          // runs at 123 ms still allows the next at 140 ms with a 20 ms interval.
          s.lastFrameDue = due;
        }
      } else if (!s.grabber->connectionLost() && !s.grabFailureLogged) {
        s.grabFailureLogged = true;
        Log::warn("capture: grabbing the screen failed; retrying on the next change");
      }
    }
    // Asked again because the connection may have gone during the grab; a frame made in the same
    // look is then discarded.
    if (s.grabber->connectionLost()) {
      // Leaving active_ before onStopped runs means isRunning() is already false inside that
      // callback, and a second report cannot follow.
      ended = std::move(active_);
      activeId_ = 0;
      stopped = captureError(kServerGone, "capture: the display server went away");
      frame.reset();
    }
    if (frame || stopped) {
      // Counted under the same lock as the id check above, so stop() either prevents this delivery
      // or waits for it.
      ++deliveries_;
      deliveringThread_ = std::this_thread::get_id();
    }
  }
  if (frame) {
    frame->arrivalNs = MonoClock::nowNs();
    if (onFrame) onFrame(*frame);
  }
  if (stopped) {
    Log::warn(std::string("capture stopped with error: ") + stopped->what());
    if (onStopped) onStopped(*stopped);
  }
  if (frame || stopped) {
    std::lock_guard l(mutex_);
    --deliveries_;
    deliveringThread_ = {};
    idle_.notify_all();
  }
  if (ended) retire(std::move(ended));
}

void CaptureService::deliverAudio(uint64_t streamId, AudioBlock block) {
  // activeId_ is atomic so that audio need not take mutex_, which look() holds through a whole
  // grab and conversion.
  if (activeId_.load() != streamId || !onAudio) return;
  onAudio(block);
}

// Like the getters below, this can wait for a grab in progress. Each locks separately, so values
// read one after another may straddle an update().
uint32_t CaptureService::displayID() const {
  std::lock_guard l(mutex_);
  return displayID_;
}
int CaptureService::outputWidth() const {
  std::lock_guard l(mutex_);
  return outputWidth_;
}
int CaptureService::outputHeight() const {
  std::lock_guard l(mutex_);
  return outputHeight_;
}
SizeD CaptureService::displaySizePt() const {
  std::lock_guard l(mutex_);
  return displaySizePt_;
}
SizeD CaptureService::displayPixelSize() const {
  std::lock_guard l(mutex_);
  return displayPixelSize_;
}
// Survives stop() and applies to the next start(), since only update() changes it.
RectD CaptureService::region() const {
  std::lock_guard l(mutex_);
  return region_;
}
std::vector<uint32_t> CaptureService::excludedWindowIDs() const {
  std::lock_guard l(mutex_);
  return excludedWindowIDs_;
}
bool CaptureService::isRunning() const {
  std::lock_guard l(mutex_);
  return active_ != nullptr;
}

}  // namespace tavrin
