/*
 * Runs a session's video stream: chooses the display, starts the stream, and reports statistics,
 * pointer, cursor shape and failures to the device. start() makes the new stream current on the
 * session queue and hands the slow part to a start queue, which waits for the virtual monitor and
 * returns to the session queue for checks. Work that stream callbacks queue for the session passes
 * onSessionForStream(), which drops it once another stream is current. Pointer samples run on
 * session timers and cursor samples on the main runner, each chain ended by a generation number.
 * attach() has to precede start().
 */
#include "session/session_streaming.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>

#include "features/display_catalog.h"
#include "hostcore/log.h"
#include "hostcore/service_error.h"
#include "platform/text_format.h"
#include "protocol/text.h"
#include "session/session_manager.h"
#include "session/session_texts.h"
#include "session/virtual_monitor_sizing.h"
#include "transport/framing.h"

namespace tavrin {

namespace {

constexpr const char* kDefaultCodec = "H265";
constexpr int kDefaultKbps = 20000;
constexpr int kDefaultFps = 60;

constexpr std::string_view kNeedViewport = "RtcStart の前に Viewport を送ってください";
constexpr std::string_view kVirtualFallback = "仮想モニターを作れなかったので、メイン画面を映します";
constexpr std::string_view kDisplayFallback = "選んだ画面が見つからないので、メイン画面を映します";
constexpr std::string_view kVideoOnly = "Mac の音を取り込めなかったため、映像だけで始めました";
constexpr std::string_view kCaptureLost = "映していた画面が見つからなくなりました";
constexpr std::string_view kStartFailedFormat = "映像を開始できませんでした（%@）。もう一度お試しください";
// Fills the start-failure notice for an error that has no text meant for the user.
constexpr std::string_view kErrorCodeFormat = "%@ エラー %d";
constexpr std::string_view kUnknownError = "不明なエラー";
constexpr std::string_view kStartFailedNoPermission =
    "映像を開始できませんでした。画面収録の許可を確認してください";
constexpr std::string_view kPaused = "映像を一時停止中（端末のアプリが裏に回っています）";
constexpr std::string_view kStreamingFormat = "配信中 %dx%d %@";

const char* boolText(bool v) { return v ? "true" : "false"; }

// rfind() with position 0 tests the beginning alone, so a "127." further inside an address does
// not count as loopback.
bool isLoopback(const std::string& peer) { return peer == "::1" || peer.rfind("127.", 0) == 0; }

// The status text while video runs: 1920, 1080 and H265 give "配信中 1920x1080 H265".
std::string streamingDetail(int width, int height, const std::string& codec) {
  return fillFormat(kStreamingFormat, {std::to_string(width), std::to_string(height), codec});
}

// The encoder's codec, bit rate and frame rate a start asks for, defaults where it names none.
struct RtcStreamFormat {
  std::string codec;
  int kbps = 0;
  int fps = 0;
};

RtcStreamFormat rtcStreamFormat(const KVLRtcStart& request) {
  RtcStreamFormat format;
  format.codec = request.codec().empty() ? kDefaultCodec : request.codec();
  // Zero means the device named no value. Others are capped before the cast to int: 3000000000
  // becomes 2147483647 instead of turning negative. The frame rate below follows the same rule.
  format.kbps = request.max_bitrate_kbps() == 0
                    ? kDefaultKbps
                    : int(std::min<uint32_t>(request.max_bitrate_kbps(), INT32_MAX));
  format.fps = request.max_fps() == 0 ? kDefaultFps
                                      : int(std::min<uint32_t>(request.max_fps(), INT32_MAX));
  return format;
}

SessionStream::Settings rtcStreamSettings(const KVLRtcStart& request,
                                          const std::string& controlPeer) {
  SessionStream::Settings settings;
  // With a local cursor the pointer is left out of the video, and its shape and position go to the
  // device as separate messages; drawn in both places, it would appear twice.
  settings.showsCursor = !request.local_cursor();
  settings.audio = request.audio();
  // Preset 2 alone lowers the capture scale and changes the degradation setting; other numbers, 0
  // included, get full scale.
  settings.captureScale = request.quality_preset() == 2 ? 0.7 : 1.0;
  settings.degradation = request.quality_preset() == 2 ? 1 : 2;
  settings.offerLoopback = isLoopback(controlPeer);
  return settings;
}

KVLEnvelope offerEnvelope(const std::string& sdp) {
  KVLEnvelope envelope;
  envelope.mutable_sdp()->set_type(KVLSdp::OFFER);
  // Protobuf string fields must hold valid UTF-8, so text from outside passes validUtf8() before
  // it is stored, here and in the envelopes below.
  envelope.mutable_sdp()->set_sdp(protocol::validUtf8(sdp));
  return envelope;
}

KVLEnvelope candidateEnvelope(const std::string& mid, int32_t index, const std::string& candidate) {
  KVLEnvelope envelope;
  envelope.mutable_ice()->set_mid(protocol::validUtf8(mid));
  // The field is unsigned: an index of -1 would wrap to 4294967295, so negative values are sent as
  // 0.
  envelope.mutable_ice()->set_mline_index(index < 0 ? 0u : uint32_t(index));
  envelope.mutable_ice()->set_candidate(protocol::validUtf8(candidate));
  return envelope;
}

KVLEnvelope statsEnvelope(const RtcStatsSample& sample) {
  KVLEnvelope envelope;
  auto* stats = envelope.mutable_stats();
  stats->set_capture_fps(float(sample.capturedFps));
  stats->set_sent_fps(float(sample.sentFps));
  stats->set_encode_ms(float(sample.encodeMs));
  // Converting a NaN, an infinity or an out-of-range double to uint32_t is undefined behaviour.
  // Values that are not finite or not positive go out as 0, and 5000000000 goes out as 4294967295.
  stats->set_bitrate_kbps(std::isfinite(sample.kbps) && sample.kbps > 0
                              ? uint32_t(std::min(sample.kbps, 4294967295.0))
                              : 0u);
  stats->set_codec(protocol::validUtf8(sample.codec));
  // A negative size is sent as 0, since the unsigned field would show it as a huge number.
  stats->set_width(uint32_t(std::max(sample.width, 0)));
  stats->set_height(uint32_t(std::max(sample.height, 0)));
  return envelope;
}

KVLEnvelope captureRegionEnvelope(RectD region, int width, int height) {
  KVLEnvelope envelope;
  auto* r = envelope.mutable_capture_region();
  r->set_x(float(region.x));
  r->set_y(float(region.y));
  r->set_w(float(region.width));
  r->set_h(float(region.height));
  r->set_width(uint32_t(std::max(width, 0)));
  r->set_height(uint32_t(std::max(height, 0)));
  return envelope;
}

}  // namespace

// What a start carries to the start queue. The stream is held weakly, so one that is replaced
// while the task waits can go away, and the task notices. The virtual monitor's shape is worked
// out beforehand on the session queue, because it depends on members that are set there.
struct SessionStreamer::Request {
  KVLRtcStart start;
  int width = 0, height = 0;
  std::weak_ptr<SessionStream> stream;
  std::optional<SessionVirtualMonitor::Shape> virtualShape;  // the stream shows a virtual monitor
};

// The outcome of pickDisplay(). The notice is kept here, not sent at once, because
// announceDisplay() sends it on the session queue after checking that the start still counts;
// empty means there was no fallback.
struct SessionStreamer::DisplayChoice {
  uint32_t display = 0;  // 0: the main display
  std::string pendingNotice;
};

SessionStreamer::SessionStreamer(Config config) : config_(std::move(config)) {}

// The start queue is shut down first, while the members its tasks use still exist.
SessionStreamer::~SessionStreamer() { startQueue_.shutdown(); }

// The queue and timers are kept as raw pointers beside the weak manager, so a task can reach the
// session queue without locking the manager. They are owned elsewhere and must still exist when
// used.
void SessionStreamer::attach(const std::shared_ptr<SessionManager>& manager) {
  manager_ = manager;
  sessionQueue_ = &manager->queue();
  sessionTimers_ = &manager->timers();
}

// An unset percentage arrives as 0 and becomes 100; 125 stays 125, and 400 becomes 150.
int SessionStreamer::clampScalePercent(uint32_t percent) {
  return int(std::clamp<uint32_t>(percent, 100, 150));
}

std::string SessionStreamer::statsLine(const RtcStatsSample& s) {
  std::string codec = s.codec;
  // Removes the MIME prefix wherever it occurs, 6 being its length, so video/H265 reads H265. A
  // rate of 12345 kbps is shown further on as 12.3 Mbps.
  for (size_t at; (at = codec.find("video/")) != std::string::npos;) codec.erase(at, 6);
  return std::to_string(s.width) + "x" + std::to_string(s.height) + " " + codec + " / " +
         formatFixed(s.sentFps, 0) + " fps / " + formatFixed(s.kbps / 1000.0, 1) + " Mbps / RTT " +
         formatFixed(s.rttMs, 0) + " ms";
}

// Runs work on the session queue if the given stream is still current when its turn comes. The
// test is made there and not by the caller, because a new start or a stop may replace the stream
// while the work is queued. The locked pointers keep the streamer, manager and stream alive for
// the length of the call.
void SessionStreamer::onSessionForStream(const std::weak_ptr<SessionStream>& stream,
                                         std::function<void(SessionManager&)> work) {
  if (sessionQueue_ == nullptr) return;
  std::weak_ptr<SessionStreamer> weak = weak_from_this();
  sessionQueue_->post([weak, stream, work = std::move(work)] {
    auto self = weak.lock();
    auto manager = self ? self->manager_.lock() : nullptr;
    auto current = stream.lock();
    if (!manager || !current || self->stream_ != current) return;
    work(*manager);
  });
}

void SessionStreamer::sendOnData(const std::shared_ptr<SessionStream>& stream,
                                 const KVLEnvelope& envelope) {
  if (stream) stream->sendData(Framing::encode(envelope));
}

void SessionStreamer::start(const KVLRtcStart& request) {
  auto manager = manager_.lock();
  if (!manager) return;
  // The viewport is the manager's; it hands it over with the start below.
  const auto viewport = viewportForStart(*manager);
  if (!viewport) return;
  const int width = int(std::min<uint32_t>(viewport->width(), INT32_MAX));
  const int height = int(std::min<uint32_t>(viewport->height(), INT32_MAX));
  // Comes after the viewport test, so a start refused for want of a viewport leaves the running
  // stream untouched.
  if (stream_) detachAndClose();

  const RtcStreamFormat format = rtcStreamFormat(request);
  auto stream =
      config_.makeStream ? config_.makeStream(format.codec, format.kbps, format.fps) : nullptr;
  if (!stream) return;
  // Made current before the samplers, callbacks and start task exist, since they are judged by
  // comparison with stream_; set later, their first work could be dropped as stale.
  stream_ = stream;

  // Has to be set before startSamplers(), which reads it to decide on the cursor watch, and before
  // the pointer timer uses it to choose its period.
  localCursor_ = request.local_cursor();
  const SessionStream::Settings settings = rtcStreamSettings(request, manager->controlPeer());
  muteHostAudio(*manager, request);
  startSamplers(stream);
  manager->features().shield->streamStarting(localCursor_);

  const bool measure = request.measurement() || manager->measurementMode();
  // Records whether a virtual monitor is wanted, and its options, which the shape computed further
  // down depends on.
  rememberDisplayChoice(request);
  stream->configure(streamCallbacks(stream, format.codec, measure), settings);
  logStart(request, format.codec, width, height, measure);

  auto task = std::make_shared<Request>();
  task->start = request;
  task->width = width;
  task->height = height;
  task->stream = stream;
  if (virtualActive_)
    task->virtualShape =
        virtualShape(*viewport, manager->status().deviceKind, request.display_uuid());
  postStartTask(task);
}

// The stream's size comes from the viewport and has no default, so a start without one ends with
// an error notice to the device.
std::optional<KVLViewport> SessionStreamer::viewportForStart(SessionManager& manager) {
  auto viewport = manager.viewport();
  if (!viewport) manager.sendNotice(KVLNotice::ERROR, std::string(kNeedViewport));
  return viewport;
}

void SessionStreamer::muteHostAudio(SessionManager& manager, const KVLRtcStart& request) {
  auto desktop = manager.features().desktop;
  // Muting also requires audio in the stream; otherwise the sound would be heard nowhere. The call
  // is posted for false too, which undoes a mute left by an earlier start.
  const bool mute = request.audio() && request.mute_host_audio();
  if (config_.main) config_.main->post([desktop, mute] { desktop->setHostAudioMuted(mute); });
}

void SessionStreamer::startSamplers(const std::shared_ptr<SessionStream>& stream) {
  startPointerTimer();
  // Stops the previous stream's watch even if the new one wants none. Stop and start are both
  // posted to the main runner in this order, so the stop is queued ahead of the new watch.
  stopCursorWatch();
  if (localCursor_) startCursorWatch(stream);
}

void SessionStreamer::rememberDisplayChoice(const KVLRtcStart& request) {
  const std::string& uuid = request.display_uuid();
  // Both names select the virtual monitor; virtualShape() tells mirroring apart. The values are
  // kept after the start because viewportChanged() needs them to reshape the monitor later.
  virtualActive_ = uuid == "virtual" || uuid == "virtual-mirror";
  virtualTopSize_ = request.virtual_top_size();
  virtualFixed_ = request.virtual_fixed_size();
  virtualScale_ = clampScalePercent(request.virtual_scale_percent());
}

SessionStream::Callbacks SessionStreamer::streamCallbacks(
    const std::weak_ptr<SessionStream>& stream, const std::string& codec, bool measure) {
  SessionStream::Callbacks callbacks;
  addSignallingCallbacks(callbacks, stream);
  addMediaCallbacks(callbacks, stream, codec, measure);
  addEndCallbacks(callbacks, stream);
  return callbacks;
}

// The offer and the candidates travel over the control connection, because the stream's own data
// channel opens only after they have been exchanged.
void SessionStreamer::addSignallingCallbacks(SessionStream::Callbacks& callbacks,
                                             const std::weak_ptr<SessionStream>& weakStream) {
  std::weak_ptr<SessionStreamer> weakSelf = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager_;
  callbacks.onLocalSdp = [weakManager](const std::string& sdp) {
    auto m = weakManager.lock();
    if (!m) return;
    m->sendControl(offerEnvelope(sdp));
  };
  callbacks.onLocalCandidate = [weakManager](const std::string& mid, int32_t index,
                                             const std::string& candidate) {
    auto m = weakManager.lock();
    if (!m) return;
    m->sendControl(candidateEnvelope(mid, index, candidate));
  };
  callbacks.onDataMessage = [weakSelf, weakManager, weakStream](const std::string& bytes) {
    auto m = weakManager.lock();
    if (!m) return;
    // The manager receives two functions with the bytes: one says whether the stream that brought
    // them is still current, the other replies over that same stream. The first reads stream_, so
    // it belongs on the session queue.
    m->handleDataMessage(
        bytes,
        [weakSelf, weakStream] {
          auto self = weakSelf.lock();
          auto s = weakStream.lock();
          return self && s && self->stream_ == s;
        },
        [weakStream](const std::string& framed) {
          if (auto s = weakStream.lock()) s->sendData(framed);
        });
  };
}

void SessionStreamer::addMediaCallbacks(SessionStream::Callbacks& callbacks,
                                        const std::weak_ptr<SessionStream>& weakStream,
                                        const std::string& codec, bool measure) {
  std::weak_ptr<SessionStreamer> weakSelf = weak_from_this();
  // A sample goes two ways: straight to the device over the data channel, and as a line of text to
  // the status by way of the session queue, where it is dropped if the stream has been replaced
  // meanwhile.
  callbacks.onStats = [weakSelf, weakStream](const RtcStatsSample& sample) {
    auto self = weakSelf.lock();
    auto s = weakStream.lock();
    if (!self || !s) return;
    self->sendOnData(s, statsEnvelope(sample));
    const std::string line = statsLine(sample);
    self->onSessionForStream(weakStream, [line](SessionManager& m) {
      m.setStatusStats(line);
      m.publish();
    });
  };
  callbacks.onCaptureConfigured = [weakSelf, weakStream, codec, measure](uint32_t displayID,
                                                                         int width, int height) {
    auto self = weakSelf.lock();
    if (!self || !self->config_.main) return;
    // Moved to the main runner, where captureConfigured() reads the desktop and shows the
    // measurement patch. The streamer is locked again there, as it may have gone while the task
    // waited.
    self->config_.main->post([weakSelf, weakStream, displayID, width, height, codec, measure] {
      if (auto me = weakSelf.lock())
        me->captureConfigured(weakStream, displayID, width, height, codec, measure);
    });
  };
  callbacks.onRegionConfigured = [weakSelf, weakStream](RectD region, int width, int height) {
    auto self = weakSelf.lock();
    auto s = weakStream.lock();
    if (!self || !s) return;
    self->sendOnData(s, captureRegionEnvelope(region, width, height));
  };
}

void SessionStreamer::addEndCallbacks(SessionStream::Callbacks& callbacks,
                                      const std::weak_ptr<SessionStream>& weakStream) {
  std::weak_ptr<SessionStreamer> weakSelf = weak_from_this();
  // The stream is not closed here. The device gets a warning and a fresh display list, from which
  // another display can be chosen.
  callbacks.onCaptureStopped = [weakSelf, weakStream] {
    if (auto self = weakSelf.lock()) {
      self->onSessionForStream(weakStream, [](SessionManager& m) {
        m.sendNotice(KVLNotice::WARN, std::string(kCaptureLost));
        m.sendDisplayList();
      });
    }
  };
  callbacks.onConnectionState = [weakSelf, weakStream](const std::string& state) {
    // Other states are ignored: WebRTC can recover from "disconnected" by itself, while "failed"
    // ends the whole session.
    if (state != "failed") return;
    if (auto self = weakSelf.lock()) {
      self->onSessionForStream(weakStream, [](SessionManager& m) {
        m.endSession(std::string(session_texts::kReasonWebRTCFailed), false,
                     SessionManager::EndKind::normal);
      });
    }
  };
  callbacks.onStreamEnded = [weakSelf, weakStream](const std::string& reason) {
    // The peer went away without a failure: only this stream ends; the session stays.
    if (auto self = weakSelf.lock()) {
      self->onSessionForStream(weakStream, [weakSelf, reason](SessionManager&) {
        auto me = weakSelf.lock();
        if (!me) return;
        Log::info("rtc stream ended: " + reason);
        me->stopPointerAndCursor();
        me->detachAndClose();
      });
    }
  };
}

void SessionStreamer::logStart(const KVLRtcStart& request, const std::string& codec, int width,
                               int height, bool measure) const {
  Log::info(std::string("rtc start audio=") + boolText(request.audio()) +
            " muteHost=" + boolText(request.mute_host_audio()));
  Log::info("rtc start codec=" + codec + " viewport=" + std::to_string(width) + "x" +
            std::to_string(height) + " measure=" + boolText(measure) +
            " localCursor=" + boolText(localCursor_) +
            " preset=" + std::to_string(request.quality_preset()) +
            " fps=" + std::to_string(request.max_fps()));
}

// The task runs on a queue of its own because it blocks: it waits for the main runner to prepare
// the virtual monitor and waits on the session queue for its checks. Run on the session queue, it
// would be waiting for itself.
void SessionStreamer::postStartTask(const std::shared_ptr<Request>& task) {
  std::weak_ptr<SessionStreamer> weakSelf = weak_from_this();
  startQueue_.post([weakSelf, task] {
    auto self = weakSelf.lock();
    if (!self) return;
    try {
      self->runStartTask(task);
    } catch (const std::future_error&) {
      // The session queue went away (shutdown) while the start waited for it.
    }
  });
}

void SessionStreamer::runStartTask(const std::shared_ptr<Request>& request) {
  auto manager = manager_.lock();
  if (!manager) return;
  const DisplayChoice choice = pickDisplay(*manager, *request);
  const bool proceed = announceDisplay(*manager, *request, choice);
  // Locked after the wait for the display, and held until startStream() returns, so the stream
  // outlives a newer start that replaces it in the meantime.
  auto stream = request->stream.lock();
  if (!proceed || !stream) return;
  const std::string& uuid = request->start.display_uuid();
  Log::info("rtc display uuid=" + (uuid.empty() ? std::string("(main)") : uuid) +
            " id=" + std::to_string(choice.display));
  startStream(*manager, *request, stream, choice.display);
}

// Display 0 stands unless another one is found. A requested display that cannot be had leaves 0
// and a notice; an empty uuid asks for the main display, so it brings no notice.
SessionStreamer::DisplayChoice SessionStreamer::pickDisplay(SessionManager& manager,
                                                            const Request& request) {
  const std::string& uuid = request.start.display_uuid();
  DisplayChoice choice;
  auto virtualMonitor = manager.features().virtualMonitor;
  if (request.virtualShape) {
    if (const auto id = prepareVirtualMonitor(virtualMonitor, *request.virtualShape)) {
      choice.display = *id;
    } else {
      choice.pendingNotice = std::string(kVirtualFallback);
    }
  } else {
    // Without a virtual shape, the monitor of an earlier stream is taken away. The task does not
    // wait for this, as the display it looks up next does not depend on it.
    if (config_.main) config_.main->post([virtualMonitor] { virtualMonitor->destroy(); });
    if (!uuid.empty()) {
      std::optional<uint32_t> found;
      if (config_.desktop) found = DisplayCatalog::displayID(config_.desktop->displays(), uuid);
      if (found) {
        choice.display = *found;
      } else {
        choice.pendingNotice = std::string(kDisplayFallback);
      }
    }
  }
  return choice;
}

bool SessionStreamer::announceDisplay(SessionManager& manager, const Request& request,
                                      const DisplayChoice& choice) {
  // Back on the session queue: the notice goes out before the offer, and the stream must
  // still be the current one.
  return sessionQueue_->sync([&] {
    auto current = request.stream.lock();
    if (!current || stream_ != current) return false;
    if (!choice.pendingNotice.empty()) manager.sendNotice(KVLNotice::WARN, choice.pendingNotice);
    // Posted before startStream() is called, so the shield is told which display will be captured
    // ahead of the capture.
    manager.features().shield->streamDisplay(choice.display);
    return true;
  });
}

void SessionStreamer::startStream(SessionManager& manager, const Request& request,
                                  const std::shared_ptr<SessionStream>& stream, uint32_t display) {
  std::weak_ptr<SessionStreamer> weakSelf = weak_from_this();
  std::weak_ptr<SessionStream> weakStream = stream;
  auto canRetry = captureRetryCheck(manager, stream);
  auto onVideoOnly = videoOnlyHandler(stream);
  try {
    stream->start(display, request.width, request.height, canRetry, onVideoOnly);
  } catch (const SessionStream::Cancelled&) {
    return;
  } catch (const std::exception& e) {
    // The texts are copied because the exception ends with this block, while the posted work runs
    // later.
    StartError error{e.what(), userDescription(e)};
    sessionQueue_->post([weakSelf, weakStream, error] {
      auto self = weakSelf.lock();
      auto s = weakStream.lock();
      // startFailed() closes what it is given and stops the samplers, so it runs just for the
      // current stream; otherwise a late failure would silence the stream that replaced this one.
      if (self && s && self->stream_ == s) self->startFailed(s, error);
    });
  }
}

// Builds the test the stream uses before another capture attempt: yes while the stream is current
// and the screen is not locked. The answer is fetched by a waiting call to the session queue, so
// the function must not be invoked from there. A session queue that has gone away counts as no.
std::function<bool()> SessionStreamer::captureRetryCheck(
    SessionManager& manager, const std::shared_ptr<SessionStream>& stream) {
  std::weak_ptr<SessionStreamer> weakSelf = weak_from_this();
  std::weak_ptr<SessionStream> weakStream = stream;
  auto lockState = manager.features().lockState;
  SerialQueue* sessionQueue = sessionQueue_;
  return [weakSelf, weakStream, lockState, sessionQueue] {
    try {
      return sessionQueue->sync([&] {
        auto self = weakSelf.lock();
        auto s = weakStream.lock();
        return self && s && self->stream_ == s && !lockState->isLocked();
      });
    } catch (const std::future_error&) {
      return false;
    }
  };
}

std::function<void()> SessionStreamer::videoOnlyHandler(
    const std::shared_ptr<SessionStream>& stream) {
  std::weak_ptr<SessionStreamer> weakSelf = weak_from_this();
  std::weak_ptr<SessionStream> weakStream = stream;
  return [weakSelf, weakStream] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->onSessionForStream(weakStream, [weakSelf](SessionManager& m) {
      auto me = weakSelf.lock();
      auto desktop = m.features().desktop;
      // Without captured sound, the device plays none, so a mute set by muteHostAudio() is lifted
      // again to keep the sound audible on the host.
      if (me && me->config_.main) me->config_.main->post([desktop] { desktop->setHostAudioMuted(false); });
      m.sendNotice(KVLNotice::WARN, std::string(kVideoOnly));
    });
  };
}

