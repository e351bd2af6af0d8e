/*
 * Decides when the displays are blacked out around a remote session and tells the device what they
 * show. State lives on the session queue; work on the shield is posted to the main queue, and its
 * results are posted back. Ending a shield is a chain: shieldEnd() builds a guard, beginEnd()
 * starts it once queued input has run, stepEnd() and endStepped() alternate until the guard names
 * no next time, and endDone() settles the state. A number carried through the chain makes answers
 * of an earlier end fall out. attach() has to come first, since decisions and ends do nothing
 * without a manager.
 */
#include "session/session_shield_policy.h"

#include <variant>

#include "hostcore/log.h"
#include "session/session_manager.h"

namespace tavrin {

namespace {

// Gives the log a readable mode; a value outside the three cases keeps its number, so 7 reads
// UNRECOGNIZED(7).
std::string modeName(KVLScreenShield::Mode mode) {
  switch (mode) {
    case KVLScreenShield::OFF:
      return "off";
    case KVLScreenShield::ON:
      return "on";
    case KVLScreenShield::AUTO:
      return "auto";
    default:
      return "UNRECOGNIZED(" + std::to_string(int(mode)) + ")";
  }
}

const char* text(bool value) { return value ? "true" : "false"; }

}  // namespace

bool ShieldPolicy::lockWhenShieldEnds(const SettingsStore& settings) {
  const auto value = settings.get("lockWhenShieldEnds");
  // The key may be absent or hold another type, for which std::get<bool> would throw. Both cases
  // fall through to true, so locking is the default.
  if (value && std::holds_alternative<bool>(*value)) return std::get<bool>(*value);
  return true;
}

void ShieldPolicy::attach(std::weak_ptr<SessionManager> manager) {
  manager_ = std::move(manager);
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager_;
  onMain([weak, weakManager](ScreenShield& shield) {
    // The callback holds weak pointers, so the shield that stores it keeps neither the policy nor
    // the manager alive. The report moves to the session queue because covered_ and applying_ are
    // used there.
    shield.setOnCoverageChanged([weak, weakManager](bool covered) {
      if (auto m = weakManager.lock()) {
        m->queue().post([weak, covered] {
          if (auto self = weak.lock()) self->coverageChanged(covered);
        });
      }
    });
  });
}

void ShieldPolicy::apply(KVLScreenShield::Mode mode, std::optional<bool> away) {
  auto manager = manager_.lock();
  if (!manager) return;
  mode_ = mode;
  away_ = away;
  // The device's own flag wins over its address: in AUTO, away=false keeps the shield off even for
  // a Tailscale peer, and without the flag that peer turns it on. ON and OFF ignore the result
  // except in the log.
  const bool remote = away.value_or(SessionManager::peerCategory(manager->controlPeer()) ==
                                    SessionManager::PeerCategory::tailscale);
  bool on = false;
  if (mode == KVLScreenShield::ON) on = true;
  if (mode == KVLScreenShield::AUTO) on = remote;
  Log::info("shield mode=" + modeName(mode) + " remote=" + text(remote) +
            (away ? " (by device)" : " (by address)") + " → " + text(on));
  setShield(on);
}

void ShieldPolicy::setShield(bool on) {
  auto manager = manager_.lock();
  if (!manager) return;
  // Set before the main queue has acted, so isOn() gives the decision taken; what the displays
  // really show arrives later through shieldApplied().
  shieldOn_ = on;
  manager->setStatusShielded(on);
  manager->publish();
  if (!config_.main || !config_.shield) {
    shieldApplied(on, false);  // nothing can black the displays out
    return;
  }
  const bool hideCursor = on && localCursor_;
  // Released in shieldApplied(). While it is above zero, coverageChanged() stores reports without
  // sending them. Two quick calls raise it to 2, and reports stay held back until both answers are
  // in.
  ++applying_;
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager;
  onMain([on, hideCursor, weak, weakManager](ScreenShield& shield) {
    if (on) {
      shield.show();
    } else {
      shield.hide();
    }
    shield.setCursorHidden(hideCursor);
    // Read in the same task as show() or hide(), so the answer describes the outcome of this
    // decision.
    const bool covered = shield.covered();
    if (auto m = weakManager.lock()) {
      m->queue().post([weak, on, covered] {
        if (auto self = weak.lock()) self->shieldApplied(on, covered);
      });
    }
  });
}

// Every shield decision is answered, with what the displays show once it was carried out.
void ShieldPolicy::shieldApplied(bool on, bool covered) {
  if (applying_ > 0) --applying_;
  if (on) covered_ = covered;
  tellDevice(on && covered);
}

void ShieldPolicy::coverageChanged(bool covered) {
  // Stored even when nothing is sent, because sessionBegan() reports this value to a device that
  // finds the shield still up.
  covered_ = covered;
  // A decision on its way reports the coverage itself.
  if (!shieldOn_ || applying_ > 0) return;
  tellDevice(covered);
}

void ShieldPolicy::tellDevice(bool on) {
  auto manager = manager_.lock();
  if (!manager) return;
  KVLEnvelope envelope;
  envelope.mutable_screen_shield_state()->set_on(on);
  manager->sendControl(std::move(envelope));
}

void ShieldPolicy::sessionBegan() {
  auto manager = manager_.lock();
  if (!manager) return;
  cancelGrace();
  mode_ = KVLScreenShield::OFF;
  away_.reset();
  // A shield kept through a lost session is still up, with the pointer as it was: the new
  // session is told so at once, and its next shield mode and stream decide from there.
  if (!shieldOn_) {
    localCursor_ = false;
    return;
  }
  manager->setStatusShielded(true);
  manager->publish();
  tellDevice(covered_);
}

void ShieldPolicy::endShield(bool intentional, bool switching) {
  auto manager = manager_.lock();
  if (!manager || !shieldOn_ || switching) return;
  // The host ends: no device comes back to it, and no timer of the stopped session layer may
  // outlive it. The application takes the shield down itself.
  if (manager->stopping()) return;
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  if (intentional) {
    // Posted so that the work now running on the session queue finishes first; shieldEnd() then
    // looks afresh and does nothing if a session exists or the shield is already off.
    manager->queue().post([weak] {
      if (auto self = weak.lock()) self->shieldEnd();
    });
    return;
  }
  Log::info("shield kept for " + std::to_string(kGrace.count()) + " s waiting for reconnect");
  cancelGrace();
  grace_ = manager->timers().after(kGrace, [weak] {
    if (auto self = weak.lock()) self->shieldEnd();
  });
}

void ShieldPolicy::shieldEnd() {
  auto manager = manager_.lock();
  if (!manager || manager->hasSession() || !shieldOn_) return;
  grace_.reset();
  // The new number makes timers and answers of an earlier end stale, as the later steps compare
  // theirs with end_.
  const uint64_t end = ++end_;
  if (!config_.main || !config_.shield) {
    endDone(end, ShieldEndGuard::Outcome::down, "");  // nothing blacked the displays out
    return;
  }
  const bool lock = config_.lockWhenShieldEnds ? config_.lockWhenShieldEnds() : true;
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager;
  ShieldEndGuard::Config guard;
  guard.locker = config_.locker;
  guard.lockState = config_.lockState;
  guard.displays = config_.displays;
  guard.clock = config_.clock;
  guard.lockWait = kLockConfirmTimeout;
  guard.holdAfterLock = kHideAfterLock;
  guard.onAnswer = [weak, weakManager, end] {
    if (auto m = weakManager.lock()) {
      m->queue().post([weak, end] {
        if (auto self = weak.lock()) self->stepEnd(end);
      });
    }
  };
  ending_ = std::make_shared<ShieldEndGuard>(std::move(guard));
  // The session's last input (its released keys and buttons) reaches the X server before the
  // end changes the screen: whatever the input queue holds now runs first.
  manager->inputQueue().post([weak, weakManager, end, lock] {
    if (auto m = weakManager.lock()) {
      m->queue().post([weak, end, lock] {
        if (auto self = weak.lock()) self->beginEnd(end, lock);
      });
    }
  });
}

bool ShieldPolicy::stillEnding(uint64_t end) const {
  auto manager = manager_.lock();
  return manager && !manager->hasSession() && shieldOn_ && end == end_ && ending_;
}

void ShieldPolicy::beginEnd(uint64_t end, bool lock) {
  if (!stillEnding(end)) return;
  // The closure owns the guard and the shield, so both survive a reset of ending_ while it waits.
  // begin() is posted ahead of the first step().
  config_.main->post([ending = ending_, shield = config_.shield, giveBack = config_.giveBackScreen,
                      lock] { ending->begin(shield.get(), giveBack, lock); });
  stepEnd(end);
}

void ShieldPolicy::stepEnd(uint64_t end) {
  auto manager = manager_.lock();
  if (!manager || !stillEnding(end)) return;
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager;
  config_.main->post([ending = ending_, weak, weakManager, end] {
    const auto next = ending->step();
    const auto outcome = ending->outcome();
    std::string failure = ending->failure();
    if (auto m = weakManager.lock()) {
      m->queue().post([weak, end, next, outcome, failure = std::move(failure)] {
        if (auto self = weak.lock()) self->endStepped(end, next, outcome, failure);
      });
    }
  });
}

void ShieldPolicy::endStepped(uint64_t end, std::optional<std::chrono::steady_clock::time_point> next,
                              ShieldEndGuard::Outcome outcome, const std::string& failure) {
  auto manager = manager_.lock();
  // A finished end is recorded even if a session has begun meanwhile, since the shield may already
  // be down; hence the weaker test here. Waiting for a further step needs the full stillEnding()
  // below.
  if (!manager || end != end_ || !ending_) return;
  if (!next) {
    endDone(end, outcome, failure);
    return;
  }
  if (!stillEnding(end)) return;
  // Steps also come from the locker's answer and from lock reports, so an older timer may still be
  // waiting; cancelling it leaves one at most.
  if (endTimer_) endTimer_->cancel();
  const Clock& clock = config_.clock ? *config_.clock : SystemClock::shared();
  // A time already past gives a zero delay instead of a negative one, so that step is due at once.
  const auto delay = std::max(*next - clock.now(), std::chrono::steady_clock::duration::zero());
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  endTimer_ = manager->timers().after(delay, [weak, end] {
    if (auto self = weak.lock()) self->stepEnd(end);
  });
}

void ShieldPolicy::endDone(uint64_t end, ShieldEndGuard::Outcome outcome, const std::string& failure) {
  auto manager = manager_.lock();
  if (!manager || end != end_) return;
  ending_.reset();
  if (endTimer_) endTimer_->cancel();
  endTimer_.reset();
  if (outcome == ShieldEndGuard::Outcome::dark) {
    // Neither locked nor asleep: the shield is all that still covers the desktop.
    Log::error(failure + "; the shield stays up");
    // shieldOn_ stays true on this path, so turnOff() or the next session still finds a shield to
    // act on.
    return;
  }
  // The shield came down on the main queue; a session that began meanwhile learns it.
  shieldOn_ = false;
  manager->setStatusShielded(false);
  manager->publish();
  if (manager->hasSession()) tellDevice(false);
}

// Goes straight to setShield(false), without the lock. With shieldOn_ false, an end under way
// fails stillEnding() and takes no further steps.
void ShieldPolicy::turnOff() {
  cancelGrace();
  mode_ = KVLScreenShield::OFF;
  setShield(false);
}

void ShieldPolicy::refreshBlackout() {
  if (config_.shield) config_.shield->refreshBlackout();
}

void ShieldPolicy::streamStarting(bool localCursor) {
  localCursor_ = localCursor;
  const bool hide = shieldOn_ && localCursor;
  onMain([hide](ScreenShield& shield) { shield.setCursorHidden(hide); });
}

void ShieldPolicy::streamDisplay(uint32_t displayID) {
  onMain([displayID](ScreenShield& shield) { shield.setCapturedDisplay(displayID); });
}

void ShieldPolicy::streamStopped() {
  onMain([](ScreenShield& shield) { shield.setCapturedDisplay(std::nullopt); });
}

void ShieldPolicy::onMain(std::function<void(ScreenShield&)> work) {
  if (!config_.main || !config_.shield) return;
  // The closure gets its own shared_ptr, so posted work still has a shield to run on after the
  // policy is gone.
  auto shield = config_.shield;
  config_.main->post([shield, work = std::move(work)] { work(*shield); });
}

void ShieldPolicy::lockStateChanged(bool locked) {
  // An end that waits for the lock, or holds before its fresh read, looks again.
  if (ending_) stepEnd(end_);
}

void ShieldPolicy::cancelGrace() {
  if (grace_) grace_->cancel();
  grace_.reset();
}

}  // namespace tavrin
