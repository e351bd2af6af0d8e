#include "app/signal_quit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/quit_watchdog.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "signal_quit_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

// Runs the event loop until `done` holds, for at most 10 s.
bool processUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    app().processEvents(QEventLoop::WaitForMoreEvents, 100);
  return done();
}

void setHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void (*handlerOf(int signal))(int) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

void otherHandler(int) {}

TEST(SignalQuit, EachQuitSignalIsOneCallFromTheEventLoop) {
  app();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(SignalQuit::name(signal));
    std::vector<int> calls;
    SignalQuit quit([&calls](int s) { calls.push_back(s); });
    raise(signal);
    EXPECT_TRUE(calls.empty());  // nothing ran inside the handler
    EXPECT_TRUE(processUntil([&calls] { return !calls.empty(); }));
    app().processEvents();
    EXPECT_EQ(calls, std::vector<int>{signal});
  }
}

TEST(SignalQuit, DestructionPutsBackTheDispositionsFound) {
  app();
  setHandler(SIGTERM, otherHandler);
  {
    SignalQuit quit([](int) {});
    EXPECT_NE(handlerOf(SIGTERM), otherHandler);
    EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
  }
  EXPECT_EQ(handlerOf(SIGTERM), otherHandler);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  setHandler(SIGTERM, SIG_DFL);
}

TEST(SignalQuit, ASignalIgnoredAtStartStaysIgnored) {
  app();
  setHandler(SIGHUP, SIG_IGN);
  std::vector<int> calls;
  {
    SignalQuit quit([&calls](int s) { calls.push_back(s); });
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    raise(SIGHUP);
    raise(SIGTERM);  // the first signal that counts
    EXPECT_TRUE(processUntil([&calls] { return !calls.empty(); }));
  }
  EXPECT_EQ(calls, std::vector<int>{SIGTERM});
  setHandler(SIGHUP, SIG_DFL);
}

// Signals in a row (systemd stops a scope with SIGTERM and right after it SIGHUP; a closed
// terminal may send SIGHUP twice) are one request: one call, and the process lives on.
TEST(SignalQuit, SignalsInARowAreOneQuit) {
  app();
  const std::vector<std::vector<int>> rows = {
      {SIGTERM, SIGHUP}, {SIGHUP, SIGHUP}, {SIGINT, SIGINT, SIGTERM}};
  for (const auto& sent : rows) {
    std::vector<int> calls;
    std::atomic<int> arrivals{0};
    {
      SignalQuit quit([&calls](int s) { calls.push_back(s); }, [&arrivals](int) { ++arrivals; });
      for (const int signal : sent) raise(signal);
      EXPECT_TRUE(processUntil([&calls] { return !calls.empty(); }));
      for (const int signal : sent) raise(signal);  // and more while the quit runs
    }  // its thread has read every signal once the destructor returns
    app().processEvents();
    EXPECT_EQ(calls, std::vector<int>{sent.front()});
    EXPECT_EQ(arrivals, 1);
  }
}

// The quit's bound is armed from the signal's own thread: a GUI thread stuck in a call (here,
// one that never returns to its event loop) does not keep it from being armed.
TEST(SignalQuit, TheArrivalIsSeenWhileTheGuiThreadIsStuck) {
  app();
  std::vector<int> calls;
  std::mutex mutex;
  std::condition_variable arrivedCv;
  int arrived = 0;
  SignalQuit quit([&calls](int s) { calls.push_back(s); }, [&](int s) {
    std::lock_guard lock(mutex);
    arrived = s;
    arrivedCv.notify_all();
  });
  raise(SIGHUP);
  {
    std::unique_lock lock(mutex);  // the GUI thread waits here, never in its event loop
    EXPECT_TRUE(arrivedCv.wait_for(lock, 10s, [&] { return arrived != 0; }));
  }
  EXPECT_EQ(arrived, SIGHUP);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(processUntil([&calls] { return !calls.empty(); }));
  EXPECT_EQ(calls, std::vector<int>{SIGHUP});
}

// As the host wires them: a signal arms the bound on its own thread, and a GUI thread that is
// stuck in a call (it never returns to its event loop to run the quit) still ends in time.
TEST(QuitWatchdogDeathTest, ASignalEndsAStuckProcessWithinTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app();
        SignalQuit quit([](int) { _exit(0); }, [](int) { quit_watchdog::arm(50ms); });
        raise(SIGTERM);
        for (;;) pause();
      },
      testing::ExitedWithCode(quit_watchdog::kExitStatus), "quit did not finish within 50 ms");
}

TEST(QuitWatchdogDeathTest, AQuitThatDoesNotFinishEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first arm counts; a later one does not put the end off.
  EXPECT_EXIT(
      {
        quit_watchdog::arm(50ms);
        quit_watchdog::arm(std::chrono::hours(1));
        for (;;) pause();
      },
      testing::ExitedWithCode(quit_watchdog::kExitStatus), "quit did not finish within 50 ms");
}

// Its thread cannot start (the process has no threads left to give): the bound still holds, and
// the quit neither aborts nor runs on unbounded.
TEST(QuitWatchdogDeathTest, WithoutItsThreadATimerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        quit_watchdog::arm(50ms, [](std::function<void()>) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        for (;;) pause();
      },
      testing::ExitedWithCode(quit_watchdog::kExitStatus),
      "no watchdog thread; a timer bounds the quit instead(.|\n)*quit did not finish within 50 ms");
}

}  // namespace
}  // namespace tavrin
