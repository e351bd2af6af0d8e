#pragma once
// Files dropped on the tray icon go to the connected device. On an XEmbed tray Qt's tray icon
// is a real X window (a widget of the application); the search for it starts one second after
// start-up and tries once a second, up to 11 times, then makes that widget take drops of file
// URLs while every click still reaches the icon. A StatusNotifierItem tray has no such window:
// the search then ends with a warning and only the panel's drop zone takes files. A tray that
// starts later (at login, or on a busy machine) or restarts shows a new icon window: the window
// is taken whenever it is shown, searched for or not.
//
// GUI thread only: searches, drag events and the callbacks handed in.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>

#include "app/app_features.h"

#include <QWidget>

namespace tavrin {

class StatusItemDrop final : public QObject {
 public:
  static constexpr int kLastAttempt = 10;
  static constexpr std::chrono::milliseconds kSearchDelay{1000};

  struct Environment {
    // The window hosting the icon, or none yet; default: the XEmbed tray icon widget.
    std::function<QWidget*()> findWindow;
    // Runs `work` after `delay` on the GUI thread; default: a single-shot Qt timer.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> after;
  };

  // Starts the search; the object lives as long as the application (parented to qApp).
  static StatusItemDrop* install(std::function<bool()> canAccept,
                                 std::function<void(const AppFeatures::Files&)> onFiles,
                                 Environment environment = {});

  // The window that takes drops, once found.
  QWidget* target() const { return target_; }
  // Makes `window` take drops, unless it already does.
  void adopt(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  StatusItemDrop(std::function<bool()> canAccept,
                 std::function<void(const AppFeatures::Files&)> onFiles, Environment environment);
  void schedule(int attempt);
  void search(int attempt);
  AppFeatures::Files files(const QEvent* event) const;

  std::function<bool()> canAccept_;
  std::function<void(const AppFeatures::Files&)> onFiles_;
  Environment environment_;
  QPointer<QWidget> target_;
};

}  // namespace tavrin
