#pragma once
// A driver for end-to-end tests, switched on only by the environment variable
// TAVRIN_HOST_TEST_HOOK=1 (never in normal use). It reads one command per line on standard
// input and answers on standard output, each answer line starting with "hook ":
//   tray                      -> hook tray available=<0|1> visible=<0|1> dot=<0|1> panel=<0|1>
//                                geometry=x,y,w,h
//   show panel | hide panel   -> hook ok
//   open pair | close pair    -> hook ok (as the panel's button / closing the window)
//   click <panel|pair|alert> <text>   clicks the visible button with that text -> hook ok | hook missing
//   dump <panel|pair|alert>   -> hook text <line> ... for each shown label and button, then hook end
//   grab <panel|pair> <file>  -> saves the window as PNG -> hook grabbed <file>
//   clipboard                 -> hook clipboard <text>
//   drop <panel|tray> <path>  drags the file onto the panel's drop zone or the tray icon's
//                             window and drops it -> hook dropped <0|1> (accepted) | hook missing
//   quit                      -> the application ends
//
// GUI thread only.

#include <QObject>
#include <QSocketNotifier>
#include <string>

namespace tavrin {

class AddDeviceWindow;
class MenuPanel;
class TrayIcon;

class TestHook final : public QObject {
 public:
  TestHook(MenuPanel& panel, AddDeviceWindow& pairWindow, TrayIcon& tray,
           QObject* parent = nullptr);
  static bool enabled();

 private:
  void readCommands();
  void run(const std::string& line);
  QWidget* window(const std::string& name) const;
  QWidget* dropTarget(const std::string& name) const;

  MenuPanel& panel_;
  AddDeviceWindow& pair_;
  TrayIcon& tray_;
  QSocketNotifier input_;
  std::string buffer_;
};

}  // namespace tavrin
