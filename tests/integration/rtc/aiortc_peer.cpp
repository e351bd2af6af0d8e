/*
 * Drives a Python child process over two pipes, one JSON value per line in each direction.
 * Requests go out on the caller's thread; a reading thread parses the replies, offers each to the
 * take_ callback and otherwise appends it to received_. waitFor scans that list from its first
 * message, so a reply that came before the call still counts. mutex_ guards the list, the callback
 * and the writing.
 */
#include "aiortc_peer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrin::test {

AiortcPeer::AiortcPeer(const char* script) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  // The child must not hold the write end of its own stdin, or closing in_ would never give it an
  // end of file.
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  const char* argv[] = {"/usr/bin/python3", script, nullptr};
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends: while fromChild[1] stayed open here, readLoop would never
  // see end of file and the destructor's join would hang.
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  reader_ = std::thread([this] { readLoop(); });
}

AiortcPeer::~AiortcPeer() {
  if (in_ >= 0) {
    write({{"quit", true}});
    close(in_);
  }
  if (pid_ > 0) {
    // Up to 50 polls 100 ms apart give the child about 5 s to leave by itself before it is killed
    // and reaped.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(100'000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

void AiortcPeer::write(const nlohmann::json& msg) {
  const std::string line = msg.dump() + "\n";
  std::lock_guard l(mutex_);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

void AiortcPeer::readLoop() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, size_t(n));
    size_t pos;
    // A read may bring several lines or part of one; the unfinished tail stays in the buffer for
    // the next read.
    while ((pos = buffer.find('\n')) != std::string::npos) {
      auto msg = nlohmann::json::parse(buffer.substr(0, pos), nullptr, false);
      buffer.erase(0, pos + 1);
      if (msg.is_discarded()) continue;
      std::lock_guard l(mutex_);
      // take_ runs with mutex_ held, so it must not call write or waitFor on this peer.
      if (take_ && take_(msg)) continue;
      received_.push_back(std::move(msg));
      cv_.notify_all();
    }
  }
}

std::string AiortcPeer::answer(const std::string& offer, std::chrono::milliseconds timeout) {
  write({{"offer", offer}});
  std::string sdp;
  waitFor(timeout, [&](const nlohmann::json& m) {
    if (!m.contains("answer")) return false;
    sdp = m["answer"].get<std::string>();
    return true;
  });
  return sdp;
}

void AiortcPeer::addCandidate(const std::string& mid, int index, const std::string& line) {
  write({{"candidate", {mid, index, line}}});
}

void AiortcPeer::send(const std::string& text) { write({{"send", text}}); }

void AiortcPeer::quit() { write({{"quit", true}}); }

std::string AiortcPeer::failure(const std::string& none) {
  std::string reason = none;
  // One pass without waiting; returning false each time runs it to the end, so the latest failure
  // wins.
  waitFor(std::chrono::milliseconds(0), [&](const nlohmann::json& msg) {
    if (msg.contains("failed")) reason = msg["failed"].get<std::string>();
    return false;
  });
  return reason;
}

void AiortcPeer::onEachMessage(std::function<bool(const nlohmann::json&)> take) {
  std::lock_guard l(mutex_);
  take_ = std::move(take);
}

bool AiortcPeer::waitFor(std::chrono::milliseconds timeout, const std::function<bool(const nlohmann::json&)>& pred) {
  std::unique_lock l(mutex_);
  // Kept across wake-ups, so one call offers each message to pred once.
  size_t seen = 0;
  return cv_.wait_for(l, timeout, [&] {
    for (; seen < received_.size(); ++seen)
      if (pred(received_[seen])) return true;
    return false;
  });
}

}  // namespace tavrin::test
