#include "session/session_shield_policy.h"

#include <variant>

#include "hostcore/log.h"
#include "session/session_manager.h"

namespace tavrin {

namespace {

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
  if (value && std::holds_alternative<bool>(*value)) return std::get<bool>(*value);
  return true;
}

void ShieldPolicy::attach(std::weak_ptr<SessionManager> manager) {
  manager_ = std::move(manager);
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager_;
  onMain([weak, weakManager](ScreenShield& shield) {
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
  shieldOn_ = on;
  manager->setStatusShielded(on);
  manager->publish();
  if (!config_.main || !config_.shield) {
    shieldApplied(on, false);  // nothing can black the displays out
    return;
  }
  const bool hideCursor = on && localCursor_;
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
  const uint64_t end = ++end_;
  lockedAtEnd_ = false;
  const bool lock = config_.lockWhenShieldEnds ? config_.lockWhenShieldEnds() : true;
  if (lock && config_.main) {
    lockAtEnd(end);
  } else {
    takeDownLater(end);
  }
}

bool ShieldPolicy::stillEnding(uint64_t end) const {
  auto manager = manager_.lock();
  return manager && !manager->hasSession() && shieldOn_ && end == end_;
}

void ShieldPolicy::lockAtEnd(uint64_t end) {
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager_;
  // The locker answers on a thread of its own; the answer is handled on the session queue.
  auto answered = [weak, weakManager, end](uint64_t mark, ScreenLocker::Result result) {
    auto manager = weakManager.lock();
    if (!manager) return;
    manager->queue().post([weak, end, mark, result = std::move(result)] {
      if (auto self = weak.lock()) self->lockAnswered(end, mark, result);
    });
  };
  auto locker = config_.locker;
  auto lockState = config_.lockState;
  config_.main->post([locker, lockState, answered = std::move(answered)] {
    // Only what the lock state shows after this mark can confirm the lock.
    const uint64_t mark = lockState ? lockState->mark() : 0;
    auto done = [answered, mark](ScreenLocker::Result result) { answered(mark, std::move(result)); };
    if (locker) {
      locker->lock(done);
    } else {
      done({"", "no screen locker"});
    }
  });
}

bool ShieldPolicy::lockedSinceRequest() const {
  return config_.lockState && config_.lockState->lockedSince(lockMark_, false);
}

void ShieldPolicy::lockAnswered(uint64_t end, uint64_t mark,
                                const ScreenLocker::Result& result) {
  auto manager = manager_.lock();
  if (!manager || !stillEnding(end)) return;
  lockMark_ = mark;
  if (!result.asked()) {
    sleepDisplaysInstead(end, "screen lock failed (" + result.failure + ")");
    return;
  }
  lockedBy_ = result.by;
  // A lock request taken is not a locked screen: the lock state must show it.
  if (lockedSinceRequest()) {
    lockConfirmed(end);
    return;
  }
  awaitingLock_ = true;
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  lockDeadline_ = manager->timers().after(kLockConfirmTimeout, [weak, end] {
    if (auto self = weak.lock()) self->lockUnconfirmed(end);
  });
}

void ShieldPolicy::lockStateChanged(bool locked) {
  if (locked && awaitingLock_ && lockedSinceRequest()) lockConfirmed(end_);
}

void ShieldPolicy::lockConfirmed(uint64_t end) {
  awaitingLock_ = false;
  if (lockDeadline_) lockDeadline_->cancel();
  lockDeadline_.reset();
  if (!stillEnding(end)) return;
  Log::info("screen locked (" + lockedBy_ + ")");
  lockedAtEnd_ = true;
  takeDownLater(end);
}

void ShieldPolicy::lockUnconfirmed(uint64_t end) {
  if (!awaitingLock_ || end != end_) return;
  awaitingLock_ = false;
  lockDeadline_.reset();
  if (!stillEnding(end)) return;
  sleepDisplaysInstead(end, "screen lock asked of " + lockedBy_ + " but not confirmed within " +
                                std::to_string(kLockConfirmTimeout.count()) + " s");
}

void ShieldPolicy::sleepDisplaysInstead(uint64_t end, const std::string& what) {
  Log::warn(what + "; sleeping display instead");
  auto manager = manager_.lock();
  if (!manager || !config_.main) return;
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager;
  config_.main->post([weak, weakManager, end, displays = config_.displays] {
    std::optional<std::string> failure =
        displays ? displays->sleep() : std::optional<std::string>("no display power control");
    auto m = weakManager.lock();
    if (!m) return;
    m->queue().post([weak, end, failure = std::move(failure)] {
      if (auto self = weak.lock()) self->displaysSlept(end, failure);
    });
  });
}

void ShieldPolicy::displaysSlept(uint64_t end, const std::optional<std::string>& failure) {
  if (!stillEnding(end)) return;
  if (failure) {
    // Neither locked nor dark: the shield is all that still covers the desktop.
    Log::error("display sleep failed (" + *failure + "); the shield stays up");
    return;
  }
  Log::info("displays asleep");
  takeDownLater(end);
}

void ShieldPolicy::takeDownLater(uint64_t end) {
  auto manager = manager_.lock();
  if (!manager) return;
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  manager->timers().after(kHideAfterLock, [weak, end] {
    if (auto self = weak.lock()) self->takeDownAfterLock(end);
  });
}

void ShieldPolicy::takeDownAfterLock(uint64_t end) {
  auto manager = manager_.lock();
  if (!manager || manager->hasSession() || end != end_) return;
  if (!lockedAtEnd_ || !config_.main) {
    takeDown();
    return;
  }
  // The lock may have gone in the meantime (or the watcher's report been older than it was):
  // the lock state is read afresh, off the session queue.
  std::weak_ptr<ShieldPolicy> weak = weak_from_this();
  config_.main->post([weak, weakManager = manager_, end, lockState = config_.lockState,
                      mark = lockMark_] {
    const bool locked = lockState && lockState->lockedSince(mark, true);
    if (auto m = weakManager.lock()) {
      m->queue().post([weak, end, locked] {
        if (auto self = weak.lock()) self->lockReadAgain(end, locked);
      });
    }
  });
}

void ShieldPolicy::lockReadAgain(uint64_t end, bool locked) {
  if (!stillEnding(end)) return;
  if (!locked) {
    lockedAtEnd_ = false;
    sleepDisplaysInstead(end, "the screen was no longer locked when the shield was to come down");
    return;
  }
  takeDown();
}

void ShieldPolicy::takeDown() {
  auto manager = manager_.lock();
  if (!manager) return;
  shieldOn_ = false;
  manager->setStatusShielded(false);
  manager->publish();
  onMain([](ScreenShield& shield) { shield.hide(); });
}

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
  auto shield = config_.shield;
  config_.main->post([shield, work = std::move(work)] { work(*shield); });
}

void ShieldPolicy::cancelGrace() {
  if (grace_) grace_->cancel();
  grace_.reset();
}

}  // namespace tavrin
