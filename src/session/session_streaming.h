#pragma once
// Starting, steering and stopping the session's screen stream, and the pointer and cursor
// messages that travel with it.
//
// SessionStreamer lives on the session queue: the dispatcher calls it there, and every
// callback of a stream hops there and acts only while that stream is still the current one,
// so a replaced or stopped stream can no longer reach the session. The blocking parts (the
// start, a viewport change) run on the streamer's own queue "korvel.rtc.start"; cursor
// sampling runs on the main runner.

#include <memory>
#include <optional>
#include <string>

#include "hostcore/capture_sizing.h"
#include "platform/clock.h"
#include "platform/desktop_queries.h"
#include "platform/serial_queue.h"
#include "rtc/rtc_stats.h"
#include "session/session_features.h"

namespace tavrin {

class SessionManager;

// One stream as the session drives it (the WebRTC stream in production, a fake in tests).
// Callbacks come on the stream's own threads; after close() returns none arrives.
class SessionStream {
 public:
  struct Callbacks {
    std::function<void(const std::string& sdp)> onLocalSdp;
    std::function<void(const std::string& mid, int32_t index, const std::string& candidate)>
        onLocalCandidate;
    std::function<void(const std::string& bytes)> onDataMessage;
    std::function<void(const RtcStatsSample& sample)> onStats;
    std::function<void(uint32_t displayID, int width, int height)> onCaptureConfigured;
    std::function<void(RectD region, int width, int height)> onRegionConfigured;
    std::function<void()> onCaptureStopped;
    std::function<void(const std::string& state)> onConnectionState;
    std::function<void(const std::string& reason)> onStreamEnded;
  };
  struct Settings {
    bool showsCursor = true;
    bool audio = false;
    double captureScale = 1.0;
    int degradation = 2;  // 1 maintain frame rate, 2 maintain resolution
    bool offerLoopback = false;
  };
  // Thrown by start() when close() came first.
  struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
  };

  virtual ~SessionStream() = default;
  // Before start.
  virtual void configure(Callbacks callbacks, const Settings& settings) = 0;
  // Blocks until the offer is out; throws on failure (Cancelled when closed meanwhile).
  virtual void start(uint32_t displayID, int viewportW, int viewportH,
                     std::function<bool()> canRetryCapture, std::function<void()> onVideoOnly) = 0;
  virtual void setAnswer(const std::string& sdp) = 0;
  virtual void addRemoteCandidate(const std::string& mid, int32_t index,
                                  const std::string& candidate) = 0;
  virtual void sendData(const std::string& bytes) = 0;
  virtual void close() = 0;
  virtual void updateViewport(int width, int height) = 0;  // blocks
  virtual void updateRegion(RectD region) = 0;
  virtual void setExcludedWindows(std::vector<uint32_t> ids) = 0;  // blocks
  virtual void repeatLastFrame() = 0;
};

using SessionStreamFactory =
    std::function<std::shared_ptr<SessionStream>(const std::string& codec, int kbps, int fps)>;

