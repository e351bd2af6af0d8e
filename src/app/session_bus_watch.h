#pragma once
// Tells when the connection to the session bus is lost (the bus ended with the desktop
// session), so that the host ends with it instead of running on without notifications,
// display-sleep inhibition or the lock state. Nothing is watched when there was no session bus
// to begin with.
//
// GUI thread: created, destroyed and called there.

#include <QObject>
#include <functional>

namespace tavrin {

class SessionBusWatch final : public QObject {
  Q_OBJECT

 public:
  // `onLost` runs once, on the GUI thread.
  explicit SessionBusWatch(std::function<void()> onLost, QObject* parent = nullptr);
  // Whether a session bus was there to watch.
  bool watching() const { return watching_; }

 private slots:
  void disconnected();

 private:
  std::function<void()> onLost_;
  bool watching_ = false;
};

}  // namespace tavrin
