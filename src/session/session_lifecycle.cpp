// The one control session: begin, idle watchdog and end.
#include <cstdio>

#include "hostcore/log.h"
#include "hostcore/peer_address.h"
#include "protocol/text.h"
#include "session/session_manager.h"
#include "session/session_texts.h"
#include "platform/text_format.h"

namespace tavrin {

namespace {

// The watchdog looks every 2 seconds, so a silence beyond the 10 second limit is normally noticed
// between 10 and 12 seconds.
constexpr auto kIdleTick = std::chrono::seconds(2);
constexpr double kQuietReportSeconds = 3.0;
constexpr double kIdleLimitSeconds = 10.0;
constexpr auto kWakeTimeout = std::chrono::seconds(10);

}  // namespace

// Makes an authenticated channel the one control session. control_ is set before the handlers are
// installed and before the lock state is sent, because both depend on it.
void SessionManager::beginSession(std::shared_ptr<ControlChannel> channel,
                                  const SessionDevice& device, const std::string& name,
                                  KVLHello::DeviceKind kind) {
  // The older session is ended completely first, since endSession clears control_, status_ and the
  // device id that are filled in below. Its device is told not to reconnect, or the two devices
  // would keep taking the session from each other.
  if (control_) endSession(std::string(session_texts::kReasonSwitching), true, EndKind::switching);

  deviceKind_ = kind;
  Log::info("device kind=" + deviceKindName(kind));
  control_ = channel;
  currentDeviceID_ = device.id;
  // Sent directly, while the lock state below goes through the queue, so the ack is the first
  // message the device gets.
  if (!channel->isClosed()) sendHelloAck(*channel);
  listenToControl(channel);
  quietReported_ = false;
  scheduleIdleTick(channel);

  const std::string via = displayName(peerCategory(channel->peer()));
  publishBegun(device, name, kind, via);
  reportBegin(name, via, channel->peer());
  startScreenUpdates(kind);
  sendLockStateAndWake();
  features_.shield->sessionBegan();
}

// Tells the device how to find this host again: its name, id and addresses. An address source in
// the configuration takes precedence over offerableAddresses().
void SessionManager::sendHelloAck(ControlChannel& channel) {
  KVLEnvelope envelope;
  auto* ack = envelope.mutable_hello_ack();
  ack->set_status(KVLHelloAck::OK);
  ack->set_host_name(hostNameForDevices());
  ack->set_host_id(config_.hostID);
  for (const auto& address : config_.addresses ? config_.addresses() : offerableAddresses())
    ack->add_addresses(address);
  channel.send(envelope);
}

// Replaces the handshake handlers with those of the session. They hold the manager and the channel
// weakly, so the channel does not keep itself or the manager alive through its own callbacks.
void SessionManager::listenToControl(const std::shared_ptr<ControlChannel>& channel) {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  std::weak_ptr<ControlChannel> weakChannel = channel;
  channel->setOnMessage([weak, weakChannel](const KVLEnvelope& envelope) {
    auto self = weak.lock();
    auto ch = weakChannel.lock();
    // A message from a channel that is no longer the control channel is dropped, so a replaced
    // device cannot act on the new session.
    if (!self || !ch || self->control_ != ch) return;
    self->handle(envelope, [weakChannel](const KVLEnvelope& reply) {
      if (auto c = weakChannel.lock(); c && !c->isClosed()) c->send(reply);
    });
  });
  channel->setOnClose([weak, weakChannel](const std::string&) {
    auto self = weak.lock();
    auto ch = weakChannel.lock();
    if (!self || !ch || self->control_ != ch) return;
    // A lost connection leaves noReconnect false: the device may come back, and endFeatures
    // detaches the file transfers instead of resetting them.
    self->endSession(std::string(session_texts::kReasonConnectionLost), false, EndKind::normal);
  });
}

// Rebuilds the status from scratch so that nothing of an earlier session shows through.
void SessionManager::publishBegun(const SessionDevice& device, const std::string& name,
                                  KVLHello::DeviceKind kind, const std::string& via) {
  status_ = Status{};
  status_.connected = true;
  status_.deviceID = device.id;
  status_.deviceName = name;
  status_.deviceKind = kind;
  status_.via = via;
  status_.detail = std::string(session_texts::kWaitingForVideo);
  // Zero means that no assertion is held. The check keeps a second one from overwriting the first,
  // which could then not be released.
  if (sleepAssertion_ == 0)
    sleepAssertion_ = features_.sleepInhibitor->acquire(std::string(session_texts::kDisplaySleepReason));
  Log::info("session begin: " + name + " via=" + via);
  publish();
}

// Takes both clocks: the steady time gives reportEnd a duration that a wall clock change cannot
// distort.
void SessionManager::reportBegin(const std::string& name, const std::string& via,
                                 const std::string& peer) {
  sessionStartWall_ = clock_.wallNow();
  sessionStart_ = now();
  sessionPeer_ = peer;
  SessionEvent began;
  began.kind = SessionEvent::Kind::began;
  began.device = name;
  began.via = via;
  began.peer = sessionPeer_;
  std::weak_ptr<SessionManager> weak = weak_from_this();
  postMain([weak, event = std::move(began)] {
    auto self = weak.lock();
    if (self && self->onSessionEvent) self->onSessionEvent(event);
  });
}

// Screen work runs on the main runner. The closure holds the screens object and a copy of the
// kind, so it does not need the manager.
void SessionManager::startScreenUpdates(KVLHello::DeviceKind kind) {
  auto screens = features_.screens;
  postMain([screens, kind = int(kind)] {
    screens->sendKeyMap(true);
    screens->sendDisplayList(kind);
    screens->observeScreens(true);
  });
}

// Tells the device whether the screen is locked, and wakes a sleeping display only when it is, so
// that there is a lock screen to show.
void SessionManager::sendLockStateAndWake() {
  const bool locked = features_.lockState->isLocked();
  sendLockState(locked);
  if (locked && features_.lockState->isDisplayAsleep()) {
    auto lockState = features_.lockState;
    auto shield = features_.shield;
    TaskRunner* main = config_.mainRunner;
    // Waking gets up to 10 seconds, so it is posted to the input queue and the session queue stays
    // free. The blackout is refreshed only after wakeDisplay has returned.
    inputQueue_.post([lockState, shield, main] {
      lockState->wakeDisplay(std::string(session_texts::kWakeWhileLocked), kWakeTimeout);
      if (main) main->post([shield] { shield->refreshBlackout(); });
    });
  }
}

// Arms a single tick; idleTick arms the next. The generation catches a tick that had already fired
// when it was cancelled: if it carries 7 and the counter is now 8, it does nothing.
void SessionManager::scheduleIdleTick(std::weak_ptr<ControlChannel> channel) {
  if (idleTimer_) idleTimer_->cancel();
  const uint64_t generation = ++idleGeneration_;
  std::weak_ptr<SessionManager> weak = weak_from_this();
  idleTimer_ = timers_.after(kIdleTick, [weak, channel, generation] {
    auto self = weak.lock();
    if (!self || self->idleGeneration_ != generation) return;
    self->idleTick(channel);
  });
}

// One watchdog step. With 4 seconds of silence it logs the quiet once, with 1 second at a later
// tick it logs the return, and above 10 seconds it ends the session.
void SessionManager::idleTick(const std::weak_ptr<ControlChannel>& weakChannel) {
  auto channel = weakChannel.lock();
  if (!channel || control_ != channel) return;
  // Silence is measured on the steady clock, so a change of the wall clock cannot end a session.
  const double quiet =
      std::chrono::duration<double>(now() - channel->lastReceive()).count();
  if (quiet > kQuietReportSeconds && !quietReported_) {
    quietReported_ = true;
    Log::info("diag: control quiet " + formatFixed(quiet, 1) + " s from device");
  } else if (quiet <= kQuietReportSeconds && quietReported_) {
    quietReported_ = false;
    Log::info("diag: control resumed from device");
  }
  if (quiet > kIdleLimitSeconds) {
    endSession(std::string(session_texts::kReasonNoResponse), false, EndKind::normal);
    // Returning here leaves the timer stopped, as endSession has already cleared it.
    return;
  }
  scheduleIdleTick(weakChannel);
}

// Takes the session down in a fixed order. The end is reported while status_ and the start time
// still hold the old values, features and stream stop before the goodbye is sent, and the idle
// status is published last.
void SessionManager::endSession(const std::string& reason, bool noReconnect, EndKind kind) {
  auto& streaming = *features_.streaming;
  // With neither a control channel nor a stream there is nothing to end, so repeated calls are
  // harmless. A stream still running without a control channel is cleaned up, but no end event is
  // reported.
  if (!control_ && !streaming.running()) return;
  Log::info("session end: " + reason + " noReconnect=" + (noReconnect ? "true" : "false"));

  const bool switching = kind == EndKind::switching;
  // Switching sends noReconnect but is not intentional: disconnect() gives true and normal, so
  // intentional; a device change gives true and switching, so not; a lost connection gives false,
  // so not.
  const bool intentional = noReconnect && !switching;
  if (control_) reportEnd(reason, intentional);
  sessionStart_.reset();
  sessionStartWall_.reset();
  sessionPeer_.clear();

  endFeatures(intentional, switching);
  stopIdleWatch();
  stopStream();
  closeControl(reason, noReconnect);
  releaseHost();
  publishEnded(reason);
}

// Reads the name and route from status_ and the start from sessionStart_, so it has to run before
// endSession clears them. Without a start time the duration is 0.
void SessionManager::reportEnd(const std::string& reason, bool intentional) {
  double duration = 0;
  if (sessionStart_) duration = std::chrono::duration<double>(now() - *sessionStart_).count();
  SessionEvent event{SessionEvent::Kind::ended, status_.deviceName, status_.via, sessionPeer_,
                     reason, duration, intentional};
  std::weak_ptr<SessionManager> weak = weak_from_this();
  postMain([weak, event] {
    auto self = weak.lock();
    if (self && self->onSessionEvent) self->onSessionEvent(event);
  });
}

// An unintentional end detaches the transfers, an intentional one resets them. The file channel is
// closed either way, as it has no use without its control session.
void SessionManager::endFeatures(bool intentional, bool switching) {
  if (!intentional) {
    features_.files->detach();
  } else {
    features_.files->reset();
  }
  if (auto files = fileChannel_.lock(); files && !files->isClosed()) files->close();
  fileChannel_.reset();
  features_.voice->sessionEnded();
  auto screens = features_.screens;
  postMain([screens] { screens->observeScreens(false); });
  features_.shield->endShield(intentional, switching);
}

void SessionManager::stopIdleWatch() {
  if (idleTimer_) idleTimer_->cancel();
  idleTimer_.reset();
  // Invalidates a tick that has already fired and is waiting in the queue, which cancel() may no
  // longer reach.
  ++idleGeneration_;
}

// Pointer and cursor work stops even if no stream is running, and the host sound is turned back on
// in every case.
void SessionManager::stopStream() {
  auto& streaming = *features_.streaming;
  streaming.stopPointerAndCursor();
  if (streaming.running()) streaming.closeForSessionEnd();
  auto desktop = features_.desktop;
  postMain([desktop] { desktop->setHostAudioMuted(false); });
}

void SessionManager::closeControl(const std::string& reason, bool noReconnect) {
  if (control_) {
    // The handlers go first, so that closing the channel below cannot call back into endSession.
    control_->setOnClose(nullptr);
    control_->setOnMessage(nullptr);
    if (!control_->isClosed()) {
      KVLEnvelope envelope;
      auto* bye = envelope.mutable_bye();
      // Protobuf string fields must hold valid UTF-8, and the reason can come from a caller of
      // disconnect().
      bye->set_reason(protocol::validUtf8(reason));
      bye->set_no_reconnect(noReconnect);
      bye->set_temporary(false);
      control_->sendAndClose(envelope);
    }
  }
  control_.reset();
  currentDeviceID_.clear();
  viewport_.reset();
}

// Gives back what the session held on this computer. Each closure holds its own feature object, so
// the work can still run after the manager is gone.
void SessionManager::releaseHost() {
  auto input = features_.input;
  // Releasing keys goes through the input queue so that it follows input posted earlier; done
  // directly, a waiting key press could come after it and stay down.
  inputQueue_.post([input] {
    input->releaseAll();
    input->setConfine(std::nullopt);
  });

  clipboardOn_ = false;
  auto clipboard = features_.clipboard;
  postMain([clipboard] { clipboard->stop(); });
  auto virtualMonitor = features_.virtualMonitor;
  postMain([virtualMonitor] { virtualMonitor->destroy(); });
  if (sleepAssertion_ != 0) {
    features_.sleepInhibitor->release(sleepAssertion_);
    sleepAssertion_ = 0;
  }
  auto desktop = features_.desktop;
  postMain([desktop] { desktop->hidePatch(); });
}

// Returns the status to idle with the reason as its text. It runs after endFeatures, so isOn()
// reflects what endShield decided.
void SessionManager::publishEnded(const std::string& reason) {
  status_ = Status{};
  status_.detail = session_texts::fill(session_texts::kIdleWithReason, reason);
  // A shield kept for the device's return is still up: the panel offers to take it down.
  status_.shielded = features_.shield->isOn();
  publish();
}

}  // namespace tavrin
