#pragma once
// The end of a screen shield that is up, as one sequence that every end keeps (the session's
// shield policy, the host's quit), and the lock or sleep that makes the desktop safe to show
// before black panels light (also at a start that finds panels an earlier run left black):
//  1. What still changes the screen goes while the panels are black (`giveBackScreen`: the
//     virtual monitor and the layout it changed). The X server moves the pointer off an output
//     that goes away, and a pointer move is input: it ends a screen saver forced on and sets
//     DPMS back On. So nothing that changes the screen may come after step 2; the session's
//     input must have stopped before the end begins (the caller's part).
//  2. The screen is locked: the lock is asked and counts only when the lock state shows it
//     came after the request (a screen saver already on proves nothing), within `lockWait`,
//     read afresh at the end of the wait. When the request fails or no lock shows, the
//     displays are put to sleep instead and read back.
//  3. After `holdAfterLock` a lock is read afresh: one gone meanwhile has the displays sleep.
//  4. The panels get their ramps back (ScreenShield::hide), and the lock or the sleep is read
//     again right after: a screen found unlocked or awake then has its panels made black again
//     and the shield stays up.
// When neither lock nor sleep can be had, the shield stays up with its panels black (the
// quit then leaves them black, their ramps stored for the next start). With `lock` false (the
// user's setting) only steps 1 and 4 run, without the check.
//
// The quit and the start run the sequence at once, blocking (run(), lockOrSleep()); the shield
// policy steps it (begin(), step()) from its timers, the locker's answer and lock reports.
//
// Threads: every call on the shield's queue (main), one end at a time; `onAnswer` runs on the
// locker's thread. A blocking run takes at most about lockWait, plus holdAfterLock, two fresh
// reads of the lock state and the display sleep.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/display_power.h"
#include "platform/screen_lock.h"

namespace tavrin {

class ScreenShield;

class ShieldEndGuard {
 public:
  // Well inside the quit's 5 s bound, with room for the fresh reads and the display sleep.
  static constexpr std::chrono::milliseconds kLockWait{2500};
  static constexpr std::chrono::milliseconds kPoll{50};

  struct Config {
    std::shared_ptr<ScreenLocker> locker;        // empty: no lock, the displays sleep
    std::shared_ptr<LockStateSource> lockState;  // empty: no lock can be confirmed
    std::shared_ptr<DisplayPower> displays;      // empty: the displays cannot sleep
    const Clock* clock = nullptr;                // nullptr: the system's clock
    // Waits between looks at the lock state in a blocking run; empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> pause;
    std::chrono::milliseconds lockWait = kLockWait;
    std::chrono::milliseconds holdAfterLock{0};
    // Told on the locker's thread when its answer came (a stepped end looks again); may be empty.
    std::function<void()> onAnswer;
  };

  enum class Outcome {
    pending,
    safe,  // locked or asleep (lockOrSleep, without a shield)
    down,  // the shield came down: the panels lit over a locked or sleeping screen (or, with
           // `lock` false, at once)
    dark,  // neither lock nor sleep held: the panels are black and the shield up
  };

  explicit ShieldEndGuard(Config config);
  ShieldEndGuard(const ShieldEndGuard&) = delete;
  ShieldEndGuard& operator=(const ShieldEndGuard&) = delete;

  // Blocking, without a shield: nullopt once the screen is locked or the displays asleep,
  // else what failed of both.
  std::optional<std::string> lockOrSleep();

  // Blocking: the whole end of `shield` (which must be active), step 1 to 4.
  Outcome run(ScreenShield& shield, std::function<void()> giveBackScreen, bool lock);

  // Stepped: begin() once, then step() until it returns nullopt. step() does what is due and
  // says by when to call it again at the latest (earlier is fine: after onAnswer or a change
  // of the lock state).
  void begin(ScreenShield* shield, std::function<void()> giveBackScreen, bool lock);
  std::optional<std::chrono::steady_clock::time_point> step();

  Outcome outcome() const { return outcome_; }
  // What failed, once the outcome is dark (or lockOrSleep found nothing safe).
  const std::string& failure() const { return failure_; }

 private:
  enum class Stage { idle, giveBack, askLock, awaitLock, hold, light, done };
  enum class SafeBy { nothing, lock, sleep };
  struct Answer;

  Outcome runBlocking();
  std::chrono::steady_clock::time_point now() const;
  void askLock();
  // The lock's wait: true while it goes on.
  bool awaitLock();
  void lockConfirmed(bool fresh);
  void sleepInstead(const std::string& why);
  // After the hold: a lock is read afresh before the panels light.
  void afterHold();
  void light();
  bool stillSafe();
  void finish(Outcome outcome);

  Config config_;
  std::shared_ptr<Answer> answer_;
  ScreenShield* shield_ = nullptr;
  std::function<void()> giveBackScreen_;
  bool lock_ = true;
  Stage stage_ = Stage::idle;
  SafeBy safeBy_ = SafeBy::nothing;
  bool confirmedFresh_ = false;  // the lock was confirmed by a fresh read
  uint64_t mark_ = 0;            // the lock state's mark before the request
  std::string lockedBy_;
  std::chrono::steady_clock::time_point until_{};  // end of the lock's wait, or of the hold
  Outcome outcome_ = Outcome::pending;
  std::string failure_;
};

// The host's quit, on the shield's queue: `giveBackScreen` gives back what changes the screen,
// then a shield that is up comes down once the guard made the desktop safe to show (when
// `lock`, the setting to lock at the shield's end, is on; otherwise at once). When the guard
// could not, or the desktop no longer answers (the X server is gone: nothing can be locked or
// given back), the panels stay black with their ramps stored, for the next start to give back
// once it has locked the screen or put the displays to sleep.
void endShieldForQuit(ScreenShield& shield, ShieldEndGuard& guard, bool lock,
                      const std::function<void()>& giveBackScreen = {});

}  // namespace tavrin
