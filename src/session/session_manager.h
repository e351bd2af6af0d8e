#pragma once
// The session layer: accepts the devices' connections, runs the handshake and pairing, holds
// at most one control session, dispatches its messages and publishes status and session
// events to the application.
//
// Threads: all session state lives on the session queue "korvel.session"; input injection runs
// on the input queue "korvel.input" (its own thread, so injection pauses never hold up the
// session); everything for the application (onStatus, onPaired, onSessionEvent) arrives on the
// main runner. Public operations may be called from any thread; they hop to the session queue.
// Every callback the manager installs holds it weakly and does nothing once it is gone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "protocol/control_channel.h"
#include "protocol/messages.h"
#include "session/session_features.h"
#include "session/session_trust.h"

namespace tavrin {

// Accepts TLS connections and hands each one over as a ControlChannel, on the session queue.
class ChannelListener {
 public:
  virtual ~ChannelListener() = default;
  using AcceptHandler = std::function<void(std::shared_ptr<ControlChannel>)>;
  // Starts listening with `queue` (the session queue) as the home of every connection;
  // throws std::system_error (or the TLS layer's error) when it cannot.
  virtual void start(SerialQueue& queue, uint16_t port, AcceptHandler onAccept) = 0;
  // Stops listening and releases everything that belongs to the queue; called on it.
  virtual void stop() {}
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  struct Status {
    bool connected = false;
    std::optional<std::string> deviceID;
    std::string deviceName;
    KVLHello::DeviceKind deviceKind = KVLHello::ANDROID;
    std::string via;
    std::string detail = "待機中";
    std::string stats;
    bool shielded = false;
    bool operator==(const Status&) const = default;
  };

  struct SessionEvent {
    enum class Kind { began, ended };
    Kind kind = Kind::began;
    std::string device;
    std::string via;
    std::string peer;
    std::string reason;       // ended only
    double duration = 0;      // ended only, seconds
    bool intentional = false; // ended only
  };

  enum class PeerCategory { local, tailscale, homeLAN };
  enum class EndKind { normal, switching };

  struct Config {
    uint16_t port = 47800;
    std::string hostID;
    std::shared_ptr<SessionTrust> trust;
    std::shared_ptr<ChannelListener> listener;  // may be empty in tests that call accept()
    TaskRunner* mainRunner = nullptr;           // the application's main thread
    SessionFeatures features;
    // Host name sent to devices; empty: "Mac".
    std::string hostName;
    // The host's addresses offered in hello_ack; empty function: the system's interfaces.
    std::function<std::vector<std::string>()> addresses;
    // Time: steady and wall clock, and the source of the handshake, idle and other timers.
    // Unset: the system clock and timers on the session queue. A test that injects a timer
    // source must fire it on the session queue.
    Clock* clock = nullptr;
    TimerSource* timers = nullptr;
  };

  static std::shared_ptr<SessionManager> create(Config config);
  ~SessionManager();

  // Starts the listener. Throws when it cannot be created. Called once.
  void start();
  // Shuts the session layer down in order: stops accepting, ends the session (as a lost
  // connection) and closes every connection still in its handshake, lets the session and input
  // queues finish what that left them, then stops both queues. Once it returns no work of the manager runs and nothing more is posted to the main
  // runner; what it posted before is still there to run. Call it from the main thread before
  // the main runner goes away; the destructor calls it too. Idempotent.
  void stop();

  // Public operations: any thread; the work happens on the session queue.
  void disconnect(const std::string& reason);
  void deviceRemoved(const std::string& deviceID);
  // Measurement mode: every stream started from now on is a measuring one (the measurement
  // patch shows on the streamed display). Set by the application at start-up and on every change.
  void setMeasurementMode(bool on);
  // The user's file commands, carried out by the session's file transfers (also without a
  // session: cancel and clear work on the list, queued files wait for a file channel).
  void sendFiles(std::vector<std::filesystem::path> files);
  void cancelFile(const std::string& id);
  void clearFinishedFiles();
  // The screen was locked or unlocked: an unlock forgets the unlock failures and makes pending
  // unlock attempts stale; the device is told the new state, and the shield policy learns it.
  void lockStateChanged(bool locked);

