/*
 * Formats log lines and writes them to standard error and, once open() has succeeded, to a log
 * file. The calling thread builds the line and posts it to one serial queue, which does the
 * writing, so callers do not wait for the disk and lines do not interleave. open() and flush() go
 * through the same queue and so take their place among the lines already posted.
 */
#include "hostcore/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/folders.h"
#include "platform/platform_log.h"
#include "platform/serial_queue.h"

namespace tavrin::Log {
namespace {

struct State {
  SerialQueue queue{"korvel.log"};
  int fd = -1;  // read and written only on the queue
  // Guards `current` alone, so currentFile() can answer without waiting for queued writes.
  std::mutex currentMutex;
  std::optional<std::filesystem::path> current;
};

State& state() {
  // Never destroyed: lines logged during static destruction still have a queue to go to.
  static State* s = new State();
  return *s;
}

// Loops because write() may accept only part of the bytes or be interrupted by a signal before
// writing any.
void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost on this output only
    done += static_cast<size_t>(n);
  }
}

std::string localTime(const char* pattern, bool withMillis) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  std::string text(buffer, n);
  if (withMillis) {
    // strftime has no field for milliseconds, so they are taken from the same clock reading as the
    // seconds and cannot disagree with them.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        now.time_since_epoch()).count() % 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", int(ms));
    text += frac;
  }
  return text;
}

void write(std::string_view level, std::string_view message) {
  // The time is taken here, before queueing, so it tells when the line was logged and not when it
  // was written.
  std::string line = formatLine(level, message, localTime("%H:%M:%S", true));
  line += '\n';
  state().queue.post([line = std::move(line)] {
    writeAll(STDERR_FILENO, line);
    if (state().fd >= 0) writeAll(state().fd, line);
  });
}

}  // namespace

std::string formatLine(std::string_view level, std::string_view message, std::string_view time) {
  std::string line;
  // The 4 is for the two brackets and two spaces around the level; escaped line breaks can still
  // make the line grow.
  line.reserve(time.size() + level.size() + message.size() + 4);
  line.append(time).append(" [").append(level).append("] ");
  // Line breaks are escaped so that one message stays one line: a, newline, b comes out as a\nb.
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  return line;
}

void info(std::string_view message) { write("INFO", message); }
void warn(std::string_view message) { write("WARN", message); }
void error(std::string_view message) { write("ERROR", message); }

namespace {
// The platform backends' lines join this log from the program's start.
[[maybe_unused]] const bool kTakesPlatformLines = [] {
  // Runs during static initialisation. That works because state() creates the queue on first use,
  // whatever the order in which other files are initialised.
  PlatformLog::setWriter([](PlatformLog::Level level, std::string_view message) {
    if (level == PlatformLog::Level::warn) warn(message);
    else info(message);
  });
  return true;
}();
}  // namespace

std::filesystem::path directory() { return folders::logs(); }

std::string fileStamp() { return localTime("%Y%m%d-%H%M%S", false); }

void open(std::string_view name) {
  const auto path = directory() / (std::string(name) + "-" + fileStamp() + ".log");
  state().queue.sync([&] {
    // Opened before the old file is closed. When this fails, fd becomes -1 and later lines go to
    // standard error only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
    // A file of the same name left by an earlier run keeps its mode on open: make it private too.
    if (fd >= 0) ::fchmod(fd, 0600);
    if (state().fd >= 0) ::close(state().fd);
    state().fd = fd;
    std::lock_guard lock(state().currentMutex);
    state().current = path;
  });
}

std::optional<std::filesystem::path> currentFile() {
  std::lock_guard lock(state().currentMutex);
  return state().current;
}

void flush() {
  // The empty task runs after the lines posted before it, so their writes have been made once sync
  // returns. It does not force the file to disk.
  state().queue.sync([] {});
}

}  // namespace tavrin::Log
