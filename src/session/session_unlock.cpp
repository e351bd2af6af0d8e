/*
 * Carries a password from the session queue to the input queue for typing, then back to the
 * session queue for judging. attemptUnlock asks the limiter for permission and posts an Attempt,
 * typingStep types it while stillCurrent keeps agreeing, and check clears the pending mark and
 * sends any notice. The generation counter and the limiter belong to the session queue, so the
 * input queue reads the generation only through a synchronous call there. A posted Attempt has to
 * reach check even when nothing was typed, or later requests would be answered as busy.
 */
#include "session/session_unlock.h"

#include <future>
#include <string_view>

#include "hostcore/log.h"
#include "platform/text_format.h"
#include "session/session_manager.h"

namespace tavrin {

namespace {

constexpr std::string_view kBlocked =
    "解除の試みが多すぎます。10 分ほど待つか、Mac の前で解除してください";
constexpr std::string_view kBusy = "前の解除の結果を待ってから、もう一度試してください";
constexpr std::string_view kStillLockedFormat =
    "ロックが解除されませんでした。パスワードを確かめて、もう一度入れてください（あと %d "
    "回失敗すると、10 分受け付けなくなります）";
constexpr std::string_view kNoAttemptsLeft =
    "ロックが解除されませんでした。失敗が 5 回続いたので、10 分は受け付けません。Mac "
    "の前で解除するか、10 分ほど待ってください";
constexpr std::string_view kNotWoken =
    "Mac の画面を起こせなかったため、パスワードを打ち込めませんでした。もう一度試してください";

const char* text(bool value) { return value ? "true" : "false"; }

}  // namespace

void RemoteUnlock::attemptUnlock(std::string&& password) {
  // Copies of the Attempt share this one buffer, so wiping it in typingStep empties it for all of
  // them.
  auto secret = std::make_shared<SharedSecret>(std::move(password));
  auto manager = manager_.lock();
  if (!manager) return;
  // With the screen already open, the device gets the current lock state and the limiter is not
  // asked, so no attempt is used up.
  if (!config_.lockState->isLocked()) {
    manager->sendLockState(false);
    return;
  }
  if (!manager->hasSession()) return;
  const std::string deviceID = manager->status().deviceID.value_or("");
  switch (limiter_.begin(deviceID, manager->clock().now())) {
    case UnlockLimiter::Decision::blocked:
      Log::info("unlock blocked");
      manager->sendNotice(KVLNotice::ERROR, std::string(kBlocked));
      return;
    case UnlockLimiter::Decision::busy:
      manager->sendNotice(KVLNotice::ERROR, std::string(kBusy));
      return;
    case UnlockLimiter::Decision::allowed:
      break;
  }
  // The generation and the channel are noted now and compared later. The channel is held weakly,
  // so a waiting attempt does not keep a finished connection alive.
  Attempt attempt{std::move(secret), deviceID, generation_, manager->control()};
  std::weak_ptr<RemoteUnlock> weak = weak_from_this();
  manager->inputQueue().post([weak, attempt = std::move(attempt)]() mutable {
    if (auto self = weak.lock()) self->typingStep(std::move(attempt));
  });
}

// Raising the generation makes an attempt that is queued, typing or waiting stale: typing stops at
// the next stillSafe call, and check drops the attempt without counting a failure.
void RemoteUnlock::screenUnlocked() {
  limiter_.clearFailures();
  ++generation_;
}

// Input queue.
void RemoteUnlock::typingStep(Attempt attempt) {
  auto manager = manager_.lock();
  if (!manager) return;
  // A stale attempt skips the typing but still travels on to check, which clears the pending mark.
  attempt.valid = stillCurrent(attempt);
  if (attempt.valid) {
    if (config_.lockState->isLocked() && config_.type) {
      auto lockState = config_.lockState;
      auto holdsKeyboard = config_.lockScreenHoldsKeyboard;
      // The session that asked must still be there: a host that quits, or a session that
      // ended, stops the typing before it reaches Return.
      auto stillSafe = [this, lockState, holdsKeyboard, &attempt, manager] {
        if (manager->stopping() || !stillCurrent(attempt)) {
          Log::warn("unlock: the session ended; typing stopped");
          return false;
        }
        if (!lockState->isLocked()) return false;
        if (holdsKeyboard && !holdsKeyboard()) {
          Log::warn("unlock: no lock screen holds the keyboard");
          return false;
        }
        return true;
      };
      // The shared buffer is wiped before typing starts, leaving this local copy, and whatever the
      // typing function leaves in it is wiped afterwards.
      std::string password(attempt.password->text);
      wipeSecret(attempt.password->text);
      attempt.typed = config_.type(std::move(password), stillSafe);
      wipeSecret(password);
    }
    // Runs even when typing stopped early, because the display may have been woken by then.
    auto shield = config_.shield;
    if (config_.main && shield) config_.main->post([shield] { shield->refreshBlackout(); });
  }
  // Dropped before the lambdas below copy the attempt, so the wait does not hold on to the secret.
  // An untyped attempt has nothing to wait for and is checked with zero delay.
  attempt.password.reset();
  const auto delay = attempt.typed ? std::chrono::steady_clock::duration(kJudgeDelay)
                                   : std::chrono::steady_clock::duration::zero();
  std::weak_ptr<RemoteUnlock> weak = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager;
  manager->queue().post([weak, weakManager, attempt, delay] {
    auto self = weak.lock();
    auto m = weakManager.lock();
    if (!self || !m) return;
    if (delay == delay.zero()) {
      self->check(attempt);
      return;
    }
    m->timers().after(delay, [weak, attempt] {
      if (auto again = weak.lock()) again->check(attempt);
    });
  });
}

// Input queue: the one synchronous question to the session queue.
bool RemoteUnlock::stillCurrent(const Attempt& attempt) {
  auto manager = manager_.lock();
  if (!manager) return false;
  try {
    // Blocks the input queue until the session queue answers. Both conditions are read in one task
    // there, so an unlock cannot slip in between them.
    return manager->queue().sync([&] { return isControl(attempt) && generation_ == attempt.generation; });
  } catch (const std::future_error&) {
    return false;  // the session queue has shut down
  }
}

// Compares the channel object, not the device ID: the same device on a new connection is no longer
// the one that asked.
bool RemoteUnlock::isControl(const Attempt& attempt) const {
  auto manager = manager_.lock();
  auto channel = attempt.channel.lock();
  return manager && channel && manager->control() == channel;
}

// Session queue.
void RemoteUnlock::check(const Attempt& attempt) {
  auto manager = manager_.lock();
  if (!manager) return;
  // Cleared before the generation test, so an attempt made stale by an unlock still lets the next
  // one begin.
  limiter_.pending = false;
  if (generation_ != attempt.generation) return;
  if (attempt.typed) {
    const bool locked = config_.lockState->isLocked();
    Log::info(std::string("unlock: after 3 s locked=") + text(locked) +
              " displayAsleep=" + text(config_.lockState->isDisplayAsleep()));
    if (!locked) {
      limiter_.clearFailures();
      return;
    }
    // Recorded before looking at the channel, so a device that disconnects during the wait still
    // has the failure counted; it just gets no notice.
    const int left = limiter_.recordFailure(attempt.deviceID, manager->clock().now());
    if (!isControl(attempt)) return;
    if (left > 0) {
      manager->sendNotice(KVLNotice::ERROR,
                          fillFormat(kStillLockedFormat, {std::to_string(left)}));
    } else {
      manager->sendNotice(KVLNotice::ERROR, std::string(kNoAttemptsLeft));
    }
    return;
  }
  // A stale attempt ends silently. One that was current but not fully typed gets a notice and
  // costs no failure, since the password was never judged.
  if (!attempt.valid) return;
  if (isControl(attempt) && config_.lockState->isLocked()) {
    Log::warn("unlock: display did not wake; password not typed");
    manager->sendNotice(KVLNotice::ERROR, std::string(kNotWoken));
  }
}

}  // namespace tavrin
