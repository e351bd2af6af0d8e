// Screen lock and lock state on private buses: python3-dbusmock's logind (system bus) and the
// project's ScreenSaver mock (session bus).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/linux/dbus_screen_lock.h"
#include "platform/linux/gdbus_call.h"
#include "support/command_output.h"

namespace tavrin {
namespace {

using test::commandOutput;

// The methods called on a mock object, as dbusmock records them.
std::string callsOn(const char* bus, const char* name, const char* path) {
  return commandOutput(std::string("dbus-send ") + bus + " --print-reply --dest=" + name + " " + path +
             " org.freedesktop.DBus.Mock.GetCalls");
}

bool screenSaverActive() {
  return commandOutput("dbus-send --session --print-reply --dest=org.freedesktop.ScreenSaver "
             "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.GetActive")
             .find("boolean true") != std::string::npos;
}

void setLockedHint(bool locked) {
  commandOutput(std::string("dbus-send --system --print-reply --dest=org.freedesktop.login1 "
                  "/org/freedesktop/login1/session/c1 org.freedesktop.login1.Session.SetLockedHint "
                  "boolean:") + (locked ? "true" : "false"));
}

void setActive(bool active) {
  commandOutput(std::string("dbus-send --session --print-reply --dest=org.freedesktop.ScreenSaver "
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

// Asks for the lock and waits for its answer, which comes on the locker's thread.
ScreenLocker::Result lockAndWait(DBusScreenLocker& locker) {
  std::promise<ScreenLocker::Result> answer;
  auto answered = answer.get_future();
  locker.lock([&answer](ScreenLocker::Result result) { answer.set_value(std::move(result)); });
  return answered.get();
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

bool nameOwned(const char* name) {
  return commandOutput(std::string("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                         "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:") +
             name + " 2>/dev/null")
             .find("boolean true") != std::string::npos;
}

template <typename F>
bool waitUntil(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A session bus of the test's own, made the process's session bus while it exists, so that a
// screen saver can come onto it and leave it again.
class OwnSessionBus {
 public:
  OwnSessionBus() {
    previous_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const auto dir = std::filesystem::path(std::getenv("TAVRIN_ENV_DIR"));
    const std::string address = "unix:path=" + (dir / "own-session.socket").string();
    daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ready_ = daemon_ > 0 && waitUntil([] { return nameOwned("org.freedesktop.DBus"); });
  }
  ~OwnSessionBus() {
    stopScreenSaver();
    stop(daemon_);
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
  }
  bool ready() const { return ready_; }

  bool startScreenSaver() {
    saver_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", SCREENSAVER_MOCK});
    return saver_ > 0 && waitUntil([] { return nameOwned("org.freedesktop.ScreenSaver"); });
  }
  bool stopScreenSaver() {
    stop(std::exchange(saver_, 0));
    return waitUntil([] { return !nameOwned("org.freedesktop.ScreenSaver"); });
  }

 private:
  std::string previous_;
  pid_t daemon_ = 0;
  pid_t saver_ = 0;
  bool ready_ = false;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ScreenLockDBus, LockGoesToTheSessionsLogindObjectElseToTheScreenSaver) {
  DBusScreenLocker locker;
  const auto byLogind = lockAndWait(locker);
  EXPECT_EQ(byLogind.failure, "");
  EXPECT_EQ(byLogind.by, "logind");
  EXPECT_NE(callsOn("--system", "org.freedesktop.login1", "/org/freedesktop/login1/session/c1")
                .find("\"Lock\""),
            std::string::npos);
  if (!haveSessionBus()) return;
  EXPECT_FALSE(screenSaverActive());

  // No session id and no GetSessionByPID in the mock: logind cannot name the session.
  const std::string id = std::getenv("XDG_SESSION_ID");
  unsetenv("XDG_SESSION_ID");
  const auto bySaver = lockAndWait(locker);
  EXPECT_EQ(bySaver.failure, "");
  EXPECT_EQ(bySaver.by, "screen saver");
  EXPECT_TRUE(screenSaverActive());
  setActive(false);

  // Neither bus answers: the failure names both, it is never silent.
  const std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const std::string failure = lockAndWait(locker).failure;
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

// A lock counts for a request only when it came after the request's mark: a screen saver that
// was already on (blanking, maybe without locking) proves nothing. Where the desktop sets
// logind's LockedHint, the hint decides, read afresh when asked to.
TEST(ScreenLockDBus, OnlyALockAfterTheMarkCountsAndLogindsHintDecidesWhereItIsSet) {
  DBusLockState state;
  Reports reports;
  auto watch = state.watch([&](bool locked) { reports.add(locked); });
  if (haveSessionBus()) {
    setActive(true);
    ASSERT_TRUE(reports.waitFor(1));
    const uint64_t before = state.mark();
    EXPECT_FALSE(state.lockedSince(before, false));
    EXPECT_FALSE(state.lockedSince(before, true));

    setActive(false);
    ASSERT_TRUE(reports.waitFor(2));
    const uint64_t asked = state.mark();
    setActive(true);
    ASSERT_TRUE(reports.waitFor(3));
    EXPECT_TRUE(state.lockedSince(asked, false));
    EXPECT_TRUE(state.lockedSince(asked, true));
    EXPECT_FALSE(state.lockedSince(state.mark(), true)) << "a later request's lock";
    setActive(false);
    ASSERT_TRUE(reports.waitFor(4));
    EXPECT_FALSE(state.lockedSince(asked, true)) << "unlocked since";
  }
  // The hint is read afresh: no report of the watch is needed.
  const uint64_t asked = state.mark();
  setLockedHint(true);
  EXPECT_TRUE(state.lockedSince(asked, true));
  setLockedHint(false);
  EXPECT_FALSE(state.lockedSince(asked, true));
  if (haveSessionBus()) {
    // This desktop sets the hint: a screen saver that comes on without it locked nothing.
    const uint64_t again = state.mark();
    setActive(true);
    ASSERT_TRUE(waitUntil([&] { return state.mark() > again; }));
    EXPECT_FALSE(state.lockedSince(again, true));
    setActive(false);
  }
}

// The host may start before the desktop's screen saver: the lock state must follow whichever
// service decides now, in isLocked() and in the watch alike.
TEST(ScreenLockDBus, AScreenSaverThatComesLaterDecidesAndLogindAgainWhenItLeaves) {
  OwnSessionBus bus;
  ASSERT_TRUE(bus.ready());
  DBusLockState state;
  Reports reports;
  auto watch = state.watch([&](bool locked) { reports.add(locked); });

  setLockedHint(true);  // no screen saver yet: logind's hint decides
  ASSERT_TRUE(reports.waitFor(1));
  EXPECT_TRUE(state.isLocked());

  ASSERT_TRUE(bus.startScreenSaver());  // inactive: the screen is not locked after all
  ASSERT_TRUE(reports.waitFor(2));
  EXPECT_FALSE(state.isLocked());
  // Reading the state asks no service: it cannot wait on a bus.
  const auto asked = [] {
    return count(callsOn("--session", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"),
                 "\"GetActive\"");
  };
  const size_t before = asked();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(state.isLocked());
  EXPECT_EQ(asked(), before);

  setActive(true);
  ASSERT_TRUE(reports.waitFor(3));
  EXPECT_TRUE(state.isLocked());

  setLockedHint(false);
  ASSERT_TRUE(bus.stopScreenSaver());  // gone: logind's hint (now unlocked) decides again
  ASSERT_TRUE(reports.waitFor(4));
  EXPECT_FALSE(state.isLocked());
  setLockedHint(true);
  ASSERT_TRUE(reports.waitFor(5));
  EXPECT_TRUE(state.isLocked());
  setLockedHint(false);
  ASSERT_TRUE(reports.waitFor(6));
  EXPECT_THAT(reports.seen(), testing::ElementsAre(true, false, true, false, true, false));
}

// A lock request never waits on the caller's thread, not even for a logind that does not answer.
TEST(ScreenLockDBus, LockReturnsAtOnceWhileLogindDoesNotAnswer) {
  const auto flag = std::filesystem::path(std::getenv("TAVRIN_ENV_DIR")) / "logind-answers";
  auto setLock = [](const std::string& code) {
    return commandOutput("gdbus call --system --dest org.freedesktop.login1 --object-path "
               "/org/freedesktop/login1/session/c1 --method org.freedesktop.DBus.Mock.AddMethod "
               "org.freedesktop.login1.Session Lock '' '' \"" + code + "\"");
  };
  setLock("import os, time\nwhile not os.path.exists('" + flag.string() + "'): time.sleep(0.02)");
  DBusScreenLocker locker;
  std::promise<ScreenLocker::Result> answer;
  auto answered = answer.get_future();
  locker.lock([&answer](ScreenLocker::Result result) { answer.set_value(std::move(result)); });
  // lock() came back while logind still holds the request.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::ofstream(flag).put('1');
  const auto result = answered.get();
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.by, "logind");
  std::filesystem::remove(flag);
  setLock("self.EmitSignal('', 'Lock', '', [])");
}

// A bus that stopped answering keeps neither a new connection nor a fresh read of the lock state
// for longer than they are given: the host's quit waits on both.
TEST(ScreenLockDBus, ABusThatStoppedAnsweringIsGivenUpOnInTime) {
  const std::string config = std::string(std::getenv("TAVRIN_ENV_DIR")) + "/system-bus.conf";
  const int bus = std::atoi(commandOutput("pgrep -f 'config-file=" + config + "'").c_str());
  ASSERT_GT(bus, 0);
  DBusLockState state;
  ASSERT_EQ(kill(bus, SIGSTOP), 0);
  std::string failure;
  EXPECT_FALSE(gdbus::openBus(gdbus::Bus::system, &failure, 300));
  EXPECT_FALSE(failure.empty());
  EXPECT_FALSE(state.lockedSince(state.mark(), true));
  ASSERT_EQ(kill(bus, SIGCONT), 0);
  EXPECT_TRUE(gdbus::openBus(gdbus::Bus::system, &failure, 3000)) << failure;
}

}  // namespace
}  // namespace tavrin
