#pragma once
// Turns the signals that ask a program to end (SIGTERM from `kill` or a logout, SIGINT from
// Ctrl+C, SIGHUP from a closed terminal) into one call on the GUI thread, so that the host ends
// through its orderly quit. The handler itself only writes the signal's number to a pipe; a
// socket notifier on the pipe's other end makes the call from the event loop. A second signal,
// while the quit of the first one runs, ends the process at once (the signal's default action).
// A signal that was ignored when the process started (nohup) stays ignored.
//
// One instance per process. Created and destroyed on the GUI thread, after the
// QCoreApplication; the destructor puts the dispositions it found back.

#include <QObject>
#include <QSocketNotifier>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tavrin {

class SignalQuit final : public QObject {
 public:
  using OnSignal = std::function<void(int signal)>;

  // `onSignal` runs once, on the GUI thread, with the first signal that came.
  explicit SignalQuit(OnSignal onSignal, QObject* parent = nullptr);
  ~SignalQuit() override;
  SignalQuit(const SignalQuit&) = delete;
  SignalQuit& operator=(const SignalQuit&) = delete;

  // "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
  static std::string name(int signal);

 private:
  void readPipe();

  OnSignal onSignal_;
  int readFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::map<int, struct sigaction> previous_;  // the dispositions replaced, by signal
};

}  // namespace tavrin