std::string SessionStreamer::userDescription(const std::exception& e) {
  const auto* service = dynamic_cast<const ServiceError*>(&e);
  // An exception of another type has neither a domain nor a code to show, so it gets the fixed
  // unknown-error text; its own message still reaches the log through startFailed().
  if (!service) return std::string(kUnknownError);
  // The services' texts meant for the user are Japanese; their English texts are details for
  // the log, and the user gets the error's domain and code instead (what the log names too).
  const std::string_view text = service->what();
  // In UTF-8 the bytes of non-ASCII characters have the high bit set, so one such byte marks a
  // text for the user. An ASCII message from domain "Capture" with code 5 becomes "Capture エラー 5".
  const bool localized = std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
  if (localized) return std::string(text);
  return fillFormat(kErrorCodeFormat, {service->domain(), std::to_string(service->code())});
}

// Combines the viewport and the device kind with the options remembered from the start request, so
// rememberDisplayChoice() has to run first. Mirroring depends on the uuid alone and does not
// change the preset's size.
SessionVirtualMonitor::Shape SessionStreamer::virtualShape(const KVLViewport& viewport,
                                                          int deviceKind,
                                                          const std::string& uuid) const {
  namespace sizing = virtual_monitor_sizing;
  SessionVirtualMonitor::Shape shape;
  shape.preset = sizing::virtualPreset(viewport, deviceKind, virtualTopSize_, virtualScale_);
  shape.mirror = uuid == DisplayCatalog::kVirtualMirrorUuid;
  auto identity = sizing::virtualMonitorIdentity(viewport, deviceKind);
  shape.name = std::move(identity.name);
  shape.sizeMm = identity.sizeMm;
  shape.registerSizes = sizing::ipadRegisterSizes(viewport, deviceKind, virtualScale_);
  return shape;
}

