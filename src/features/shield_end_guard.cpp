/*
 * Carries a shield's end through a chain of stages: begin() resets the state, and step() does what
 * is due until it must wait, when it returns the deadline, or is done. A blocking end loops over
 * the same step() with short pauses, so both ways keep one order. A lock that fails, or is found
 * gone after the hold, leads to sleepInstead(), which goes back to the hold or finishes dark. The
 * reason for a dark end stays in failure_, which endShieldForQuit() logs before it leaves the
 * panels black.
 */
#include "features/shield_end_guard.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "features/screen_shield.h"
#include "hostcore/log.h"

namespace tavrin {

// The locker's answer, which comes on a thread of its own and may come after the wait.
struct ShieldEndGuard::Answer {
  std::mutex mutex;
  std::optional<ScreenLocker::Result> result;
};

ShieldEndGuard::ShieldEndGuard(Config config) : config_(std::move(config)) {}

std::optional<std::string> ShieldEndGuard::lockOrSleep() {
  begin(nullptr, {}, true);
  // With no shield, light() finishes as safe, so any other outcome here is dark, with failure_
  // set.
  if (runBlocking() == Outcome::safe) return std::nullopt;
  return failure_;
}

ShieldEndGuard::Outcome ShieldEndGuard::run(ScreenShield& shield,
                                            std::function<void()> giveBackScreen, bool lock) {
  begin(&shield, std::move(giveBackScreen), lock);
  return runBlocking();
}

ShieldEndGuard::Outcome ShieldEndGuard::runBlocking() {
  auto pause = config_.pause ? config_.pause
                             : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  while (const auto until = step()) {
    // Rounded up so a pause does not end just short of the deadline, then kept between 1 ms and
    // kPoll: with 2500 ms left it pauses 50 ms and looks again, with 0.3 ms left it pauses 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now());
    pause(std::clamp(left, std::chrono::milliseconds(1), kPoll));
  }
  return outcome_;
}

void ShieldEndGuard::begin(ScreenShield* shield, std::function<void()> giveBackScreen, bool lock) {
  shield_ = shield;
  giveBackScreen_ = std::move(giveBackScreen);
  lock_ = lock;
  stage_ = Stage::giveBack;
  safeBy_ = SafeBy::nothing;
  confirmedFresh_ = false;
  lockedBy_.clear();
  outcome_ = Outcome::pending;
  failure_.clear();
}

std::optional<std::chrono::steady_clock::time_point> ShieldEndGuard::step() {
  // Stages that need no wait run on within one call; only a pending deadline or the end leaves the
  // loop.
  for (;;) {
    switch (stage_) {
      case Stage::idle:
      case Stage::done:
        return std::nullopt;
      case Stage::giveBack:
        if (giveBackScreen_) giveBackScreen_();
        if (lock_) {
          stage_ = Stage::askLock;
        } else {
          stage_ = Stage::hold;
          until_ = now() + config_.holdAfterLock;
        }
        break;
      case Stage::askLock:
        askLock();
        break;
      case Stage::awaitLock:
        if (awaitLock()) return until_;
        break;
      case Stage::hold:
        if (now() < until_) return until_;
        afterHold();
        break;
      case Stage::light:
        light();
        break;
    }
  }
}

std::chrono::steady_clock::time_point ShieldEndGuard::now() const {
  return (config_.clock ? *config_.clock : SystemClock::shared()).now();
}

void ShieldEndGuard::askLock() {
  if (!config_.locker) return sleepInstead("no screen locker");
  if (!config_.lockState) return sleepInstead("no lock state to confirm a lock");
  // Only what the lock state shows after this mark can confirm the lock.
  mark_ = config_.lockState->mark();
  // Each request gets an Answer of its own, which the callback owns too: a late answer writes to
  // live memory and cannot pass for the answer to a newer request.
  auto answer = std::make_shared<Answer>();
  answer_ = answer;
  stage_ = Stage::awaitLock;
  until_ = now() + config_.lockWait;
  config_.locker->lock([answer, onAnswer = config_.onAnswer](ScreenLocker::Result result) {
    {
      std::lock_guard lock(answer->mutex);
      answer->result = std::move(result);
    }
    // Called with the mutex released, so a callback that steps the guard can take it in
    // awaitLock().
    if (onAnswer) onAnswer();
  });
}

bool ShieldEndGuard::awaitLock() {
  std::optional<ScreenLocker::Result> result;
  {
    std::lock_guard lock(answer_->mutex);
    result = answer_->result;
  }
  if (result && !result->asked()) {
    sleepInstead("screen lock failed (" + result->failure + ")");
    return false;
  }
  if (result) lockedBy_ = result->by;
  // A lock shown by the lock state counts only once the locker has answered, which a non-empty
  // lockedBy_ stands for.
  if (!lockedBy_.empty() && config_.lockState->lockedSince(mark_, false)) {
    lockConfirmed(false);
    return false;
  }
  if (now() < until_) return true;
  const std::string within = " within " + std::to_string(config_.lockWait.count()) + " ms";
  if (lockedBy_.empty()) {
    sleepInstead("screen lock not answered" + within);
  } else if (config_.lockState->lockedSince(mark_, true)) {
    // What the watcher last reported may be older than the request's effect.
    lockConfirmed(true);
  } else {
    sleepInstead("screen lock asked of " + lockedBy_ + " but not confirmed" + within);
  }
  return false;
}

void ShieldEndGuard::lockConfirmed(bool fresh) {
  Log::info("screen locked (" + lockedBy_ + ")");
  safeBy_ = SafeBy::lock;
  confirmedFresh_ = fresh;
  stage_ = Stage::hold;
  until_ = now() + config_.holdAfterLock;
}

void ShieldEndGuard::sleepInstead(const std::string& why) {
  Log::warn(why + "; sleeping display instead");
  const std::optional<std::string> failure =
      config_.displays ? config_.displays->sleep()
                       : std::optional<std::string>("no display power control");
  if (failure) {
    failure_ = why + "; display sleep failed (" + *failure + ")";
    finish(Outcome::dark);
    return;
  }
  Log::info("displays asleep");
  // The sleep gets a hold of its own. afterHold() reads only a lock again, so a sleep is checked
  // in stillSafe(), once the panels are lit.
  safeBy_ = SafeBy::sleep;
  stage_ = Stage::hold;
  until_ = now() + config_.holdAfterLock;
}

void ShieldEndGuard::afterHold() {
  // The lock may have gone in the meantime, or the watcher's report been older than it was.
  const bool readAgain = safeBy_ == SafeBy::lock &&
                         !(confirmedFresh_ && config_.holdAfterLock == config_.holdAfterLock.zero());
  // The second read is skipped only for a lock confirmed by a fresh read with a zero hold. With a
  // 500 ms hold, or a lock taken from the watcher's report, it happens here, against the mark from
  // before the request.
  if (readAgain && !config_.lockState->lockedSince(mark_, true)) {
    sleepInstead("the screen was no longer locked when the shield was to come down");
    return;
  }
  stage_ = Stage::light;
}

void ShieldEndGuard::light() {
  if (!shield_) return finish(Outcome::safe);
  if (!lock_) {
    shield_->hide();
    return finish(Outcome::down);
  }
  // hide() asks stillSafe() with the ramps back; after a refusal the panels are black again, so
  // only the reason is left to record.
  if (shield_->hide([this] { return stillSafe(); })) return finish(Outcome::down);
  failure_ = std::string("the screen was ") + (safeBy_ == SafeBy::lock ? "no longer locked" : "awake") +
             " once the panels lit";
  finish(Outcome::dark);
}

// Right after the panels lit: whatever made the desktop safe must still hold.
bool ShieldEndGuard::stillSafe() {
  if (safeBy_ == SafeBy::lock) return config_.lockState->lockedSince(mark_, true);
  return config_.displays && config_.displays->sleeping();
}

void ShieldEndGuard::finish(Outcome outcome) {
  outcome_ = outcome;
  stage_ = Stage::done;
}

void endShieldForQuit(ScreenShield& shield, ShieldEndGuard& guard, bool lock,
                      const std::function<void()>& giveBackScreen) {
  if (!shield.active()) {
    if (giveBackScreen) giveBackScreen();
    // An inactive shield may still have a blackout or a hidden pointer to undo.
    shield.hide();
    return;
  }
  if (!shield.desktopConnected()) {
    Log::warn("quit: the desktop no longer answers; the shield is left as it is");
    shield.leaveDark();
    return;
  }
  if (lock) Log::info("quit while shielded: the screen is locked before the shield comes down");
  if (guard.run(shield, giveBackScreen, lock) == ShieldEndGuard::Outcome::dark) {
    Log::error(guard.failure() + "; the panels stay black");
    shield.leaveDark();
  }
}

}  // namespace tavrin
