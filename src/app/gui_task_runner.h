#pragma once
// The application's main runner: work posted from any thread runs on the Qt GUI thread, in
// order, through the application's event loop. Create it after the QCoreApplication; it must
// outlive every object that posts to it.

#include <QTimer>

#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace tavrin {

class GuiTaskRunner final : public TaskRunner {
 public:
  void post(std::function<void()> work) override;
  bool isCurrent() const override;
};

// Timers on the GUI thread (the 30-second disconnect notice). after() is called and cancelled
// on the GUI thread.
class GuiTimerSource final : public TimerSource {
 public:
  std::shared_ptr<Cancelable> after(std::chrono::steady_clock::duration delay,
                                    std::function<void()> work) override;
};

}  // namespace tavrin