std::optional<uint32_t> SessionStreamer::prepareVirtualMonitor(
    const std::shared_ptr<SessionVirtualMonitor>& monitor, const SessionVirtualMonitor::Shape& shape) {
  if (!config_.main) return std::nullopt;
  // Answered exactly once on the main runner; a runner that drops the work breaks the promise,
  // which ends the start task like a shutdown.
  auto answer = std::make_shared<std::promise<std::optional<uint32_t>>>();
  auto answered = answer->get_future();
  config_.main->post([monitor, shape, answer] {
    monitor->prepare(shape, [answer](std::optional<uint32_t> id) {
      try {
        // A second set_value() throws; catching it here lets the first answer stand and keeps the
        // exception out of the monitor's code.
        answer->set_value(id);
      } catch (const std::future_error&) {
        Log::warn("virtual monitor answered a start twice");
      }
    });
  });
  // Blocks the start queue until the monitor has answered, so calling this on the main runner
  // would wait for work that cannot begin. An empty id makes pickDisplay() fall back to the main
  // display.
  return answered.get();
}

void SessionStreamer::startFailed(const std::shared_ptr<SessionStream>& stream,
                                  const StartError& error) {
  auto manager = manager_.lock();
  if (!manager) return;
  Log::error("rtc start failed: " + error.detail);
  if (manager->hasSession()) {
    // The lock is tested before anything else: on a locked screen the device is told of the lock,
    // which it can show as the reason, instead of getting an error that suggests trying again.
    if (manager->features().lockState->isLocked()) {
      manager->sendLockState(true);
    } else if (config_.screenCapturePermitted) {
      manager->sendNotice(KVLNotice::ERROR, session_texts::fill(kStartFailedFormat, error.forUser));
    } else {
      manager->sendNotice(KVLNotice::ERROR, std::string(kStartFailedNoPermission));
    }
  }
  // stream_ still points to the closed stream afterwards, until the next start, a stop or the
  // session's end detaches it.
  stream->close();
  manager->features().shield->streamStopped();
  // The samplers belong to the stream: nothing keeps queueing data for a closed one.
  stopPointerAndCursor();
  auto desktop = manager->features().desktop;
  // Lifts the mute that start() may have posted, since no stream carries the sound any more.
  if (config_.main) config_.main->post([desktop] { desktop->setHostAudioMuted(false); });
}