  // Set once at start-up, before start(); called on the main runner.
  std::function<void(const Status&)> onStatus;
  std::function<void(const std::string& deviceName)> onPaired;
  std::function<void(const SessionEvent&)> onSessionEvent;

  SerialQueue& queue() { return queue_; }
  SerialQueue& inputQueue() { return inputQueue_; }
  const std::string& hostID() const { return config_.hostID; }

  // --- Session queue only ---
  // A new connection from the listener: filters the peer, starts the handshake.
  void accept(std::shared_ptr<ControlChannel> channel);
  // Dispatches one envelope of the session; `reply` answers on the road it came by.
  void handle(const KVLEnvelope& envelope, const std::function<void(const KVLEnvelope&)>& reply);
  // A message that arrived on the stream's data channel: exactly one frame, else dropped.
  // `stillCurrent` tells whether the stream that delivered it is still the session's.
  void handleDataMessage(const std::string& bytes, std::function<bool()> stillCurrent,
                         std::function<void(const std::string& framed)> replyOnData);
  void beginSession(std::shared_ptr<ControlChannel> channel, const SessionDevice& device,
                    const std::string& name, KVLHello::DeviceKind kind);
  void endSession(const std::string& reason, bool noReconnect, EndKind kind);
  void sendControl(KVLEnvelope envelope);
  void sendNotice(KVLNotice::Level level, const std::string& text);
  void sendLockState(bool locked);
  void publish();
  bool hasSession() const { return control_ != nullptr; }
  // True once stop() has begun: a session that ends now ends with the host.
  bool stopping() const { return stopped_; }
  const Status& status() const { return status_; }
  void setStatusDetail(std::string detail) { status_.detail = std::move(detail); }
  void setStatusStats(std::string stats) { status_.stats = std::move(stats); }
  void setStatusShielded(bool on) { status_.shielded = on; }
  // The session's control channel, empty without a session.
  const std::shared_ptr<ControlChannel>& control() const { return control_; }
  // The peer address of the control connection, "" without a session.
  std::string controlPeer() const { return control_ ? control_->peer() : std::string(); }
  // Sends a fresh display list (labelled for the session's device) from the main runner.
  void sendDisplayList();
  const SessionFeatures& features() const { return features_; }
  const std::optional<KVLViewport>& viewport() const { return viewport_; }
  bool measurementMode() const { return measurementMode_; }
  TimerSource& timers() { return timers_; }
  Clock& clock() { return clock_; }
  TaskRunner* mainRunner() const { return config_.mainRunner; }

  static PeerCategory peerCategory(const std::string& peer);
  static std::string displayName(PeerCategory category);
  // The device name as the session shows it: control and line-break characters removed
  // (whole user-perceived characters), at most 64 characters.
  static std::string cleanDeviceName(const std::string& name);
  // The first 64 user-perceived characters.
  static std::string firstCharacters(const std::string& text, size_t count);
  static std::string deviceKindName(int kind);

 private:
  // One connection's handshake, held by that connection's message handler.
  struct Handshake {
    int stage = 0;  // 0: waiting for hello or pair_request; 1: challenge sent; 2: finished
    std::optional<SessionDevice> device;
    int channelKind = 0;
    KVLHello::DeviceKind deviceKind = KVLHello::ANDROID;
    std::string name;
    std::string nonce;
    std::shared_ptr<Cancelable> timer;

    void finish() {
      stage = 2;
      if (timer) timer->cancel();
    }
  };
  explicit SessionManager(Config config);
  // Connects clipboard sync to the control channel and the file transfers (once, at creation).
  void wireClipboard();

