#include "app/signal_quit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <csignal>
#include <functional>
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

TEST(SignalQuitDeathTest, ASecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app();
        SignalQuit quit([](int) {});
        raise(SIGINT);   // the quit begins (its call waits for the event loop)
        raise(SIGTERM);  // ends the process before the next line
        _exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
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

}  // namespace
}  // namespace tavrin
