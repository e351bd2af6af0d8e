// The add-device window and the panel's log lines, on Qt's offscreen platform with a fake clock.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QLabel>
#include <cstdlib>
#include <ctime>

#include "app/add_device_window.h"
#include "app/panel.h"
#include "platform/fake/fake_clock.h"
#include "support/temp_home.h"
#include "unit/app/app_fakes.h"
#include "transport/connection_log.h"
#include "transport/device_store.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

QApplication& app() {
  static int argc = 1;
  static char name[] = "app_views_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *instance;
}

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) app().processEvents(QEventLoop::AllEvents, 20);
}

std::vector<std::string> texts(QWidget& window) {
  std::vector<std::string> out;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&window)) continue;
    if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty())
      out.push_back(l->text().toStdString());
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      out.push_back("button:" + b->text().toStdString() + (b->isEnabled() ? "" : "(disabled)"));
  }
  return out;
}

bool shows(QWidget& window, const std::string& text) {
  for (const auto& t : texts(window))
    if (t == text) return true;
  return false;
}

// Waits (running the event loop) until the window shows `text`: a busy machine may need more
// than one pass of the loop before a label or a timer tick lands.
bool showsSoon(QWidget& window, const std::string& text, int ms = 15000) {
  QElapsedTimer timer;
  timer.start();
  while (!shows(window, text) && timer.elapsed() < ms)
    app().processEvents(QEventLoop::AllEvents, 20);
  return shows(window, text);
}

QAbstractButton* button(QWidget& window, const std::string& text) {
  for (auto* b : window.findChildren<QAbstractButton*>())
    if (b->isVisibleTo(&window) && b->text().toStdString() == text) return b;
  return nullptr;
}

struct Views {
  // `prepare` fills the support folder (paired devices, connection log) before the model reads it.
  explicit Views(std::vector<std::string> args = {"tavrin-host"},
                 const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    app();
    folder = test::freshFolder("views");
    if (prepare) prepare(folder / "support");
    settings = std::make_unique<SettingsStore>("com.tavrinremote.host", folder);
    HostModel::Services s;
    s.settings = settings.get();
    s.mainRunner = &runner;
    s.arguments = std::move(args);
    s.clock = &clock;
    s.timers = &clock;
    s.notifier = std::make_shared<test::RecordingNotifier>();
    s.loginItem = std::make_shared<test::FakeLoginItem>();
    s.permissions = std::make_shared<test::FixedPermissions>();
    s.listener = [](const HostIdentity&) { return std::make_shared<test::IdleListener>(); };
    s.addresses = [] { return std::vector<std::string>{}; };
    s.advertise = false;
    s.supportFolder = folder / "support";
    model = std::make_unique<HostModel>(std::move(s));
  }
  std::filesystem::path folder;
  std::unique_ptr<SettingsStore> settings;
  ManualTaskRunner runner;
  FakeClock clock;
  std::unique_ptr<HostModel> model;
};

std::string tokenOf(const std::string& link) { return link.substr(link.size() - 22); }

TEST(AddDeviceWindow, CountsDownExpiresAndForgetsTheToken) {
  Views v;
  AddDeviceWindow window(*v.model);
  window.show();
  spin(50);
  ASSERT_FALSE(window.link().empty());
  EXPECT_FALSE(window.qrImage().isNull());
  EXPECT_TRUE(showsSoon(window, "残り 5 分 0 秒・1 回だけ使えます"));
  EXPECT_TRUE(showsSoon(window, "button:リンクをコピー"));

  v.clock.advance(1500ms);
  spin(1200);  // one tick of the window's timer
  EXPECT_TRUE(showsSoon(window, "残り 4 分 58 秒・1 回だけ使えます"));

  window.copyLink();
  spin(50);
  EXPECT_TRUE(showsSoon(window, "button:コピーしました"));
  window.copyLink();
  spin(50);
  EXPECT_TRUE(showsSoon(window, "button:コピーしました")) << "copying twice keeps the label";

  const std::string token = tokenOf(window.link());
  v.clock.advance(300s);
  spin(1200);
  EXPECT_TRUE(showsSoon(window, "有効期限が切れました"));
  EXPECT_TRUE(window.link().empty());
  EXPECT_FALSE(v.model->pairing().consume(token)) << "the expiry tick forgets the token";

  QAbstractButton* again = button(window, "新しい登録リンクと QR コードを作成");
  ASSERT_NE(again, nullptr);
  again->click();
  spin(50);
  EXPECT_TRUE(showsSoon(window, "残り 5 分 0 秒・1 回だけ使えます"));
  const std::string fresh = tokenOf(window.link());
  window.close();
  EXPECT_FALSE(v.model->pairing().consume(fresh)) << "closing the window forgets the token";
}

