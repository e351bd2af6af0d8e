#pragma once
// DisplayPower on X11: DPMS (xcb-dpms) when the server has it, and the screen saver (the core
// request to force it, MIT-SCREEN-SAVER to read its state back). Asleep = DPMS present and
// enabled with a level other than On. A sleep that had to enable DPMS (the user had it off)
// notes so on the root window (kDpmsEnabledProperty), so that the displays' next wake, by
// this process or another instance, or the next start, turns DPMS off again: otherwise the
// user's displays would blank on the server's timeouts from then on. Own connection; any
// thread, one call at a time.

#include <memory>

#include "platform/display_power.h"
#include "platform/linux/x_connection.h"

namespace tavrin {

class XDisplayPower final : public DisplayPower {
 public:
  // nullptr when no X server answers.
  static std::shared_ptr<XDisplayPower> open(const char* display = nullptr);

  static constexpr const char* kDpmsEnabledProperty = "_TAVRIN_DPMS_ENABLED";

  bool hasDpms() const { return hasDpms_; }
  bool isAsleep() override;
  // Also turns DPMS off again when a sleep of this host turned it on.
  void wake() override;
  std::optional<std::string> sleep() override;
  bool sleeping() override;
  // At start-up: DPMS that an earlier run turned on to sleep the displays goes off again, once
  // the displays are awake (asleep, they keep it until their wake).
  void restoreSettingLeft();

 private:
  XDisplayPower(std::shared_ptr<XConnection> conn, bool hasDpms)
      : conn_(std::move(conn)), hasDpms_(hasDpms) {}
  std::optional<std::string> dpmsOff();
  std::optional<std::string> blank();
  bool blanked();
  bool dpmsEnabledByHost();
  // DPMS off again and the note removed.
  void disableDpmsEnabledByHost();

  std::shared_ptr<XConnection> conn_;
  bool hasDpms_;
};

}  // namespace tavrin
