#pragma once
// Remote unlock: the device sends the login password and the host types it into the lock
// screen. One attempt at a time; five failures block the device for 10 minutes (UnlockLimiter);
// each attempt is judged 3 seconds after typing by asking whether the screen is still locked,
// and the device is told the outcome by a notice. Right before each key that edits the screen
// must still be locked and a lock screen must hold the keyboard, so a computer unlocked meanwhile
// (or a screen saver that the first key dismissed) never gets keys typed into an ordinary window. The password is wiped from every
// buffer once used and is never logged.
//
// Owned by the session's desktop seams; attach() once the manager exists. Threads: calls on the
// session queue; typing on the input queue (which asks the session queue one synchronous
// question); the blackout refresh on the main queue; the 3-second wait on the manager's timers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/secret.h"
#include "platform/serial_queue.h"
#include "session/session_features.h"
#include "transport/unlock_limiter.h"

namespace tavrin {

class SessionManager;
class ControlChannel;

class RemoteUnlock final : public SessionUnlock, public std::enable_shared_from_this<RemoteUnlock> {
 public:
  static constexpr std::chrono::seconds kJudgeDelay{3};

  struct Config {
    std::shared_ptr<SessionLockState> lockState;  // isLocked() and isDisplayAsleep(), any queue
    // On the input queue: wakes the display and types the password into the lock screen, then
    // Return; asks `stillSafe` after the wake and right before each key that edits, and stops
    // at the first false answer. Returns whether the whole sequence was typed.
    std::function<bool(std::string&& password, const std::function<bool()>& stillSafe)> type;
    // Whether a lock screen holds the keyboard now (another client's grab); input queue.
    std::function<bool()> lockScreenHoldsKeyboard;
    std::shared_ptr<SessionShield> shield;  // refreshBlackout() on `main`
    TaskRunner* main = nullptr;
  };

  explicit RemoteUnlock(Config config) : config_(std::move(config)) {}
  void attach(std::weak_ptr<SessionManager> manager) { manager_ = std::move(manager); }

  void attemptUnlock(std::string&& password) override;
  void screenUnlocked() override;

 private:
  struct Attempt {
    std::shared_ptr<SharedSecret> password;
    std::string deviceID;
    int64_t generation = 0;
    std::weak_ptr<ControlChannel> channel;
    bool valid = false;
    bool typed = false;
  };

  void typingStep(Attempt attempt);
  bool stillCurrent(const Attempt& attempt);
  void check(const Attempt& attempt);
  bool isControl(const Attempt& attempt) const;

  Config config_;
  std::weak_ptr<SessionManager> manager_;
  UnlockLimiter limiter_;
  int64_t generation_ = 0;
};

}  // namespace tavrin