void SessionStreamer::captureConfigured(const std::weak_ptr<SessionStream>& weakStream,
                                        uint32_t displayID, int width, int height,
                                        const std::string& codec, bool measure) {
  auto manager = manager_.lock();
  if (!manager) return;
  std::optional<DisplayInfo> display;
  std::optional<std::pair<double, double>> pointer;
  if (config_.desktop) {
    display = findDisplay(config_.desktop->displays(), displayID);
    pointer = config_.desktop->pointer();
  }
  if (display) {
    const SessionRect bounds{double(display->x), double(display->y), double(display->width),
                             double(display->height)};
    // An unknown pointer counts as 0,0. That is inside a display at the origin but outside one
    // that starts at x=1920, where it leads to the move to the centre below.
    const auto [px, py] = pointer.value_or(std::make_pair(0.0, 0.0));
    // The right and bottom edges are excluded: a display at x=1920 with width 1920 ends before
    // 3840, which belongs to its neighbour.
    const bool inside = px >= bounds.x && py >= bounds.y && px < bounds.x + bounds.width &&
                        py < bounds.y + bounds.height;
    auto input = manager->features().input;
    // Runs on the input queue in one task, so the limits are set before the pointer moves and no
    // other input task comes between. A pointer already on the display stays where it is;
    // otherwise it goes to the middle.
    manager->inputQueue().post([input, bounds, inside, displayID] {
      input->setConfine(bounds);
      if (!inside) input->moveNormalized(0.5, 0.5, displayID);
    });
  }
  if (measure) showPatch(*manager, weakStream, displayID);
  // Capturing this is sound because onSessionForStream() holds the streamer while the work runs.
  // capturedDisplay_ is set on the session queue, where the pointer samples read it.
  onSessionForStream(weakStream, [this, displayID, width, height, codec](SessionManager& m) {
    capturedDisplay_ = displayID;
    m.setStatusDetail(streamingDetail(width, height, codec));
    m.publish();
  });
}

