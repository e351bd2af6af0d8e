#include "app/signal_quit.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "hostcore/log.h"

namespace tavrin {

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the handler may touch: the pipe's write end and how many signals came.
int writeFd = -1;
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onQuitSignal(int signal) {
  if (received.fetch_add(1) == 0) {
    const int saved = errno;
    const char number = char(signal);
    [[maybe_unused]] const ssize_t written = write(writeFd, &number, 1);
    errno = saved;
    return;
  }
  // The quit is running already: this signal ends the process with its default action, as
  // soon as the handler returns (the signal is blocked until then).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

}  // namespace

SignalQuit::SignalQuit(OnSignal onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    Log::error("signals: no pipe; a signal ends the host without its quit");
    return;
  }
  readFd_ = fds[0];
  writeFd = fds[1];
  received = 0;
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readPipe(); });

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
  for (const auto& [signal, disposition] : previous_) sigaction(signal, &disposition, nullptr);
  notifier_.reset();
  if (readFd_ >= 0) {
    close(writeFd);
    writeFd = -1;
    close(readFd_);
  }
}

void SignalQuit::readPipe() {
  char numbers[16];
  ssize_t n = 0;
  int first = 0;
  while ((n = read(readFd_, numbers, sizeof numbers)) > 0)
    if (first == 0) first = numbers[0];
  if (first == 0 || !onSignal_) return;
  auto call = std::move(onSignal_);
  onSignal_ = nullptr;
  call(first);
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
