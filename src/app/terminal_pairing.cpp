/*
 * Prints a pairing link and its QR code, then follows the link once a second until a device pairs.
 * start() mints at once and starts the timer; tick() first looks for a paired device, then
 * replaces a link whose time is up. active_ says whether pairing still goes on, and minted_
 * whether there is a live link to invalidate. checkPaired() ends the cycle and also runs on each
 * model change, so the news need not wait for a tick.
 */
#include "app/terminal_pairing.h"

#include <algorithm>

#include "app/app_texts.h"
#include "app/pairing_link.h"
#include "transport/pairing_manager.h"

namespace tavrin {
namespace {

namespace t = app_texts;

constexpr const char* kDarkOnWhite = "\x1b[30;107m";
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kNoLink = "tavrin-host: no pairing link can be made now; trying again every second.";
constexpr const char* kReachAt = "tavrin-host: devices reach this host on TCP port %d at: %@";

}  // namespace

bool TerminalPairing::requested(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kOption) != arguments.end();
}

TerminalPairing::TerminalPairing(HostModel& model, std::ostream& out) : model_(model), out_(out) {
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &TerminalPairing::tick);
  connect(&model_, &HostModel::changed, this, &TerminalPairing::checkPaired);
}

TerminalPairing::~TerminalPairing() {
  // Once a device has paired both flags are false, and nothing is taken back.
  if (active_ && minted_) model_.invalidatePairing();
}

void TerminalPairing::start() {
  active_ = true;
  mint();
  tick_.start();
}

std::string TerminalPairing::qrText(std::string_view text) {
  const auto qr = PairingManager::qrImage(text, 1);
  if (!qr) return {};
  // The image has the quiet zone already; an odd last row gets a light one below it.
  auto dark = [&](int x, int y) {
    if (y >= qr->height) return false;
    return qr->pixels[size_t(y) * size_t(qr->width) + size_t(x)] < 128;
  };
  std::string out;
  // Each pass turns rows y and y + 1 into one line: a height of 29 gives 15 lines, and the last
  // one asks for row 29, which dark() reports as light.
  for (int y = 0; y < qr->height; y += 2) {
    out += kDarkOnWhite;
    for (int x = 0; x < qr->width; ++x) {
      const bool upper = dark(x, y), lower = dark(x, y + 1);
      out += upper && lower ? "█" : upper ? "▀" : lower ? "▄" : " ";
    }
    out += kReset;
    out += '\n';
  }
  return out;
}

void TerminalPairing::mint() {
  auto minted = model_.beginPairing();
  minted_ = !minted.link.empty();
  if (!minted_) {
    const std::string failure = minted.unreachable.empty()
                                    ? std::string(kNoLink)
                                    : std::string(t::kUnreachable) + '\n' + minted.unreachable;
    if (failure != lastFailure_) out_ << failure << std::endl;
    lastFailure_ = failure;
    // Already due, so the next tick tries again.
    expires_ = model_.clock().wallNow();
    return;
  }
  lastFailure_.clear();
  expires_ = minted.expires;
  std::string addresses;
  for (const auto& address : minted.addresses)
    addresses += (addresses.empty() ? "" : ", ") + address;
  out_ << t::fill(kReachAt, {std::to_string(model_.port()), addresses}) << '\n'
       << '\n' << t::kInstructionsPhone << '\n' << qrText(minted.link) << minted.link << '\n'
       << pairing_link::countdownText(pairing_link::remainingSeconds(model_.clock().wallNow(), expires_))
       << '\n'
       << std::endl;
}

void TerminalPairing::tick() {
  if (!active_) return;
  // Before the expiry test: a device that paired just before the link ran out is reported as
  // paired, not as expired. The call may clear active_, hence the second look at it.
  checkPaired();
  if (!active_ || model_.clock().wallNow() < expires_) return;
  if (minted_) {
    model_.invalidatePairing();
    out_ << t::kExpired << std::endl;
  }
  mint();
}

void TerminalPairing::checkPaired() {
  if (!active_ || !minted_ || model_.pairedName().empty()) return;
  active_ = false;
  minted_ = false;
  tick_.stop();
  out_ << t::fill(t::kPaired, {model_.pairedName()}) << std::endl;
}

}  // namespace tavrin
