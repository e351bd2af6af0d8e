// tavrin-host: the host application. Starts in the tray: the icon's panel shows the connection
// status, the paired devices and the settings; its "端末を追加…" opens the add-device window.
#include <QApplication>
#include <QFileDialog>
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
#include "app/settings.h"
#include "app/settings_migration.h"
#include "app/terminal_pairing.h"
#include "app/test_hook.h"
#include "app/tray.h"
#include "hostcore/log.h"
#include "platform/linux/qt_pasteboard.h"
#include "session/session_desktop.h"

using namespace tavrin;

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tavrin Host"));
  QApplication::setDesktopFileName(QStringLiteral("com.tavrinremote.host"));
  // The add-device window may close; the application lives in the tray until "終了".
  QApplication::setQuitOnLastWindowClosed(false);

  settings_migration::copyOnce(settings_migration::kPreviousDomain,
                               settings_migration::kCurrentDomain);
  SettingsStore settings(settings_migration::kCurrentDomain);
  GuiTaskRunner mainRunner;
  GuiTimerSource timers;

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
  // Input, display wake, key map, display list, the screen stream and display-sleep
  // inhibition on this X server.
  DesktopSeams seams = makeDesktopSeams(mainRunner, timers, std::make_shared<QtPasteboard>());
  seams.audio->hostAudio->useSettings(&settings);
  services.sessionFeatures = seams.features;
  services.features = std::make_shared<DesktopAppFeatures>(seams);
  services.sessionCreated = [&seams](const std::shared_ptr<SessionManager>& session) {
    connectDesktopSeams(seams, session);
  };
  services.chooseFiles = [](const std::string& message, const std::string& confirm) {
    QFileDialog dialog(nullptr, QString::fromStdString(message));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(confirm));
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    AppFeatures::Files files;
    if (dialog.exec() == QDialog::Accepted)
      for (const QString& f : dialog.selectedFiles()) files.emplace_back(f.toStdString());
    return files;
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

  const int result = QApplication::exec();
  // Shut down in order while everything the session posts to still exists: the session layer
  // stops (no more connections, the session ends, its queues finish), then its last work on
  // the main thread runs.
  if (model.session() != nullptr) model.session()->stop();
  QCoreApplication::sendPostedEvents();
  Log::flush();
  return result;
}
