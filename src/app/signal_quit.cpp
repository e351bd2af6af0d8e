/*
 * Carries a signal from its handler to the GUI thread in three steps: the handler writes one byte
 * to a pipe, readPipe() takes it out, and deliver() makes the call. The constructor has the pipe
 * and its reader ready before it installs a handler, and the destructor restores the old
 * dispositions before it takes them down. Either watch() or the notifier calls readPipe(), not
 * both, so arrived_ needs no lock.
 */
#include "app/signal_quit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "hostcore/log.h"

namespace tavrin {

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the handler may touch: the pipe's write end.
int writeFd = -1;

// Can interrupt a thread at almost any point, so it calls only write(), which is
// async-signal-safe, and puts errno back for code that has yet to read its own.
void onQuitSignal(int signal) {
  const int saved = errno;
  const char number = char(signal);
  [[maybe_unused]] const ssize_t written = write(writeFd, &number, 1);  // full: one is there
  errno = saved;
}

}  // namespace

SignalQuit::SignalQuit(OnSignal onSignal, OnSignal onArrival, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)), onArrival_(std::move(onArrival)) {
  int fds[2];
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and readPipe() can read
  // until nothing is left.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    Log::error("signals: no pipe; a signal ends the host without its quit");
    return;
  }
  readFd_ = fds[0];
  writeFd = fds[1];
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (stopFd_ >= 0) {
    try {
      watcher_ = std::thread([this] { watch(); });
    } catch (const std::exception& e) {
      Log::warn(std::string("signals: no thread to read them (") + e.what() +
                "); the event loop reads them");
    }
  }
  if (!watcher_.joinable()) {
    notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readPipe(); });
  }

  struct sigaction handler {};
  handler.sa_handler = onQuitSignal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  for (int signal : kQuitSignals) {
    struct sigaction found {};
    sigaction(signal, nullptr, &found);
    if (found.sa_handler == SIG_IGN) continue;  // the parent wants this one ignored
    if (sigaction(signal, &handler, &found) == 0) previous_[signal] = found;
  }
}

SignalQuit::~SignalQuit() {
  // Comes first, while the pipe is still open: a signal from here on meets the old disposition,
  // not a handler whose pipe is going away.
  for (const auto& [signal, disposition] : previous_) sigaction(signal, &disposition, nullptr);
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0) { /* the join below would wait: cannot happen */ }
    watcher_.join();
  }
  notifier_.reset();
  if (stopFd_ >= 0) close(stopFd_);
  if (readFd_ >= 0) {
    close(writeFd);
    writeFd = -1;
    close(readFd_);
  }
}

void SignalQuit::watch() {
  for (;;) {
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // What came before the end was asked is read first.
    if (fds[0].revents != 0 && !readPipe()) return;
    if (fds[1].revents != 0) return;
  }
}

bool SignalQuit::readPipe() {
  char numbers[16];
  ssize_t n = 0;
  while ((n = read(readFd_, numbers, sizeof numbers)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      const int signal = numbers[i];
      // With SIGINT (2) and then SIGTERM (15) in the pipe, 2 sets arrived_ and is passed on; 15 is
      // only logged.
      if (arrived_) {
        Log::info("quit: " + name(signal) + " again; the quit already running goes on");
        continue;
      }
      arrived_ = true;
      if (onArrival_) onArrival_(signal);
      if (notifier_) {
        deliver(signal);
      } else {
        QMetaObject::invokeMethod(this, [this, signal] { deliver(signal); }, Qt::QueuedConnection);
      }
    }
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

void SignalQuit::deliver(int signal) {
  if (!onSignal_) return;
  // Emptied before the call, so a second delivery, even from within it, finds nothing to run.
  auto call = std::move(onSignal_);
  onSignal_ = nullptr;
  call(signal);
}

std::string SignalQuit::name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

}  // namespace tavrin