// Shows the patch used for measurement and sends its position over the data channel, so the device
// knows where to look. Nothing is sent if the desktop returns no position or the stream is gone.
void SessionStreamer::showPatch(SessionManager& manager, const std::weak_ptr<SessionStream>& stream,
                                uint32_t displayID) {
  const auto center = manager.features().desktop->showPatch(displayID);
  auto current = stream.lock();
  if (!center || !current) return;
  KVLEnvelope envelope;
  envelope.mutable_patch_pos()->set_x(center->first);
  envelope.mutable_patch_pos()->set_y(center->second);
  sendOnData(current, envelope);
}

void SessionStreamer::detachAndClose() {
  if (!stream_) return;
  // Taken out of stream_ before closing, so a check made during close() already finds no current
  // stream; the local pointer keeps the object alive until this function ends.
  auto stream = std::move(stream_);
  stream_.reset();
  // Closing detaches every callback; work they queued finds the stream is no longer current.
  stream->close();
  // Nothing is captured any more: the shield may cover that display again.
  if (auto manager = manager_.lock()) manager->features().shield->streamStopped();
}

// A pause asked for by the device: the stream, samplers, patch and mute go, while the session
// stays. Without a stream it returns early, so a repeated stop changes nothing.
void SessionStreamer::stop() {
  auto manager = manager_.lock();
  if (!stream_ || !manager) return;
  stopPointerAndCursor();
  detachAndClose();
  auto desktop = manager->features().desktop;
  if (config_.main) {
    config_.main->post([desktop] {
      desktop->hidePatch();
      desktop->setHostAudioMuted(false);
    });
  }
  manager->setStatusDetail(std::string(kPaused));
  manager->setStatusStats("");
  Log::info("rtc stopped by device (app in background)");
  manager->publish();
}

