#pragma once
// Helpers for tests against the private PulseAudio server of tests/env: pactl commands, a
// recorder in another process (parec, so the sound server sees a reader that is not the test
// process), a 440 Hz tone and its frequency, and waiting for a condition.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"

extern char** environ;

namespace tavrin::test {

// Runs a shell command; its standard output, trailing line feed removed.
inline std::string shell(const std::string& command) {
  std::string out = commandOutput(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Loads a null sink; returns its module index.
inline std::string loadNullSink(const std::string& name, const std::string& description) {
  return shell("pactl load-module module-null-sink sink_name=" + name +
               " \"sink_properties='device.description=\\\"" + description + "\\\"'\"");
}

// Polls `done` every 10 ms until it holds or `timeout` passes.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// 16-bit mono samples of a sine tone at half scale.
inline std::string tone(double seconds, double hz = 440, int rate = 16000, size_t offset = 0) {
  const size_t frames = size_t(seconds * rate);
  std::string out(frames * 2, '\0');
  for (size_t i = 0; i < frames; ++i) {
    const auto v = int16_t(16000 * std::sin(2 * M_PI * hz * double(i + offset) / rate));
    out[2 * i] = char(v & 0xff);
    out[2 * i + 1] = char((v >> 8) & 0xff);
  }
  return out;
}

inline std::vector<int16_t> samples(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = int16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
  return out;
}

// How long the sound lasts (from the first to the last sample louder than `threshold`), how
// long it is loud (its samples louder than that; silence inside it does not count) and its
// strongest frequency between 100 Hz and 2 kHz (Goertzel, 5 Hz steps).
struct Sound {
  double seconds = 0;
  double loudSeconds = 0;
  double hz = 0;
};
inline Sound analyse(const std::vector<int16_t>& s, int rate = 16000, int threshold = 4000) {
  size_t first = s.size(), last = 0, loud = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(int(s[i])) > threshold) {
      first = std::min(first, i);
      last = i;
      ++loud;
    }
  }
  if (first >= last) return {};
  double bestPower = -1, bestHz = 0;
  for (double hz = 100; hz <= 2000; hz += 5) {
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = first; i <= last; ++i) {
      const double s0 = s[i] + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    if (power > bestPower) bestPower = power, bestHz = hz;
  }
  return {double(last - first) / rate, double(loud) / rate, bestHz};
}

// parec on a source, in its own process, 16 kHz mono s16le; keeps what it recorded.
class Recorder {
 public:
  explicit Recorder(const std::string& source) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string device = "--device=" + source;
    const char* argv[] = {"parec", device.c_str(), "--raw", "--format=s16le", "--rate=16000",
                          "--channels=1", "--latency-msec=20", nullptr};
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        data_.append(buffer, size_t(n));
      }
    });
  }
  ~Recorder() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  pid_t pid() const { return pid_; }
  std::string bytes() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  Sound sound() { return analyse(samples(bytes())); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string data_;
};

// The index of the record stream of process `pid`, empty while it has none.
inline std::string sourceOutputOf(pid_t pid) {
  return shell("pactl list source-outputs | awk '/^Source Output #/ {id = substr($3, 2)} "
               "/application.process.id = \"" + std::to_string(pid) + "\"/ {print id}'");
}

// pacat playing `bytes` (16 kHz mono s16le) into a sink, in its own process, until stopped.
class Player {
 public:
  Player(const std::string& sink, const std::string& bytes, bool loop = true) {
    signal(SIGPIPE, SIG_IGN);  // the writer sees an error when pacat ends, not a signal
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args = {"pacat", "--playback", "--raw", "--format=s16le",
                                     "--rate=16000", "--channels=1"};
    if (!sink.empty()) args.push_back("--device=" + sink);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "pacat", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    fd_ = fds[1];
    writer_ = std::thread([this, bytes, loop] {
      do {
        size_t at = 0;
        while (at < bytes.size() && !stop_) {
          const ssize_t n = write(fd_, bytes.data() + at, bytes.size() - at);
          if (n <= 0) return;
          at += size_t(n);
        }
      } while (loop && !stop_);
    });
  }
  ~Player() {
    stop_ = true;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    if (writer_.joinable()) writer_.join();
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace tavrin::test
