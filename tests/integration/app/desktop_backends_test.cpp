#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusReply>
#include <cstdlib>

#include "app/notices.h"
#include "app/settings.h"

namespace tavrin {
namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "app_desktop_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// The mock's recorded calls as text: simpler and sturdier than unpacking its variant list.
std::string recordedCallsText() {
  std::string command =
      "gdbus call --session --dest org.freedesktop.Notifications --object-path "
      "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

size_t inhibitorCount() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "ListInhibitors");
  QDBusMessage reply = QDBusConnection::systemBus().call(call);
  if (reply.type() != QDBusMessage::ReplyMessage) return size_t(-1);
  const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
  size_t count = 0;
  list.beginArray();
  while (!list.atEnd()) {
    QString what, who, why, mode;
    uint uid = 0, pid = 0;
    list.beginStructure();
    list >> what >> who >> why >> mode >> uid >> pid;
    list.endStructure();
    ++count;
  }
  list.endArray();
  return count;
}

template <typename Check>
bool waitFor(Check check, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!check()) {
    if (timer.elapsed() > ms) return false;
    app().processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

TEST(DBusNotifier, PostsToTheNotificationServerWithTheBodyEscaped) {
  app();
  DBusNotifier notifier;
  notifier.post("A & <B> が接続しました", "接続元：<i>ローカル</i> & more");
  std::string calls;
  ASSERT_TRUE(waitFor([&] {
    calls = recordedCallsText();
    return calls.find("Notify") != std::string::npos;
  })) << calls;
  EXPECT_NE(calls.find("'Tavrin Host'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'A & <B> が接続しました'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'接続元：&lt;i&gt;ローカル&lt;/i&gt; &amp; more'"), std::string::npos)
      << calls;
  notifier.requestPermission();
  waitFor([] { return false; }, 300);  // the answer only logs; it must not crash
}

TEST(LogindKeepAwake, HoldsOneInhibitorPerAcquireUntilReleased) {
  app();
  ASSERT_EQ(inhibitorCount(), 0u);
  {
    LogindKeepAwake keepAwake;
    const uint32_t first = keepAwake.acquire("Tavrin Host：出先から接続できるように待機中");
    ASSERT_NE(first, 0u);
    EXPECT_EQ(inhibitorCount(), 1u);
    const uint32_t second = keepAwake.acquire("again");
    EXPECT_TRUE(waitFor([] { return inhibitorCount() == 2; }));
    keepAwake.release(first);
    EXPECT_TRUE(waitFor([] { return inhibitorCount() == 1; }));
    keepAwake.release(first);  // released once only
    EXPECT_EQ(inhibitorCount(), 1u);
    (void)second;
  }
  EXPECT_TRUE(waitFor([] { return inhibitorCount() == 0; })) << "the owner releases what it holds";
}

TEST(X11Permissions, GrantedUnderXvfbAndNotWithoutAServer) {
  X11Permissions permissions;
  EXPECT_TRUE(permissions.screenRecording());
  EXPECT_TRUE(permissions.accessibility());
  const std::string display = std::getenv("DISPLAY");
  setenv("DISPLAY", ":9999", 1);
  EXPECT_FALSE(permissions.screenRecording());
  EXPECT_FALSE(permissions.accessibility());
  setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace tavrin
