#include "session/session_shield_desktop.h"

#include <algorithm>

#include "features/screen_shield.h"
#include "hostcore/log.h"
#include "platform/linux/dbus_screen_lock.h"
#include "platform/linux/x_display_power.h"
#include "platform/linux/x_screen_changes.h"
#include "platform/linux/x_shield_desktop.h"
#include "platform/settings_store.h"
#include "session/session_desktop.h"
#include "session/session_manager.h"
#include "session/session_shield_policy.h"
#include "session/session_unlock.h"

namespace tavrin {

namespace {

// The user's settings domain, which the application writes.
constexpr const char* kSettingsDomain = "com.tavrinremote.host";
// The shield's own state (the ramps kept while the panels are black) lives in a domain of its
// own, so that writing it never races the application's writes of the user's settings.
constexpr const char* kShieldStateDomain = "com.tavrinremote.host.shield";

// Read afresh each time: the application may have changed it since.
bool lockWhenShieldEnds() { return ShieldPolicy::lockWhenShieldEnds(SettingsStore(kSettingsDomain)); }

std::shared_ptr<ScreenShield> makeScreenShield(TaskRunner& main, TimerSource& mainTimers,
                                               std::shared_ptr<SessionVirtualMonitor> monitor,
                                               const ShieldEndGuard::Config& guard) {
  auto desktop = XShieldDesktop::open();
  if (!desktop) {
    Log::warn("shield: no X server; the screen shield is off");
    return nullptr;
  }
  ScreenShield::Config config;
  config.desktop = desktop;
  config.screenChanges = std::make_shared<XScreenChanges>();
  config.main = &main;
  config.timers = &mainTimers;
  config.state = std::make_shared<SettingsStore>(kShieldStateDomain);
  // Nobody sits in front of the virtual monitor: its "panel" is only the device's picture.
  config.excludedDisplays = [monitor] {
    const auto id = monitor ? monitor->displayID() : std::nullopt;
    return id ? std::vector<uint32_t>{*id} : std::vector<uint32_t>{};
  };
  auto shield = ScreenShield::create(std::move(config));
  // What the earlier run's device did shows once the panels light: the screen locks first.
  shield->restoreLeftBlackout([guard] { return !ShieldEndGuard(guard).lockOrSleep(); });
  return shield;
}

// What the quit's shield end needs after the lock's wait: a fresh read of the lock state, the
// display sleep, the ramps and the read after them (each fresh read takes at most about 0.8 s).
constexpr std::chrono::milliseconds kQuitAfterLock{1800};

// The quit's wait for the lock: what is `left` of its time once the rest of the end has its own.
std::chrono::milliseconds quitLockWait(std::chrono::steady_clock::duration left) {
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left - kQuitAfterLock);
  return std::clamp(wait, std::chrono::milliseconds(0), ShieldEndGuard::kLockWait);
}

// What changes the screen and must go before the lock or the sleep: the virtual monitor and
// the layout it changed (main thread).
std::function<void()> giveBackScreen(const DesktopSeams& seams) {
  return [monitor = seams.features.virtualMonitor] {
    if (monitor) monitor->destroyNow();
  };
}

RemoteUnlock::Config unlockConfig(const SessionFeatures& features, TaskRunner& main) {
  RemoteUnlock::Config config;
  config.lockState = features.lockState;
  if (auto input = std::dynamic_pointer_cast<InjectorSessionInput>(features.input)) {
    config.type = [input](std::string&& password, const std::function<bool()>& stillSafe) {
      return input->injector().typeIntoLockScreen(std::move(password), stillSafe);
    };
  }
  config.lockScreenHoldsKeyboard = [] { return xKeyboardGrabbedByOtherClient(); };
  config.shield = features.shield;
  config.main = &main;
  return config;
}

}  // namespace

void installScreenShield(DesktopSeams& seams, TaskRunner& main, TimerSource& mainTimers) {
  auto shield = std::make_shared<ShieldSeams>();
  shield->lockSource = std::make_shared<DBusLockState>();
  seams.features.lockState =
      std::make_shared<WatchedLockState>(seams.features.lockState, shield->lockSource);
  shield->guard.locker = std::make_shared<DBusScreenLocker>();
  shield->guard.lockState = shield->lockSource;
  // A connection of its own: display wake uses another one on the input queue.
  auto displays = XDisplayPower::open();
  if (displays) displays->restoreSettingLeft();
  shield->guard.displays = displays;
  shield->screen =
      makeScreenShield(main, mainTimers, seams.features.virtualMonitor, shield->guard);

  ShieldPolicy::Config policy;
  policy.shield = shield->screen;
  policy.locker = shield->guard.locker;
  policy.lockState = shield->lockSource;
  policy.displays = shield->guard.displays;
  policy.main = &main;
  policy.giveBackScreen = giveBackScreen(seams);
  policy.lockWhenShieldEnds = lockWhenShieldEnds;
  shield->policy = std::make_shared<ShieldPolicy>(std::move(policy));
  seams.features.shield = shield->policy;

  shield->unlock = std::make_shared<RemoteUnlock>(unlockConfig(seams.features, main));
  seams.features.unlock = shield->unlock;
  seams.shield = std::move(shield);
}

void connectScreenShield(DesktopSeams& seams, const std::shared_ptr<SessionManager>& manager) {
  if (!seams.shield) return;
  seams.shield->policy->attach(manager);
  seams.shield->unlock->attach(manager);
  std::weak_ptr<SessionManager> weak = manager;
  seams.shield->lockWatch = seams.shield->lockSource->watch([weak](bool locked) {
    Log::info(std::string("screen lock state: ") + (locked ? "locked" : "unlocked"));
    if (auto m = weak.lock()) m->lockStateChanged(locked);
  });
}

void endScreenShieldForQuit(DesktopSeams& seams, std::chrono::steady_clock::time_point deadline) {
  const auto giveBack = giveBackScreen(seams);
  if (!seams.shield || !seams.shield->screen) {
    giveBack();
    return;
  }
  ShieldEndGuard::Config config = seams.shield->guard;
  config.lockWait = quitLockWait(deadline - std::chrono::steady_clock::now());
  ShieldEndGuard guard(std::move(config));
  endShieldForQuit(*seams.shield->screen, guard, lockWhenShieldEnds(), giveBack);
}

}  // namespace tavrin