  void onHandshakeMessage(const std::shared_ptr<Handshake>& context,
                          const std::shared_ptr<ControlChannel>& channel,
                          const KVLEnvelope& envelope);
  void handleHello(Handshake& context, const std::shared_ptr<ControlChannel>& channel,
                   const KVLHello& hello);
  void handleAuthResponse(Handshake& context, const std::shared_ptr<ControlChannel>& channel,
                          const KVLAuthResponse& response);
  void attachFileChannel(const std::shared_ptr<ControlChannel>& channel,
                         const SessionDevice& device);
  void handlePair(const KVLPairRequest& request, const std::shared_ptr<ControlChannel>& channel);
  // The message groups handle() dispatches to (session queue).
  void handleStreamControl(const KVLEnvelope& envelope);
  void handleViewport(const KVLViewport& viewport);
  void handlePointerInput(const KVLEnvelope& envelope);
  void handleKeyboardInput(const KVLEnvelope& envelope);
  void handleLivenessAndMeasurement(const KVLEnvelope& envelope,
                                    const std::function<void(const KVLEnvelope&)>& reply);
  void handleBye(const KVLBye& bye);
  void handleClipboard(const KVLEnvelope& envelope);
  void handleShieldVoiceAndLock(const KVLEnvelope& envelope);
  // The stages of beginSession() (session queue), in the order it runs them.
  void sendHelloAck(ControlChannel& channel);
  // The channel's messages and its close reach the session while it is the control channel.
  void listenToControl(const std::shared_ptr<ControlChannel>& channel);
  // The connected status; the display is kept awake from here to the session's end.
  void publishBegun(const SessionDevice& device, const std::string& name,
                    KVLHello::DeviceKind kind, const std::string& via);
  // Notes the start and tells onSessionEvent on the main runner.
  void reportBegin(const std::string& name, const std::string& via, const std::string& peer);
  // The key map, the display list and the screen watch, on the main runner.
  void startScreenUpdates(KVLHello::DeviceKind kind);
  // The lock state to the device; a locked display that sleeps is woken (input queue) and the
  // shield's blackout refreshed.
  void sendLockStateAndWake();
  // The stages of endSession() (session queue), in the order it runs them.
  // Tells onSessionEvent on the main runner how long the session lasted.
  void reportEnd(const std::string& reason, bool intentional);
  // File transfers wait for the device's return unless the end was intended; the file channel
  // closes; voice, the screen watch and the shield end.
  void endFeatures(bool intentional, bool switching);
  void stopIdleWatch();
  // Closes the stream and gives the host its sound back.
  void stopStream();
  // Says goodbye on the control channel, detaching its handlers first, and forgets it.
  void closeControl(const std::string& reason, bool noReconnect);
  // Gives back what the session took: held keys and the pointer's confinement (input queue),
  // the clipboard watch, the virtual monitor and the patch (main runner), the sleep assertion.
  void releaseHost();
  // The idle status with the end's reason.
  void publishEnded(const std::string& reason);
  void idleTick(const std::weak_ptr<ControlChannel>& channel);
  void scheduleIdleTick(std::weak_ptr<ControlChannel> channel);
  void postMain(std::function<void()> work);
  std::string hostNameForDevices() const;
  std::chrono::steady_clock::time_point now() const;

  Config config_;
  std::atomic<bool> stopped_{false};
  SystemClock systemClock_;
  SerialQueue queue_{"korvel.session"};
  SerialQueue inputQueue_{"korvel.input"};
  QueueTimerSource queueTimers_{queue_};
  Clock& clock_;
  TimerSource& timers_;
  SessionFeatures& features_;

  // Session state (session queue).
  std::vector<std::weak_ptr<ControlChannel>> handshakes_;  // accepted, closed by stop()
  std::shared_ptr<ControlChannel> control_;
  // The session's file channel: at most one; closed when a newer one comes or the session ends.
  std::weak_ptr<ControlChannel> fileChannel_;
  std::string currentDeviceID_;
  KVLHello::DeviceKind deviceKind_ = KVLHello::ANDROID;
  Status status_;
  std::optional<std::chrono::system_clock::time_point> sessionStartWall_;
  std::optional<std::chrono::steady_clock::time_point> sessionStart_;
  std::string sessionPeer_;
  std::shared_ptr<Cancelable> idleTimer_;
  bool quietReported_ = false;
  uint64_t idleGeneration_ = 0;
  uint32_t sleepAssertion_ = 0;
  std::optional<KVLViewport> viewport_;
  bool clipboardOn_ = false;
  bool measurementMode_ = false;
};

}  // namespace tavrin
