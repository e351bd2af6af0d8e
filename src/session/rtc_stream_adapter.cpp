/*
 * Presents an RtcSession through the SessionStream interface: the factory creates the session
 * inside its adapter, configure hands it the callbacks and settings, and start forwards to it.
 */
#include "session/rtc_stream_adapter.h"

namespace tavrin {

SessionStreamFactory RtcStreamAdapter::factory() {
  return [](const std::string& codec, int kbps, int fps) -> std::shared_ptr<SessionStream> {
    return std::make_shared<RtcStreamAdapter>(RtcSession::create(codec, kbps, fps));
  };
}

void RtcStreamAdapter::configure(Callbacks callbacks, const Settings& settings) {
  RtcSession& s = *session_;
  s.onLocalSdp = std::move(callbacks.onLocalSdp);
  s.onLocalCandidate = std::move(callbacks.onLocalCandidate);
  // Wrapped only when set; otherwise the session would hold a wrapper that looks set but calls an
  // empty handler.
  if (callbacks.onDataMessage) {
    s.onDataMessage = [handler = std::move(callbacks.onDataMessage)](
                          const std::vector<uint8_t>& bytes) {
      handler(std::string(bytes.begin(), bytes.end()));
    };
  }
  s.onStats = std::move(callbacks.onStats);
  s.onCaptureConfigured = std::move(callbacks.onCaptureConfigured);
  s.onRegionConfigured = std::move(callbacks.onRegionConfigured);
  if (callbacks.onCaptureStopped) {
    // The handler takes no argument, so the session's optional error is dropped here.
    s.onCaptureStopped = [handler = std::move(callbacks.onCaptureStopped)](
                             const std::optional<ServiceError>&) { handler(); };
  }
  s.onConnectionState = std::move(callbacks.onConnectionState);
  s.onStreamEnded = std::move(callbacks.onStreamEnded);
  s.setShowsCursor(settings.showsCursor);
  s.audioEnabled = settings.audio;
  s.captureScale = settings.captureScale;
  // A plain cast, so the values of the setting must stay in step with RtcSession::Degradation.
  s.degradation = RtcSession::Degradation(settings.degradation);
  s.offerLoopback = settings.offerLoopback;
}

void RtcStreamAdapter::start(uint32_t displayID, int viewportW, int viewportH,
                             std::function<bool()> canRetryCapture,
                             std::function<void()> onVideoOnly) {
  try {
    session_->start(displayID, viewportW, viewportH, std::move(canRetryCapture),
                    std::move(onVideoOnly));
  } catch (const RtcSession::Cancelled&) {
    // Callers of the interface can catch its own Cancelled without knowing RtcSession; other
    // exceptions pass through unchanged.
    throw SessionStream::Cancelled();
  }
}

}  // namespace tavrin
