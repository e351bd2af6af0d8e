// Screen lock and lock state on private buses: python3-dbusmock's logind (system bus) and the
// project's ScreenSaver mock (session bus).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/linux/dbus_screen_lock.h"

namespace tavrin {
namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// The methods called on a mock object, as dbusmock records them.
std::string callsOn(const char* bus, const char* name, const char* path) {
  return run(std::string("dbus-send ") + bus + " --print-reply --dest=" + name + " " + path +
             " org.freedesktop.DBus.Mock.GetCalls");
}

bool screenSaverActive() {
  return run("dbus-send --session --print-reply --dest=org.freedesktop.ScreenSaver "
             "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.GetActive")
             .find("boolean true") != std::string::npos;
}

void setLockedHint(bool locked) {
  run(std::string("dbus-send --system --print-reply --dest=org.freedesktop.login1 "
                  "/org/freedesktop/login1/session/c1 org.freedesktop.login1.Session.SetLockedHint "
                  "boolean:") + (locked ? "true" : "false"));
}

void setActive(bool active) {
  run(std::string("dbus-send --session --print-reply --dest=org.freedesktop.ScreenSaver "
                  "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.SetActive boolean:") +
      (active ? "true" : "false"));
}

// Collects the watch's reports and waits for them.
class Reports {
 public:
  void add(bool locked) {
    std::lock_guard lock(mutex_);
    seen_.push_back(locked);
    changed_.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
  }
  std::vector<bool> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> seen_;
};

bool haveSessionBus() { return std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")).find("no-bus") == std::string::npos; }

TEST(ScreenLockDBus, LockGoesToTheSessionsLogindObjectElseToTheScreenSaver) {
  DBusScreenLocker locker;
  EXPECT_EQ(locker.lock(), "");
  EXPECT_NE(callsOn("--system", "org.freedesktop.login1", "/org/freedesktop/login1/session/c1")
                .find("\"Lock\""),
            std::string::npos);
  if (!haveSessionBus()) return;
  EXPECT_FALSE(screenSaverActive());

  // No session id and no GetSessionByPID in the mock: logind cannot name the session.
  const std::string id = std::getenv("XDG_SESSION_ID");
  unsetenv("XDG_SESSION_ID");
  EXPECT_EQ(locker.lock(), "");
  EXPECT_TRUE(screenSaverActive());
  setActive(false);

  // Neither bus answers: the failure names both, it is never silent.
  const std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const std::string failure = locker.lock();
  setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
  setenv("XDG_SESSION_ID", id.c_str(), 1);
  EXPECT_NE(failure.find("logind: "), std::string::npos) << failure;
  EXPECT_NE(failure.find("screen saver: "), std::string::npos) << failure;
}

TEST(ScreenLockDBus, WatchFollowsTheScreenSaverOrLogindsLockedHint) {
  DBusLockState state;
  Reports reports;
  auto watch = state.watch([&](bool locked) { reports.add(locked); });
  EXPECT_FALSE(state.isLocked());
  // With a screen saver on the session bus it decides; without one, logind's hint does.
  auto setLocked = haveSessionBus() ? setActive : setLockedHint;
  setLocked(true);
  ASSERT_TRUE(reports.waitFor(1));
  EXPECT_TRUE(state.isLocked());
  setLocked(false);
  ASSERT_TRUE(reports.waitFor(2));
  EXPECT_FALSE(state.isLocked());
  EXPECT_THAT(reports.seen(), testing::ElementsAre(true, false));
}

}  // namespace
}  // namespace tavrin
