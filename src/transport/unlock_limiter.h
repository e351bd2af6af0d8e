#pragma once
// Limits remote unlock attempts: per device id, 5 failed attempts block the device for 600 s
// (counted from the fifth failure); only one attempt may run at a time (`pending`).
// Counting records below 5 never expire by time; the session manager empties them all with
// clearFailures() after a successful unlock or when the screen is reported unlocked.
//
// A plain value held by the session manager and used only on the session queue (no lock).
// Callers pass the current time of the steady clock (Clock::now()), so tests drive it freely.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace tavrin {

class UnlockLimiter {
 public:
  enum class Decision { allowed, blocked, busy };
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kBlockTime{600};

  // allowed (and sets pending), blocked (pending unchanged) or busy. A block whose time has
  // come removes the device's whole record first, so its count starts again from 0.
  Decision begin(const std::string& deviceID, TimePoint now);
  // Counts one failure; returns the attempts left (4, 3, 2, 1, then 0 once blocked).
  int recordFailure(const std::string& deviceID, TimePoint now);
  void clearFailures() { failures_.clear(); }

  // Set by begin() when it allows an attempt; cleared by the caller once the attempt is judged.
  bool pending = false;

 private:
  struct Failures {
    int count = 0;
    std::optional<TimePoint> blockedUntil;
  };
  std::map<std::string, Failures> failures_;
};

}  // namespace tavrin
