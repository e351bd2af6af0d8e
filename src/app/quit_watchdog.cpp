#include "app/quit_watchdog.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace tavrin::quit_watchdog {

void arm(std::chrono::milliseconds limit) {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    // The log's own queue may be what is stuck: the line goes straight to standard error.
    const std::string line = "tavrin-host: the quit did not finish within " +
                             std::to_string(limit.count()) + " ms; ending now\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    _exit(kExitStatus);
  }).detach();
}

}  // namespace tavrin::quit_watchdog
