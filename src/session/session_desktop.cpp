/*
 * Assembles the session's desktop features and later ties them to the manager. makeDesktopSeams
 * first sets up what is installed with or without a usable X server (stream, virtual monitor,
 * files, clipboard, audio), then adds input, wake and screen reporting if the X backends open.
 * connectDesktopSeams must follow once the manager exists, since the streamer, file transfers,
 * shield, audio and screen reporter all need it to reach the session.
 */
#include "session/session_desktop.h"

#include "hostcore/log.h"
#include "hostcore/mac_keys.h"
#include "platform/linux/dbus_user_activity.h"
#include "platform/linux/x_desktop_queries.h"
#include "platform/linux/x_display_power.h"
#include "platform/linux/x_displays.h"
#include "platform/linux/x_input_backend.h"
#include "platform/linux/x_keyboard_map.h"
#include "platform/linux/x_screen_changes.h"
#include "session/rtc_stream_adapter.h"
#include "session/session_files.h"
#include "session/session_clipboard.h"
#include "session/session_manager.h"
#include "session/session_patch.h"
#include "session/session_transport.h"
#include "session/session_virtual_monitor.h"

namespace tavrin {

// Without a rectangle the confinement is lifted; otherwise the new one replaces the old. This
// writes the injector's field directly, so it belongs on the input queue like the other calls.
void InjectorSessionInput::setConfine(std::optional<SessionRect> rect) {
  if (!rect) {
    injector_->confine.reset();
    return;
  }
  injector_->confine = InputInjector::Rect{rect->x, rect->y, rect->width, rect->height};
}

DesktopSeams makeDesktopSeams(TaskRunner& main, TimerSource& mainTimers,
                              std::shared_ptr<Pasteboard> pasteboard) {
  DesktopSeams seams;
  seams.features.sleepInhibitor = std::make_shared<ScreenSaverSleepInhibitor>();
  SessionStreamer::Config streaming;
  streaming.makeStream = RtcStreamAdapter::factory();
  streaming.desktop = XDesktopQueries::open();
  streaming.main = &main;
  streaming.mainTimers = &mainTimers;
  seams.streamer = std::make_shared<SessionStreamer>(streaming);
  seams.features.streaming = seams.streamer;
  // Wraps the current desktop seam; makeDesktopAudio below wraps this result again, so patch calls
  // pass through the mute wrapper to get here.
  seams.features.desktop = withMeasurementPatch(seams.features.desktop);
  seams.features.virtualMonitor = makeDesktopVirtualMonitor(mainTimers);
  addFileTransfers(seams, main);
  // Passes a copy of the pointer, because the injector's environment takes the original further
  // down.
  seams.features.clipboard = makeDesktopClipboard(mainTimers, pasteboard);
  seams.audio = makeDesktopAudio(seams.features, main);

  auto backend = XInputBackend::open(nullptr, MacKeys::mappedEvdevCodes());
  auto power = XDisplayPower::open();
  // Either backend missing turns off both input and screen reporting. seams.screens then stays
  // null, which connectDesktopSeams checks, and the shield is still installed on this path.
  if (!backend || !power) {
    Log::warn("desktop: no X server with XTEST; input, key map and display list are off");
    installScreenShield(seams, main, mainTimers);
    return seams;
  }
  auto wake = std::make_shared<DisplayWake>(power, std::make_shared<DBusUserActivity>());
  // One keyboard map per thread that reads it: the injector's on the input queue, the
  // reporter's on the main runner.
  auto keyboard = std::shared_ptr<KeyboardMap>(XKeyboardMap::open());
  auto injectorKeyboard = std::shared_ptr<KeyboardMap>(XKeyboardMap::open());

  InputInjector::Environment environment;
  // A raw pointer that keeps nothing alive; the WakeLockState created below holds the owning
  // reference.
  environment.wake = wake.get();
  environment.pasteboard = std::move(pasteboard);
  // If the map could not be opened, currentLayout stays unset, so the lambda never dereferences a
  // null map.
  if (injectorKeyboard) {
    environment.currentLayout = [injectorKeyboard] { return KeyLayout::current(*injectorKeyboard); };
  }
  auto injector = std::make_unique<InputInjector>(backend, environment);
  seams.features.input = std::make_shared<InjectorSessionInput>(std::move(injector));
  // The wake object must live as long as the injector that points at it.
  seams.features.lockState = std::make_shared<WakeLockState>(wake);

  auto displayConnection = XConnection::open();
  SessionScreenReporter::Config config;
  config.keyboard = keyboard;
  // The lambda shares ownership of the connection, keeping it open as long as the reporter can ask
  // for displays. A failed connection gives an empty list.
  config.displays = [displayConnection] {
    return displayConnection ? listXDisplays(*displayConnection) : std::vector<DisplayInfo>{};
  };
  config.screenChanges = std::make_shared<XScreenChanges>();
  config.main = &main;
  config.mainTimers = &mainTimers;
  // Captures the monitor object itself, so replacing features.virtualMonitor later would not
  // change which display is reported.
  config.virtualDisplay = [monitor = seams.features.virtualMonitor] { return monitor->displayID(); };
  seams.screens = std::make_shared<SessionScreenReporter>(config);
  seams.features.screens = seams.screens;
  installScreenShield(seams, main, mainTimers);
  return seams;
}

void connectDesktopSeams(DesktopSeams& seams, const std::shared_ptr<SessionManager>& manager) {
  if (seams.streamer) seams.streamer->attach(manager);
  bindFileTransfers(seams, manager);
  connectScreenShield(seams, manager);
  if (seams.audio) connectDesktopAudio(*seams.audio, manager);
  // Nothing is left to connect when no reporter was built. The earlier steps do not depend on it
  // and have already run.
  if (!seams.screens) return;
  // The manager's features can own the reporter, so its sender holds the manager weakly to avoid a
  // cycle; envelopes sent after the manager is gone are dropped.
  std::weak_ptr<SessionManager> weak = manager;
  seams.screens->setSender([weak](KVLEnvelope envelope) {
    if (auto m = weak.lock()) m->sendControl(std::move(envelope));
  });
}

}  // namespace tavrin