TEST(AddDeviceWindow, ANegativeLifetimeIsBornExpiredAndAHugeOneCountsWithoutOverflow) {
  {
    Views v({"tavrin-host", "--pair-lifetime", "-5"});
    AddDeviceWindow window(*v.model);
    window.show();
    spin(50);
    EXPECT_TRUE(showsSoon(window, "有効期限が切れました"));
    window.copyLink();
    EXPECT_FALSE(shows(window, "button:コピーしました"));
  }
  {
    Views v({"tavrin-host", "--pair-lifetime", "1e300"});
    AddDeviceWindow window(*v.model);
    window.show();
    // The countdown appears once the window has built its rows (later on a busy machine).
    const auto counting = [&] {
      for (const auto& t : texts(window))
        if (t.rfind("残り ", 0) == 0) return t;
      return std::string();
    };
    QElapsedTimer timer;
    timer.start();
    while (counting().empty() && timer.elapsed() < 15000) app().processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(counting().rfind("残り ", 0), 0u);
    EXPECT_EQ(counting().find("-"), std::string::npos) << counting();
    window.close();
  }
}

TEST(MenuPanel, LogLines) {
  setenv("TZ", "UTC", 1);
  tzset();
  ConnectionLog::Entry entry;
  entry.time = std::chrono::system_clock::from_time_t(1772366400);  // 2026-03-01 12:00 UTC
  entry.event = "connect";
  entry.device = "Pixel 8";
  entry.via = "ローカル";
  EXPECT_EQ(MenuPanel::logLine(entry), "3/1 12:00 接続 Pixel 8（ローカル）");
  entry.event = "lost";  // any other event reads as a disconnection
  EXPECT_EQ(MenuPanel::logLine(entry), "3/1 12:00 切断 Pixel 8（・0 秒）");
  entry.reason = "接続が切れました";
  entry.durationSec = 3725;
  EXPECT_EQ(MenuPanel::logLine(entry), "3/1 12:00 切断 Pixel 8（接続が切れました・1 時間 2 分）");
}

TEST(MenuPanel, IdlePanelRows) {
  Views v;
  MenuPanel panel(*v.model, [] {});
  spin(50);
  const auto t = texts(panel);
  EXPECT_TRUE(showsSoon(panel, "接続を待っています"));
  EXPECT_TRUE(showsSoon(panel, "まだありません"));
  EXPECT_FALSE(shows(panel, "button:切断"));
  EXPECT_FALSE(shows(panel, "button:隠すのをやめる"));
  EXPECT_TRUE(showsSoon(panel, "通信は TLS 1.3 で暗号化されています。証明書の指紋：" +
                               v.model->fingerprint().substr(0, 16) + "…"));
  EXPECT_EQ(panel.width(), 360);
  EXPECT_EQ(panel.height(), 660);
}

// Text from outside (a device's name, a disconnect reason) never widens the panel: however long
// and unbroken, every button and switch stays inside the panel and can be clicked there.
TEST(MenuPanel, LongUnbrokenOutsideTextsKeepEveryButtonInReach) {
  const std::string longName(64, 'W');
  const std::string longReason(80, 'R');
  Views v({"tavrin-host"}, [&](const std::filesystem::path& support) {
    std::filesystem::create_directories(support);
    FakeClock clock;
    DeviceStore store(support, {}, clock);
    store.add(longName, "key");
    ConnectionLog log(support / "connections.jsonl");
    log.append({std::chrono::system_clock::now(), "disconnect", longName, "", "", 5, longReason});
  });
  MenuPanel panel(*v.model, [] {});
  panel.show();
  ASSERT_TRUE(showsSoon(panel, longName));
  auto* scroll = panel.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  spin(50);
  EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
  EXPECT_EQ(panel.width(), 360);

  std::vector<QAbstractButton*> controls;
  for (auto* b : panel.findChildren<QAbstractButton*>())
    if (b->isVisibleTo(&panel)) controls.push_back(b);
  EXPECT_GE(controls.size(), 8u) << "remove, add device, open all, quit, the switches";
  for (QAbstractButton* b : controls) {
    SCOPED_TRACE(b->text().toStdString() + "/" + b->accessibleName().toStdString());
    scroll->ensureWidgetVisible(b);
    scroll->horizontalScrollBar()->setValue(0);  // the user has no horizontal scroll bar
    spin(20);
    const QRect inPanel(b->mapTo(&panel, QPoint(0, 0)), b->size());
    EXPECT_TRUE(scroll->viewport()->geometry().contains(QRect(b->mapTo(scroll, QPoint(0, 0)), b->size())));
    EXPECT_TRUE(panel.rect().contains(inPanel));
    QWidget* hit = panel.childAt(inPanel.center());
    EXPECT_TRUE(hit == b || (hit && b->isAncestorOf(hit))) << "covered or out of reach";
  }
  // The device with the long name can be removed: its "削除" opens the confirmation.
  QAbstractButton* remove = nullptr;
  for (QAbstractButton* b : controls)
    if (b->text() == "削除" && !remove) remove = b;
  ASSERT_NE(remove, nullptr);
  remove->click();
  spin(50);
  auto boxes = panel.findChildren<QMessageBox*>();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0]->text().toStdString().find(longName), std::string::npos);
  boxes[0]->reject();
}

}  // namespace
}  // namespace tavrin
