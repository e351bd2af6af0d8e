#include "app/held_press.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <utility>
#include <vector>

namespace tavrin::held_press {
namespace {

// Follows every mouse press and release of the application: which window a held press is in,
// and the changes held back until it ends.
class Tracker final : public QObject {
 public:
  // Made with the application's first view (a view's first update runs through runOrDefer),
  // and goes with the application.
  static Tracker& instance() {
    static QPointer<Tracker> tracker;
    if (!tracker) {
      tracker = new Tracker(qApp);
      qApp->installEventFilter(tracker);
    }
    return *tracker;
  }

  // The window system's own button state too: a release that never reached us (the window was
  // hidden under the press) holds nothing back.
  bool held(const QWidget* view) const { return held() && view && view->window() == window_; }

  void defer(QObject* key, std::function<void()> change) {
    for (Pending& p : pending_)
      if (p.key == key) {
        p.change = std::move(change);
        return;
      }
    pending_.push_back({key, std::move(change)});
  }

  // Forgets what is held back under `key`, whose newer change runs now; with no press held any
  // more, lets the rest go too.
  void runNow(QObject* key) {
    std::erase_if(pending_, [key](const Pending& p) { return p.key == key; });
    if (!held()) release();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
        if (watched->isWidgetType()) window_ = static_cast<QWidget*>(watched)->window();
        break;
      case QEvent::MouseButtonRelease:
      case QEvent::MouseMove:
        if (window_ && static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton) release();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  using QObject::QObject;

  bool held() const { return window_ && QGuiApplication::mouseButtons() != Qt::NoButton; }

  void release() {
    window_ = nullptr;
    // Queued: the release first reaches the pressed widget, whose click it makes.
    for (Pending& p : std::exchange(pending_, {}))
      if (p.key) QMetaObject::invokeMethod(p.key.data(), std::move(p.change), Qt::QueuedConnection);
  }

  struct Pending {
    QPointer<QObject> key;
    std::function<void()> change;
  };
  QPointer<QWidget> window_;
  std::vector<Pending> pending_;
};

}  // namespace

void runOrDefer(const QWidget* view, QObject* key, std::function<void()> change) {
  Tracker& tracker = Tracker::instance();
  if (tracker.held(view)) {
    tracker.defer(key, std::move(change));
    return;
  }
  tracker.runNow(key);
  change();
}

}  // namespace tavrin::held_press
