#include "platform/platform_log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace tavrin::PlatformLog {
namespace {

// Constant-initialised: a line logged before any writer is set still finds a valid value.
std::atomic<Writer> installed{nullptr};

void write(Level level, std::string_view message) {
  if (const Writer writer = installed.load(std::memory_order_acquire)) {
    writer(level, message);
    return;
  }
  std::string line = level == Level::warn ? "[WARN] " : "[INFO] ";
  line.append(message).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void setWriter(Writer writer) { installed.store(writer, std::memory_order_release); }

void info(std::string_view message) { write(Level::info, message); }
void warn(std::string_view message) { write(Level::warn, message); }

}  // namespace tavrin::PlatformLog