void SessionStreamer::closeForSessionEnd() {
  // The choice of a virtual monitor belongs to the session that made it, so it is cleared here,
  // whereas stop() leaves it.
  virtualActive_ = false;
  detachAndClose();
}

void SessionStreamer::viewportChanged(const KVLViewport& viewport) {
  auto stream = stream_;
  if (!stream) return;
  const int width = int(std::min<uint32_t>(viewport.width(), INT32_MAX));
  const int height = int(std::min<uint32_t>(viewport.height(), INT32_MAX));
  // A virtual monitor without a fixed size is reshaped to the new viewport. With a real display or
  // a fixed size the monitor stays, and just the stream is told.
  if (virtualActive_ && !virtualFixed_ && config_.main) {
    if (switchVirtualMonitor(viewport, stream, width, height)) return;
  }
  // Goes through the start queue, so a viewport that changes during a start is applied after that
  // start task and not in the middle of it.
  startQueue_.post([stream, width, height] { stream->updateViewport(width, height); });
}

// True means the switch has been posted, not that it is finished; the caller then leaves the
// stream alone, because the switch updates it at the end. False sends the caller down the plain
// update.
bool SessionStreamer::switchVirtualMonitor(const KVLViewport& viewport,
                                           const std::shared_ptr<SessionStream>& stream, int width,
                                           int height) {
  auto manager = manager_.lock();
  if (!manager) return false;
  const auto preset = virtual_monitor_sizing::virtualPreset(viewport, manager->status().deviceKind,
                                                            virtualTopSize_, virtualScale_);
  auto monitor = manager->features().virtualMonitor;
  std::weak_ptr<SessionStreamer> weakSelf = weak_from_this();
  std::weak_ptr<SessionStream> weakStream = stream;
  // The monitor takes its new shape first; the stream then follows the viewport.
  config_.main->post([monitor, preset, weakSelf, weakStream, width, height] {
    // The resulting display id is not used, so the stream gets the new viewport whether or not the
    // switch produced one. The update returns to the start queue, like the plain one in
    // viewportChanged().
    monitor->switchTo(preset, [weakSelf, weakStream, width, height](std::optional<uint32_t>) {
      auto self = weakSelf.lock();
      if (!self) return;
      self->startQueue_.post([weakStream, width, height] {
        if (auto s = weakStream.lock()) s->updateViewport(width, height);
      });
    });
  });
  return true;
}

