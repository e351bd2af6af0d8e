#include "app/quit_watchdog.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace tavrin::quit_watchdog {

namespace {

// The line both ways of ending write, made before it is needed: the timer's handler may only
// write it. The log's own queue may be what is stuck: it goes straight to standard error.
char endLine[128];
size_t endLineSize = 0;

void writeEndLine() {
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, endLine, endLineSize);
}

void endOnTimer(int) {
  writeEndLine();
  _exit(kExitStatus);
}

// SIGALRM after `limit`, whose handler ends the process.
bool armTimer(std::chrono::milliseconds limit) {
  struct sigaction action {};
  action.sa_handler = endOnTimer;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGALRM, &action, nullptr) != 0) return false;
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  itimerval timer{};
  const auto ms = std::max<long long>(limit.count(), 1);
  timer.it_value.tv_sec = time_t(ms / 1000);
  timer.it_value.tv_usec = suseconds_t(ms % 1000 * 1000);
  return setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

// Steady clock ticks of the end, 0 until armed.
std::atomic<std::chrono::steady_clock::rep> endsAt{0};

}  // namespace

void startDetached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

std::chrono::steady_clock::time_point deadline() {
  const auto ticks = endsAt.load();
  if (ticks == 0) return std::chrono::steady_clock::now() + kQuitLimit;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void arm(std::chrono::milliseconds limit, const StartThread& start) {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  endsAt = (std::chrono::steady_clock::now() + limit).time_since_epoch().count();
  const std::string line = "tavrin-host: the quit did not finish within " +
                           std::to_string(limit.count()) + " ms; ending now\n";
  endLineSize = std::min(line.size(), sizeof endLine);
  std::memcpy(endLine, line.data(), endLineSize);
  try {
    start([limit] {
      std::this_thread::sleep_for(limit);
      writeEndLine();
      _exit(kExitStatus);
    });
    return;
  } catch (const std::exception&) {
  }
  const char* note = armTimer(limit)
                         ? "tavrin-host: no watchdog thread; a timer bounds the quit instead\n"
                         : "tavrin-host: no watchdog thread and no timer; the quit is unbounded\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, note, std::strlen(note));
}

}  // namespace tavrin::quit_watchdog
