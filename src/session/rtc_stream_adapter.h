/*
 * Hands the session's stream calls on to one shared RtcSession, mostly unchanged. The adapter also
 * ties the stream's life to its own: dropping it closes the RtcSession, even while another owner
 * still holds a pointer to it.
 */
#pragma once
// The WebRTC stream (RtcSession) as the session drives it.

#include <memory>

#include "rtc/rtc_session.h"
#include "session/session_streaming.h"

namespace tavrin {

class RtcStreamAdapter final : public SessionStream {
 public:
  explicit RtcStreamAdapter(std::shared_ptr<RtcSession> session) : session_(std::move(session)) {}
  // session_ is used without a null check here and in the forwarders, so the constructor needs a
  // real session. After an explicit close() this closes a second time.
  ~RtcStreamAdapter() override { session_->close(); }

  static SessionStreamFactory factory();

  void configure(Callbacks callbacks, const Settings& settings) override;
  void start(uint32_t displayID, int viewportW, int viewportH,
             std::function<bool()> canRetryCapture, std::function<void()> onVideoOnly) override;
  void setAnswer(const std::string& sdp) override { session_->setAnswer(sdp); }
  void addRemoteCandidate(const std::string& mid, int32_t index,
                          const std::string& candidate) override {
    session_->addRemoteCandidate(mid, index, candidate);
  }
  void sendData(const std::string& bytes) override {
    // Copies by range, so zero bytes inside the string survive: "a", 0, "b" becomes three bytes.
    session_->sendData(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  void close() override { session_->close(); }
  void updateViewport(int width, int height) override { session_->updateViewport(width, height); }
  void updateRegion(RectD region) override { session_->updateRegion(region); }
  void setExcludedWindows(std::vector<uint32_t> ids) override {
    session_->setExcludedWindows(std::move(ids));
  }
  void repeatLastFrame() override { session_->repeatLastFrame(); }

 private:
  std::shared_ptr<RtcSession> session_;
};

}  // namespace tavrin
