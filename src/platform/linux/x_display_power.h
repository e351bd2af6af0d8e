#pragma once
// DisplayPower on X11: DPMS (xcb-dpms) when the server has it, and the screen saver (the core
// request to force it, MIT-SCREEN-SAVER to read its state back). Asleep = DPMS present and enabled with a level other than On. Own connection; any
// thread, one call at a time.

#include <memory>

#include "platform/display_power.h"
#include "platform/linux/x_connection.h"

namespace tavrin {

class XDisplayPower final : public DisplayPower {
 public:
  // nullptr when no X server answers.
  static std::shared_ptr<XDisplayPower> open(const char* display = nullptr);

  bool hasDpms() const { return hasDpms_; }
  bool isAsleep() override;
  void wake() override;
  std::optional<std::string> sleep() override;

 private:
  XDisplayPower(std::shared_ptr<XConnection> conn, bool hasDpms)
      : conn_(std::move(conn)), hasDpms_(hasDpms) {}
  std::optional<std::string> dpmsOff();
  std::optional<std::string> blank();

  std::shared_ptr<XConnection> conn_;
  bool hasDpms_;
};

}  // namespace tavrin
