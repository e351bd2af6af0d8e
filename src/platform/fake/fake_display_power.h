#pragma once
// Display power and user activity doubles. FakeDisplayPower reports `asleep` and counts wake
// requests; a test makes the display wake by setting `wakesAfterChecks` (asleep turns false
// after that many isAsleep() calls following a wake request); sleep() puts it asleep (which
// sleeping() tells) and counts, or fails with `sleepFailure` when set. FakeUserActivity
// records the reasons it was given and fails when `failure` is set.

#include <optional>
#include <string>
#include <vector>

#include "platform/display_power.h"

namespace tavrin {

class FakeDisplayPower final : public DisplayPower {
 public:
  bool asleep = false;
  std::optional<int> wakesAfterChecks;
  int wakeRequests = 0;
  int checks = 0;
  int sleeps = 0;
  std::optional<std::string> sleepFailure;

  bool isAsleep() override {
    ++checks;
    if (asleep && wakeRequests > 0 && wakesAfterChecks && checksSinceWake_++ >= *wakesAfterChecks)
      asleep = false;
    return asleep;
  }
  void wake() override {
    ++wakeRequests;
    checksSinceWake_ = 0;
  }
  std::optional<std::string> sleep() override {
    ++sleeps;
    if (sleepFailure) return sleepFailure;
    asleep = true;
    return std::nullopt;
  }
  bool sleeping() override { return asleep; }

 private:
  int checksSinceWake_ = 0;
};

class FakeUserActivity final : public UserActivity {
 public:
  std::vector<std::string> reasons;
  std::optional<std::string> failure;

  std::optional<std::string> declare(std::string_view reason) override {
    reasons.emplace_back(reason);
    return failure;
  }
};

}  // namespace tavrin
