#pragma once
// The key map and display list a session keeps current on the device: the current keyboard
// layout's labels (sent at session begin and again whenever the layout changes and differs
// from what was sent), and the displays a device may choose (sent at session begin and one
// second after the last of a burst of screen-configuration changes).
//
// Lives on the main runner: the manager calls it there, the layout and screen watches post
// there, and the debounce timer must fire there. Messages leave through the sender the owner
// sets (the session manager's sendControl).

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "hostcore/key_layout.h"
#include "platform/clock.h"
#include "platform/displays.h"
#include "platform/keyboard_map.h"
#include "platform/screen_changes.h"
#include "platform/serial_queue.h"
#include "session/session_features.h"

namespace tavrin {

class SessionScreenReporter final : public SessionScreens,
                                    public std::enable_shared_from_this<SessionScreenReporter> {
 public:
  struct Config {
    std::shared_ptr<KeyboardMap> keyboard;          // none: no key map is ever sent
    std::function<std::vector<DisplayInfo>()> displays;  // the shared display list, read on main
    std::shared_ptr<ScreenChanges> screenChanges;   // none: no observation
    TaskRunner* main = nullptr;
    TimerSource* mainTimers = nullptr;              // fires on the main runner
    // The session's virtual display, left out of the physical list; read on main.
    std::function<std::optional<uint32_t>()> virtualDisplay;
  };
  static constexpr auto kScreenChangeDebounce = std::chrono::seconds(1);

  explicit SessionScreenReporter(Config config) : config_(std::move(config)) {}
  void setSender(std::function<void(KVLEnvelope)> send) { send_ = std::move(send); }

  void sendKeyMap(bool force) override;
  void sendDisplayList(int deviceKind) override;
  void observeScreens(bool on) override;

  // The label of the virtual entries for a device kind.
  static std::string deviceLabel(int deviceKind);
  static KVLEnvelope keyMapEnvelope(const KeyLayoutInfo& info);

 private:
  Config config_;
  std::function<void(KVLEnvelope)> send_;
  std::optional<KeyLayoutInfo> lastKeyLayout_;
  std::unique_ptr<KeyboardMap::Watch> keyLayoutObserver_;
  std::unique_ptr<ScreenChanges::Watch> screenObserver_;
  std::shared_ptr<Cancelable> screenChangeWork_;
  int lastDeviceKind_ = 0;
};

}  // namespace tavrin