class SessionStreamer final : public SessionStreaming,
                              public std::enable_shared_from_this<SessionStreamer> {
 public:
  struct Config {
    SessionStreamFactory makeStream;
    std::shared_ptr<DesktopQueries> desktop;  // none: no pointer, cursor or display lookups
    TaskRunner* main = nullptr;
    TimerSource* mainTimers = nullptr;  // fires on the main runner (cursor sampling)
    bool screenCapturePermitted = true;
  };
  static constexpr auto kPointerFirstSample = std::chrono::milliseconds(500);
  static constexpr auto kPointerPeriodLocalCursor = std::chrono::milliseconds(16);
  static constexpr auto kPointerPeriod = std::chrono::milliseconds(33);
  static constexpr auto kCursorPeriod = std::chrono::milliseconds(100);
  static constexpr float kPointerThreshold = 0.0005f;

  explicit SessionStreamer(Config config);
  ~SessionStreamer() override;
  // Connects the streamer to its session manager (once, before the first session).
  void attach(const std::shared_ptr<SessionManager>& manager);

  // SessionStreaming (session queue).
  bool running() const override { return stream_ != nullptr; }
  void start(const KVLRtcStart& request) override;
  void stop() override;
  void closeForSessionEnd() override;
  void viewportChanged(const KVLViewport& viewport) override;
  void setAnswer(const std::string& sdp) override;
  void addRemoteCandidate(const std::string& mid, int32_t index,
                          const std::string& candidate) override;
  void repeatLastFrame() override;
  void updateRegion(double x, double y, double w, double h) override;
  uint32_t capturedDisplay() const override { return capturedDisplay_; }
  void stopPointerAndCursor() override;

  // The status line of a statistics sample.
  static std::string statsLine(const RtcStatsSample& sample);
  // The description of a start failure shown to the user: a service's Japanese text, else its
  // domain and code (the English detail goes only to the log).
  static std::string userDescription(const std::exception& e);
  static int clampScalePercent(uint32_t percent);

  // The queue of the blocking stream work (start, viewport changes).
  SerialQueue& startQueue() { return startQueue_; }

  // Session queue: one pointer sample (exposed for tests).
  void sendPointerIfMoved();
  // Main runner: one cursor sample (exposed for tests).
  void sendCursorIfChanged(const std::weak_ptr<SessionStream>& stream);

 private:
  struct Request;
  // The stages of start() (session queue), in the order it runs them.
  // The device's viewport; without one the device is told to send it first.
  std::optional<KVLViewport> viewportForStart(SessionManager& manager);
  void muteHostAudio(SessionManager& manager, const KVLRtcStart& request);
  void startSamplers(const std::shared_ptr<SessionStream>& stream);
  // The display the stream shows and, for a virtual monitor, how it is sized.
  void rememberDisplayChoice(const KVLRtcStart& request);
  // The stream's callbacks, each of which hops to the session queue or the main runner and
  // holds the streamer, the stream and the manager weakly.
  SessionStream::Callbacks streamCallbacks(const std::weak_ptr<SessionStream>& stream,
                                           const std::string& codec, bool measure);
  void addSignallingCallbacks(SessionStream::Callbacks& callbacks,
                              const std::weak_ptr<SessionStream>& stream);
  void addMediaCallbacks(SessionStream::Callbacks& callbacks,
                         const std::weak_ptr<SessionStream>& stream, const std::string& codec,
                         bool measure);
  void addEndCallbacks(SessionStream::Callbacks& callbacks,
                       const std::weak_ptr<SessionStream>& stream);
  void logStart(const KVLRtcStart& request, const std::string& codec, int width, int height,
                bool measure) const;
  // Hands the blocking part of the start to the start queue.
  void postStartTask(const std::shared_ptr<Request>& task);
  // Start queue: the blocking part of a start, and its stages in the order it runs them.
  void runStartTask(const std::shared_ptr<Request>& request);
  // The display a start shows: the virtual monitor, once the main runner has made it, or the
  // chosen display; the main display, with a notice to send, when neither is there.
  struct DisplayChoice;
  DisplayChoice pickDisplay(SessionManager& manager, const Request& request);
  // Sends the choice's notice on the session queue; false when the stream is no longer current.
  bool announceDisplay(SessionManager& manager, const Request& request,
                       const DisplayChoice& choice);
  // Starts the stream (blocks); a failure goes to startFailed() on the session queue.
  void startStream(SessionManager& manager, const Request& request,
                   const std::shared_ptr<SessionStream>& stream, uint32_t display);
  // Asked by the stream before it retries a capture: whether the stream is still current and
  // the screen unlocked (answered on the session queue).
  std::function<bool()> captureRetryCheck(SessionManager& manager,
                                          const std::shared_ptr<SessionStream>& stream);
  // Called by the stream when it started without sound.
  std::function<void()> videoOnlyHandler(const std::shared_ptr<SessionStream>& stream);
  // A start's failure: the detail for the log and the description the device's notice shows.
  struct StartError {
    std::string detail;
    std::string forUser;
  };
  void startFailed(const std::shared_ptr<SessionStream>& stream, const StartError& error);
  void startFailed(const std::shared_ptr<SessionStream>& stream, const std::string& error);
  // Session queue: the virtual monitor a stream start asks for.
  SessionVirtualMonitor::Shape virtualShape(const KVLViewport& viewport, int deviceKind,
                                            const std::string& uuid) const;
  // Start queue: prepares the monitor on the main runner and waits for its display id.
  std::optional<uint32_t> prepareVirtualMonitor(const std::shared_ptr<SessionVirtualMonitor>& monitor,
                                                const SessionVirtualMonitor::Shape& shape);
  // Session queue: reshapes the monitor for a new viewport; false when there is no session.
  bool switchVirtualMonitor(const KVLViewport& viewport, const std::shared_ptr<SessionStream>& stream,
                            int width, int height);
  void captureConfigured(const std::weak_ptr<SessionStream>& stream, uint32_t displayID,
                         int width, int height, const std::string& codec, bool measure);
  // Main runner: the measurement patch on the captured display, its position to the device.
  void showPatch(SessionManager& manager, const std::weak_ptr<SessionStream>& stream,
                 uint32_t displayID);
  void detachAndClose();
  void startPointerTimer();
  void schedulePointerSample(uint64_t generation);
  void startCursorWatch(const std::weak_ptr<SessionStream>& stream);
  void stopCursorWatch();
  void sendOnData(const std::shared_ptr<SessionStream>& stream, const KVLEnvelope& envelope);
  // Runs `work` on the session queue while the manager exists and `stream` is still current.
  void onSessionForStream(const std::weak_ptr<SessionStream>& stream,
                          std::function<void(SessionManager&)> work);

  Config config_;
  std::weak_ptr<SessionManager> manager_;
  SerialQueue* sessionQueue_ = nullptr;
  TimerSource* sessionTimers_ = nullptr;
  SerialQueue startQueue_{"korvel.rtc.start"};

  // Session queue.
  std::shared_ptr<SessionStream> stream_;
  bool localCursor_ = false;
  bool virtualActive_ = false;
  uint32_t virtualTopSize_ = 0;
  bool virtualFixed_ = false;
  int virtualScale_ = 100;
  uint32_t capturedDisplay_ = 0;
  std::shared_ptr<Cancelable> pointerTimer_;
  uint64_t pointerGeneration_ = 0;
  struct Pointer {
    float x, y;
    bool visible;
  };
  std::optional<Pointer> lastPointer_;

  // Main runner.
  std::shared_ptr<Cancelable> cursorTimer_;
  uint64_t cursorGeneration_ = 0;
  std::optional<size_t> lastCursorKey_;
};

}  // namespace tavrin
