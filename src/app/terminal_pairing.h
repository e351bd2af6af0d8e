#pragma once
// Pairing from the terminal, for a host whose screen nobody sees: scripts/run.sh on a machine
// without a desktop runs the host on a private X server and passes "--pair-in-terminal", so
// the add-device window would show its QR code where no one can scan it. This prints the
// pairing link and its QR code (UTF-8 half blocks, dark on a light background) to the given
// stream instead, minted like the window's (the same lifetime, one use), a new one when the
// link expires, until a device has paired; then it says so and stops. Each link comes with the
// addresses and port it offers. While no device could reach this computer at any of its
// addresses it prints that and why instead (again when the reason changes), and looks again
// every second. The link carries the one-time token: it goes to the user's own terminal only,
// never to the log.
//
// GUI thread only. Destroying it before a device paired forgets the token.

#include <QObject>
#include <QTimer>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_model.h"

namespace tavrin {

class TerminalPairing final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::string_view kOption = "--pair-in-terminal";
  static bool requested(const std::vector<std::string>& arguments);

  TerminalPairing(HostModel& model, std::ostream& out);
  ~TerminalPairing() override;

  // Prints the first link and starts the countdown.
  void start();
  // False once a device has paired.
  bool active() const { return active_; }

  // The QR code of `text` for a terminal, every line two module rows: "█" both dark, "▀" the
  // upper one, "▄" the lower one, a space neither, on a white background (ANSI colours) with
  // the standard quiet zone. Empty when the text cannot be encoded.
  static std::string qrText(std::string_view text);

 private:
  void mint();
  void tick();
  void checkPaired();

  HostModel& model_;
  std::ostream& out_;
  QTimer tick_;
  HostModel::WallTime expires_{};
  bool active_ = false;
  bool minted_ = false;      // the current link works until it expires or a device pairs
  std::string lastFailure_;  // what the last attempt without a link printed (said once)
};

}  // namespace tavrin