void SessionStreamer::setAnswer(const std::string& sdp) {
  if (stream_) stream_->setAnswer(sdp);
}

void SessionStreamer::addRemoteCandidate(const std::string& mid, int32_t index,
                                         const std::string& candidate) {
  if (stream_) stream_->addRemoteCandidate(mid, index, candidate);
}

void SessionStreamer::repeatLastFrame() {
  if (stream_) stream_->repeatLastFrame();
}

void SessionStreamer::updateRegion(double x, double y, double w, double h) {
  if (!stream_) return;
  // The stream clamps the region; values that are not finite never get that far.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return;
  stream_->updateRegion(RectD{x, y, w, h});
}

void SessionStreamer::stopPointerAndCursor() {
  if (pointerTimer_) pointerTimer_->cancel();
  pointerTimer_.reset();
  // A timer callback that is already queued may run despite cancel(); finding an older generation,
  // it returns without sampling or scheduling again.
  ++pointerGeneration_;
  lastPointer_.reset();
  stopCursorWatch();
}

void SessionStreamer::startPointerTimer() {
  if (pointerTimer_) pointerTimer_->cancel();
  // Forgetting the last position makes the first sample go out even if the pointer has not moved,
  // so a new stream learns where it is.
  lastPointer_.reset();
  const uint64_t generation = ++pointerGeneration_;
  std::weak_ptr<SessionStreamer> weak = weak_from_this();
  if (!sessionTimers_) return;
  pointerTimer_ = sessionTimers_->after(kPointerFirstSample, [weak, generation] {
    auto self = weak.lock();
    if (!self || self->pointerGeneration_ != generation) return;
    self->sendPointerIfMoved();
    self->schedulePointerSample(generation);
  });
}

// Each timer fires once and arms the next after its sample, so samples do not pile up when the
// queue is busy. The period is chosen anew each time from localCursor_.
void SessionStreamer::schedulePointerSample(uint64_t generation) {
  std::weak_ptr<SessionStreamer> weak = weak_from_this();
  pointerTimer_ = sessionTimers_->after(
      localCursor_ ? kPointerPeriodLocalCursor : kPointerPeriod, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->pointerGeneration_ != generation) return;
        self->sendPointerIfMoved();
        self->schedulePointerSample(generation);
      });
}

