/*
 * Finds the tray icon's window and turns it into a drop target by filtering its events. Two paths
 * lead to adopt(): the timed search, where schedule() and search() take turns until a window turns
 * up or the attempts run out, and an application-wide filter that reacts to a window being shown.
 * From then on eventFilter() answers drags on target_ and hands the local files of an accepted
 * drop to onFiles_. Searching and delaying go through Environment, whose empty members the
 * constructor fills in.
 */
#include "app/status_item_drop.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "hostcore/log.h"

namespace tavrin {

namespace {

// Qt's XEmbed tray icon is a top-level widget of this class.
QWidget* xembedTrayWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (QString(widget->metaObject()->className()).contains("QSystemTrayIconSys")) return widget;
  return nullptr;
}

// Sees every window that is shown: the tray icon's window appears when a tray embeds the icon.
class ShownWindowWatch final : public QObject {
 public:
  ShownWindowWatch(StatusItemDrop* drop, std::function<QWidget*()> findWindow)
      : QObject(drop), drop_(drop), findWindow_(std::move(findWindow)) {
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter sees the events of every object on the GUI thread, so the cheap tests come first
    // and findWindow_(), which may walk the top-level widgets, comes last.
    if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow() &&
        watched != drop_->target() && findWindow_() == watched)
      drop_->adopt(static_cast<QWidget*>(watched));
    return false;
  }

 private:
  StatusItemDrop* drop_;
  std::function<QWidget*()> findWindow_;
};

}  // namespace

StatusItemDrop* StatusItemDrop::install(std::function<bool()> canAccept,
                                        std::function<void(const AppFeatures::Files&)> onFiles,
                                        Environment environment) {
  auto* drop = new StatusItemDrop(std::move(canAccept), std::move(onFiles), std::move(environment));
  drop->setParent(qApp);
  new ShownWindowWatch(drop, drop->environment_.findWindow);
  drop->schedule(0);
  return drop;
}

StatusItemDrop::StatusItemDrop(std::function<bool()> canAccept,
                               std::function<void(const AppFeatures::Files&)> onFiles,
                               Environment environment)
    : canAccept_(std::move(canAccept)), onFiles_(std::move(onFiles)),
      environment_(std::move(environment)) {
  if (!environment_.findWindow) environment_.findWindow = xembedTrayWindow;
  if (!environment_.after) {
    environment_.after = [](std::chrono::milliseconds delay, std::function<void()> work) {
      QTimer::singleShot(delay, qApp, std::move(work));
    };
  }
}

void StatusItemDrop::schedule(int attempt) {
  // The default timer is bound to qApp, not to this object, so the work may come due after the
  // object is gone.
  QPointer<StatusItemDrop> self(this);
  environment_.after(kSearchDelay, [self, attempt] {
    if (self) self->search(attempt);
  });
}

void StatusItemDrop::search(int attempt) {
  QWidget* window = environment_.findWindow();
  if (window != nullptr) {
    adopt(window);
    return;
  }
  // Attempts count from 0 to 10: eleven searches, the first a second after install(), the last
  // after about eleven.
  if (attempt >= kLastAttempt) {
    Log::warn("status item window not found; drop on the icon is unavailable");
    return;
  }
  schedule(attempt + 1);
}

void StatusItemDrop::adopt(QWidget* window) {
  if (target_ == window) return;
  // The filter stays on a window adopted earlier, but eventFilter() compares with target_ and lets
  // that window's events pass. target_ is a QPointer and turns null when the window is deleted.
  target_ = window;
  window->setAcceptDrops(true);
  window->installEventFilter(this);
  Log::info("status item drop target installed");
}

AppFeatures::Files StatusItemDrop::files(const QEvent* event) const {
  // Drag-enter and drag-move events derive from QDropEvent, so one cast serves all three kinds.
  const QMimeData* data = static_cast<const QDropEvent*>(event)->mimeData();
  AppFeatures::Files out;
  if (data == nullptr) return out;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) out.emplace_back(url.toLocalFile().toStdString());
  return out;
}

bool StatusItemDrop::eventFilter(QObject* watched, QEvent* event) {
  if (watched != target_) return false;
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      if (canAccept_ && canAccept_() && !files(event).empty()) {
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const AppFeatures::Files dropped = files(event);
      // Asked again, since canAccept_ may have changed its answer after the last drag move.
      if (!canAccept_ || !canAccept_() || dropped.empty()) {
        drop->ignore();
        return true;
      }
      if (onFiles_) onFiles_(dropped);
      drop->setDropAction(Qt::CopyAction);
      drop->accept();
      return true;
    }
    default:
      return false;
  }
}

}  // namespace tavrin
