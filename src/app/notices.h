#pragma once
// User notifications: the seam the application model posts through, and its backend on the
// desktop's notification server (org.freedesktop.Notifications on the session bus, application
// name "Tavrin Host").
//
// Threads: main (GUI) thread only. Calls never wait for the server; replies arrive through the
// Qt event loop and only log.

#include <QObject>
#include <string>

namespace tavrin {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notice at once (no sound, no actions).
  virtual void post(const std::string& title, const std::string& body) = 0;
  // Asks whether notices can be shown and logs the answer ("notification permission: ..." and
  // "notification settings: ..."). Desktop notification servers need no grant: a server that
  // answers counts as authorised.
  virtual void requestPermission() = 0;
};

class DBusNotifier final : public QObject, public Notifier {
 public:
  explicit DBusNotifier(QObject* parent = nullptr) : QObject(parent) {}
  void post(const std::string& title, const std::string& body) override;
  void requestPermission() override;

  // Servers may read the body as markup: "&", "<" and ">" become entities.
  static std::string escapeBody(const std::string& text);
};

}  // namespace tavrin