void SessionStreamer::sendPointerIfMoved() {
  if (!stream_ || !config_.desktop) return;
  const auto location = config_.desktop->pointer();
  if (!location) return;
  const auto display = findDisplay(config_.desktop->displays(), capturedDisplay_);
  // No position is sent until the captured display is known and found in the list; a zero width or
  // height is refused because both are divisors below.
  if (!display || display->width == 0 || display->height == 0) return;
  const double w = display->width, h = display->height;
  const auto [lx, ly] = *location;
  const bool visible = lx >= display->x && ly >= display->y && lx < display->x + w &&
                       ly < display->y + h;
  // The position is a fraction of the display: with x=1920 and width 1000, a pointer at 2170 gives
  // 0.25. Off the display the fraction falls outside 0 to 1, and visible is false.
  const float x = float((lx - display->x) / w);
  const float y = float((ly - display->y) / h);
  // Compared with the last position sent, not the last one sampled, so a slow drift adds up until
  // it passes the threshold. A change of visibility is sent however small the movement.
  if (lastPointer_ && lastPointer_->visible == visible &&
      std::fabs(x - lastPointer_->x) < kPointerThreshold &&
      std::fabs(y - lastPointer_->y) < kPointerThreshold)
    return;
  lastPointer_ = Pointer{x, y, visible};
  KVLEnvelope envelope;
  auto* p = envelope.mutable_pointer_pos();
  p->set_x(x);
  p->set_y(y);
  p->set_visible(visible);
  p->set_display_w_pt(float(w));
  p->set_display_h_pt(float(h));
  sendOnData(stream_, envelope);
}

// The watch lives on the main runner, where its timer, generation and last key are used. It needs
// timers that fire there as well, and without them no cursor shapes are sent.
void SessionStreamer::startCursorWatch(const std::weak_ptr<SessionStream>& stream) {
  if (!config_.main || !config_.mainTimers) return;
  std::weak_ptr<SessionStreamer> weak = weak_from_this();
  config_.main->post([weak, stream] {
    auto self = weak.lock();
    if (!self) return;
    if (self->cursorTimer_) self->cursorTimer_->cancel();
    // Clearing the key makes the current shape count as new, so a fresh stream receives it even if
    // the previous one already had it.
    self->lastCursorKey_.reset();
    const uint64_t generation = ++self->cursorGeneration_;
    // The pending timer holds the schedule; the schedule holds itself only weakly, so the
    // chain ends once a tick finds its generation stale.
    auto schedule = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakSchedule = schedule;
    *schedule = [weak, stream, generation, weakSchedule] {
      auto me = weak.lock();
      auto schedule = weakSchedule.lock();
      if (!me || !schedule || me->cursorGeneration_ != generation) return;
      me->cursorTimer_ = me->config_.mainTimers->after(kCursorPeriod, [weak, stream, generation, schedule] {
        auto again = weak.lock();
        if (!again || again->cursorGeneration_ != generation) return;
        // A stream that has gone gets nothing, yet the ticks go on until stopCursorWatch() or a
        // new watch raises the generation.
        if (stream.lock()) again->sendCursorIfChanged(stream);
        (*schedule)();
      });
    };
    if (stream.lock()) self->sendCursorIfChanged(stream);
    (*schedule)();
  });
}

// Takes effect when the main runner reaches it, so a tick queued earlier can still send. Raising
// the generation ends the chain even when its timer callback is already waiting.
void SessionStreamer::stopCursorWatch() {
  if (!config_.main) return;
  std::weak_ptr<SessionStreamer> weak = weak_from_this();
  config_.main->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    ++self->cursorGeneration_;
    if (self->cursorTimer_) self->cursorTimer_->cancel();
    self->cursorTimer_.reset();
    self->lastCursorKey_.reset();
  });
}

void SessionStreamer::sendCursorIfChanged(const std::weak_ptr<SessionStream>& weakStream) {
  if (!config_.desktop) return;
  const auto cursor = config_.desktop->cursor();
  if (!cursor) return;
  // The key hashes the pixels as bytes, four to a pixel, so a 32x32 shape contributes 4096 bytes.
  // Comparing keys avoids encoding a PNG on each tick.
  size_t key = std::hash<std::string_view>()(std::string_view(
      reinterpret_cast<const char*>(cursor->argb.data()), cursor->argb.size() * 4));
  // The hot spot and size are mixed in as well, so the same pixels with another hot spot can count
  // as a new shape. Multiplying between steps makes the order of the values matter.
  for (uint32_t v : {cursor->hotX, cursor->hotY, cursor->width, cursor->height})
    key = key * 1000003u ^ std::hash<uint32_t>()(v);
  if (lastCursorKey_ == key) return;
  const std::string png = encodeCursorPng(*cursor);
  if (png.empty()) return;
  // Recorded after the encoding has succeeded, so a shape that gave no PNG is tried again at the
  // next tick.
  lastCursorKey_ = key;
  Log::info("cursor shape " + std::to_string(cursor->width) + "x" + std::to_string(cursor->height) +
            "pt hot=" + std::to_string(cursor->hotX) + "," + std::to_string(cursor->hotY) +
            " png=" + std::to_string(png.size()) + "B");
  KVLEnvelope envelope;
  auto* image = envelope.mutable_cursor_image();
  image->set_png(png);
  image->set_width_pt(float(cursor->width));
  image->set_height_pt(float(cursor->height));
  image->set_hot_x_pt(float(cursor->hotX));
  image->set_hot_y_pt(float(cursor->hotY));
  if (auto stream = weakStream.lock()) sendOnData(stream, envelope);
}

}  // namespace tavrin
