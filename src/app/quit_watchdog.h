#pragma once
// Bounds the host's quit in time. Once armed, a thread of its own ends the process when it is
// still there `limit` later, whatever the GUI thread is doing (a quit stuck in a call to a
// server that no longer answers). It is never disarmed: a quit ends with the process, and the
// thread with it. What the quit did not put back is put back at the next start.
//
// When that thread cannot be started, an interval timer (SIGALRM) ends the process instead,
// from whichever thread the signal reaches: the bound holds either way.
//
// Any thread; the first arm() counts, later ones change nothing.

#include <chrono>
#include <functional>

namespace tavrin::quit_watchdog {

constexpr auto kQuitLimit = std::chrono::seconds(5);
// The exit status of a quit the watchdog ended.
constexpr int kExitStatus = 1;

// Starts `body` on a thread of its own, detached; throws (std::system_error) when it cannot.
using StartThread = std::function<void(std::function<void()> body)>;
void startDetached(std::function<void()> body);

void arm(std::chrono::milliseconds limit = kQuitLimit, const StartThread& start = startDetached);

// When the armed watchdog ends the process: the time of the first arm() plus its limit (now plus
// kQuitLimit before any). The quit gives each of its waits what is left of it.
std::chrono::steady_clock::time_point deadline();

}  // namespace tavrin::quit_watchdog
