// tavrin-host: the host application. Starts in the tray: the icon's panel shows the connection
// status, the paired devices and the settings; its "端末を追加…" opens the add-device window.
#include <QApplication>
#include <QFileDialog>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/add_device_window.h"
#include "app/desktop_app_features.h"
#include "app/files_section.h"
#include "app/gui_task_runner.h"
#include "app/host_model.h"
#include "app/notices.h"
#include "app/panel.h"
#include "app/quit_watchdog.h"
#include "app/session_bus_watch.h"
#include "app/settings.h"
#include "app/settings_migration.h"
#include "app/signal_quit.h"
#include "app/terminal_pairing.h"
#include "app/test_hook.h"
#include "app/tray.h"
#include "hostcore/log.h"
#include "platform/linux/qt_pasteboard.h"
#include "session/session_desktop.h"

using namespace tavrin;

namespace {

// What the quit keeps of its bound for the end itself: the log's last lines and the exit.
constexpr auto kQuitMargin = std::chrono::milliseconds(500);

// The end of the host, however the quit came (the panel's "終了", a signal, the session bus
// gone, the test hook, the X server gone). The session layer stops first: the device is told,
// a password being typed stops (its borrowed keys cleared) and no input of the session comes
// after. Then what the user sees goes back in the order that keeps the screen safe (the
// virtual monitor and the layout it changed, then the lock or the sleep, then the panels),
// then the speakers. The session's last work on the main thread runs after that; what it may
// have turned back on is given back again (normally nothing is left to do). Every wait gets
// what is left of the watchdog's bound; when the watchdog ends the process all the same, the
// panels it has not lit stay black for the next start.
// `runPostedWork` false: within exit(), where the objects that work reaches may be gone.
void shutDown(HostModel& model, AppFeatures& features, bool runPostedWork) {
  quit_watchdog::arm();
  const auto deadline = quit_watchdog::deadline() - kQuitMargin;
  if (model.session() != nullptr) model.session()->stop();
  features.restoreDesktop(deadline);
  if (runPostedWork) {
    QCoreApplication::sendPostedEvents();
    features.restoreDesktop(deadline);
  }
  Log::flush();
}

// Qt's X11 platform ends the process with exit() from within the event loop when its
// connection to the X server breaks. The exit handler then runs the same end on the GUI thread,
// for what can still be put back (the sound server, the device's connection); the work the
// session posted to the main thread is left unrun, since exit() has already destroyed the
// static objects made after the handler was registered. Empty once the event loop has returned.
std::function<void()> endFromExit;

void runEndFromExit() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!endFromExit || app == nullptr || QThread::currentThread() != app->thread()) return;
  auto end = std::move(endFromExit);
  endFromExit = nullptr;
  end();
}

// The files the user picks to send, in the desktop's own file dialog; none when cancelled.
AppFeatures::Files chooseFilesInDialog(const std::string& message, const std::string& confirm) {
  QFileDialog dialog(nullptr, QString::fromStdString(message));
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(confirm));
  dialog.setOption(QFileDialog::DontUseNativeDialog, false);
  AppFeatures::Files files;
  if (dialog.exec() == QDialog::Accepted)
    for (const QString& f : dialog.selectedFiles()) files.emplace_back(f.toStdString());
  return files;
}

// What the host model reaches of this desktop besides the session's features: settings, the
// GUI thread, notifications, keep-awake, the login item, permissions and the file dialog.
HostModel::Services desktopServices(const std::vector<std::string>& arguments,
                                    SettingsStore& settings, GuiTaskRunner& mainRunner,
                                    GuiTimerSource& timers) {
  HostModel::Services services;
  services.settings = &settings;
  services.mainRunner = &mainRunner;
  services.arguments = arguments;
  services.timers = &timers;
  services.notifier = std::make_shared<DBusNotifier>();
  services.keepAwake = std::make_shared<LogindKeepAwake>();
  services.loginItem =
      std::make_shared<XdgAutostartLoginItem>(QApplication::applicationFilePath().toStdString());
  services.permissions = std::make_shared<X11Permissions>();
  services.chooseFiles = chooseFilesInDialog;
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  QApplication app(argc, argv);
  // A signal quits as the panel's "終了" does. One that comes while the host starts, before the
  // model exists, ends the host once it has started. The quit's bound is armed as the signal
  // comes, on the signal's own thread: a GUI thread stuck in a call cannot keep the host alive.
  HostModel* quitting = nullptr;
  bool quitAsked = false;
  auto quitFor = [&quitting, &quitAsked](const std::string& why) {
    Log::info("quit: " + why);
    quit_watchdog::arm();
    quitAsked = true;
    if (quitting != nullptr) quitting->quit();
  };
  SignalQuit signalQuit([&quitFor](int signal) { quitFor(SignalQuit::name(signal)); },
                        [](int) { quit_watchdog::arm(); });
  QApplication::setApplicationName(QStringLiteral("Tavrin Host"));
  QApplication::setDesktopFileName(QStringLiteral("com.tavrinremote.host"));
  // The add-device window may close; the application lives in the tray until "終了".
  QApplication::setQuitOnLastWindowClosed(false);

  settings_migration::copyOnce(settings_migration::kPreviousDomain,
                               settings_migration::kCurrentDomain);
  SettingsStore settings(settings_migration::kCurrentDomain);
  GuiTaskRunner mainRunner;
  GuiTimerSource timers;

  HostModel::Services services = desktopServices(arguments, settings, mainRunner, timers);
  // Input, display wake, key map, display list, the screen stream and display-sleep
  // inhibition on this X server.
  DesktopSeams seams = makeDesktopSeams(mainRunner, timers, std::make_shared<QtPasteboard>());
  seams.audio->hostAudio->useSettings(&settings);
  services.sessionFeatures = seams.features;
  auto appFeatures = std::make_shared<DesktopAppFeatures>(seams);
  services.features = appFeatures;
  services.sessionCreated = [&seams](const std::shared_ptr<SessionManager>& session) {
    connectDesktopSeams(seams, session);
  };

  HostModel model(std::move(services));
  AddDeviceWindow pairWindow(model);
  MenuPanel panel(model, [&pairWindow] { pairWindow.openAndRefresh(); });
  panel.setFilesSection([&model](QWidget* parent) { return makeFilesSection(model, parent); });
  TrayIcon tray(model, panel);
  QObject::connect(&model, &HostModel::quitRequested, &app, &QCoreApplication::quit);
  // Without a desktop nobody sees the add-device window: the link goes to the terminal.
  TerminalPairing terminalPairing(model, std::cout);
  if (TerminalPairing::requested(arguments)) terminalPairing.start();
  std::unique_ptr<TestHook> hook;
  if (TestHook::enabled()) hook = std::make_unique<TestHook>(panel, pairWindow, tray);

  quitting = &model;
  SessionBusWatch busWatch([&quitFor] { quitFor("the session bus is gone"); });
  endFromExit = [&model, &appFeatures] {
    Log::warn("quit: the process is ending from within the event loop");
    shutDown(model, *appFeatures, false);
  };
  std::atexit(runEndFromExit);

  const int result = quitAsked ? 0 : QApplication::exec();
  endFromExit = nullptr;
  // In order while everything the session posts to still exists.
  shutDown(model, *appFeatures, true);
  return result;
}
