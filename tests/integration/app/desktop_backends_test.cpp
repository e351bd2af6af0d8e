#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QUrl>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusReply>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/files_section.h"
#include "app/notices.h"
#include "app/settings.h"
#include "support/command_output.h"

namespace tavrin {
namespace {

// QCoreApplication keeps references to argc and argv, so they are static and live as long as the
// instance.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "app_desktop_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// The mock's recorded calls as text: simpler and sturdier than unpacking its variant list.
std::string recordedCallsText() {
  return test::commandOutput(
      "gdbus call --session --dest org.freedesktop.Notifications --object-path "
      "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls");
}

size_t inhibitorCount() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "ListInhibitors");
  QDBusMessage reply = QDBusConnection::systemBus().call(call);
  // A failed call gives the largest size_t, which matches none of the expected counts, so an error
  // cannot pass for "no inhibitors".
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

// Checks once before looking at the clock, so a condition that already holds succeeds without
// handling events. The limit is tested only between checks, so a slow check can overrun it.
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
  // Only the body is escaped, since notification servers may read it as markup; the title above
  // keeps its raw & and <B>.
  EXPECT_NE(calls.find("'接続元：&lt;i&gt;ローカル&lt;/i&gt; &amp; more'"), std::string::npos)
      << calls;
  notifier.requestPermission();
  // The check never holds, so this just runs the event loop for about 300 ms.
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
    // A repeated release must not take away the second inhibitor, so the count stays 1.
    keepAwake.release(first);  // released once only
    EXPECT_EQ(inhibitorCount(), 1u);
    (void)second;
  }
  // The second one was never released by hand; only the destructor can bring the count from 1 to
  // 0.
  EXPECT_TRUE(waitFor([] { return inhibitorCount() == 0; })) << "the owner releases what it holds";
}

TEST(X11Permissions, GrantedUnderXvfbAndNotWithoutAServer) {
  X11Permissions permissions;
  EXPECT_TRUE(permissions.screenRecording());
  EXPECT_TRUE(permissions.accessibility());
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string display = std::getenv("DISPLAY");
  setenv("DISPLAY", ":9999", 1);
  // The same object is asked again, so an answer remembered from the first server would fail here.
  EXPECT_FALSE(permissions.screenRecording());
  EXPECT_FALSE(permissions.accessibility());
  setenv("DISPLAY", display.c_str(), 1);
}

// Stands in for the desktop's opener of folders.
class FolderOpener : public QObject {
  Q_OBJECT

 public:
  std::vector<std::string> opened;

 public slots:
  void open(const QUrl& url) { opened.push_back(url.toLocalFile().toStdString()); }
};

// An invalid reply counts as not owned, so a caller that polls simply tries again.
bool sessionNameOwned(const char* name) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner");
  call << QString(name);
  const QDBusReply<bool> reply = QDBusConnection::sessionBus().call(call);
  return reply.isValid() && reply.value();
}

// The panel's "show in the file manager" must not wait on the bus: a file manager that takes
// its time gets its answer in through the event loop, and the folder opens instead only when
// none comes.
TEST(FileManagerReveal, ShowItemsDoesNotWaitForTheFileManager) {
  app();
  FolderOpener opener;
  QDesktopServices::setUrlHandler("file", &opener, "open");
  const auto flag = std::filesystem::path(std::getenv("TAVRIN_ENV_DIR")) / "file-manager-answers";
  const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--session",
                        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                        "org.freedesktop.FileManager1", nullptr};
  pid_t mock = 0;
  ASSERT_EQ(posix_spawn(&mock, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ASSERT_TRUE(waitFor([] { return sessionNameOwned("org.freedesktop.FileManager1"); }, 30000));
  // ShowItems answers once the flag file is there, and takes the flag away.
  QDBusMessage add = QDBusMessage::createMethodCall(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.DBus.Mock", "AddMethod");
  // This Python body runs inside the mock and holds back its answer until the flag exists.
  // Removing the flag tells the test that the wait is over.
  const QString wait = QString::fromStdString(
      "import os, time\nwhile not os.path.exists('" + flag.string() +
      "'): time.sleep(0.02)\nos.remove('" + flag.string() + "')");
  add << QString() << QString("ShowItems") << QString("ass") << QString() << wait;
  ASSERT_EQ(QDBusConnection::sessionBus().call(add).type(), QDBusMessage::ReplyMessage);

  revealInFileManager("/srv/answered/report.pdf");
  std::ofstream(flag).put('1');  // the answer comes only after the call returned
  ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(flag); }, 30000));
  // The flag is gone by now, so the mock stays in its loop and the fallback has to open the parent
  // folder.
  revealInFileManager("/srv/unanswered/notes.txt");  // this one never gets an answer
  EXPECT_TRUE(waitFor([&] { return !opener.opened.empty(); }, 30000));
  // Exactly one entry: had the answered call also fallen back, "/srv/answered" would be listed
  // too.
  EXPECT_EQ(opener.opened, std::vector<std::string>{"/srv/unanswered"});

  QDesktopServices::unsetUrlHandler("file");
  // The mock may still be stuck in its wait loop, so it is killed outright and then reaped.
  kill(mock, SIGKILL);
  waitpid(mock, nullptr, 0);
}

}  // namespace
}  // namespace tavrin

#include "desktop_backends_test.moc"
