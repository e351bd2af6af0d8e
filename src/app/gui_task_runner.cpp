/*
 * Runs work and timers through the Qt application's event loop, on the thread the QCoreApplication
 * lives in. Cancelling a timer leaves it in the loop: it still fires, finds the shared flag set
 * and skips its work.
 */
#include "app/gui_task_runner.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>

namespace tavrin {

void GuiTaskRunner::post(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;  // the application is gone: nothing is left to run it
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

bool GuiTaskRunner::isCurrent() const {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

namespace {

class GuiTimer final : public Cancelable {
 public:
  void cancel() override { cancelled = true; }
  std::atomic<bool> cancelled{false};
};

}  // namespace

std::shared_ptr<Cancelable> GuiTimerSource::after(std::chrono::steady_clock::duration delay,
                                                  std::function<void()> work) {
  auto timer = std::make_shared<GuiTimer>();
  // Rounded up to whole milliseconds: 1.2 ms becomes 2 ms, where a plain duration_cast would give
  // 1.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
  QTimer::singleShot(ms, QCoreApplication::instance(), [timer, work = std::move(work)] {
    if (!timer->cancelled) work();
  });
  return timer;
}

}  // namespace tavrin
