#pragma once
// Waiting for a state that is polled, not signalled, in the stream tests.

#include <chrono>
#include <thread>

namespace tavrin::test {

// Polls `done` every 100 ms until it holds; false when it still does not after `limit` of
// waiting. The limit only ends a failing test, so it is generous.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kPoll{100};
  for (std::chrono::milliseconds waited{0};; waited += kPoll) {
    if (done()) return true;
    if (waited >= limit) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace tavrin::test
