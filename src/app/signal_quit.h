#pragma once
// Turns the signals that ask a program to end (SIGTERM from `kill` or a logout, SIGINT from
// Ctrl+C, SIGHUP from a closed terminal) into one call on the GUI thread, so that the host ends
// through its orderly quit. The handler itself only writes the signal's number to a pipe; a
// thread of this object's own reads the pipe. At the first signal it runs `onArrival` there at
// once (where the quit's time bound is armed, so that the bound holds even while the GUI thread
// is stuck in a call), then posts the call to the GUI thread's event loop. Every later signal,
// of any of the three kinds, is the same request: the quit already running goes on and gives
// back what it must, within its bound. A signal that was ignored when the process started
// (nohup) stays ignored.
//
// Without a thread of its own (it could not start), the pipe is read on the GUI thread, and
// `onArrival` runs there just before the call.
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
#include <thread>

namespace tavrin {

class SignalQuit final : public QObject {
 public:
  using OnSignal = std::function<void(int signal)>;

  // `onSignal` runs once, on the GUI thread, with the first signal that came; `onArrival` runs
  // once, with the same signal, as soon as it came (may be empty).
  explicit SignalQuit(OnSignal onSignal, OnSignal onArrival = {}, QObject* parent = nullptr);
  ~SignalQuit() override;
  SignalQuit(const SignalQuit&) = delete;
  SignalQuit& operator=(const SignalQuit&) = delete;

  // "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
  static std::string name(int signal);

 private:
  void watch();
  // Reads what the pipe holds; false once it is closed or broken.
  bool readPipe();
  void deliver(int signal);

  OnSignal onSignal_;   // GUI thread
  OnSignal onArrival_;  // the reading thread
  bool arrived_ = false;  // the reading thread
  int readFd_ = -1;
  int stopFd_ = -1;  // wakes the watching thread to end
  std::thread watcher_;
  std::unique_ptr<QSocketNotifier> notifier_;  // only without the thread
  std::map<int, struct sigaction> previous_;  // the dispositions replaced, by signal
};

}  // namespace tavrin
