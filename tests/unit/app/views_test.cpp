// The add-device window and the panel's log lines, on Qt's offscreen platform with a fake clock.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QPointer>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QLabel>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>

#include "app/add_device_window.h"
#include "app/panel.h"
#include "app/terminal_pairing.h"
#include "platform/fake/fake_clock.h"
#include "support/temp_home.h"
#include "transport/pairing_manager.h"
#include "unit/hostcore/log_capture.h"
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
    s.loginItem = loginItem;
    s.permissions = permissions;
    s.listener = [](const HostIdentity&) { return std::make_shared<test::IdleListener>(); };
    s.interfaces = [this] { return interfaces; };
    s.advertise = false;
    s.supportFolder = folder / "support";
    model = std::make_unique<HostModel>(std::move(s));
  }
  // This computer's interface addresses as the model reads them, at every read.
  InterfaceAddresses interfaces = {{"en0", "192.168.1.5"}};
  std::shared_ptr<test::FakeLoginItem> loginItem = std::make_shared<test::FakeLoginItem>();
  std::shared_ptr<test::FixedPermissions> permissions = std::make_shared<test::FixedPermissions>();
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

TEST(AddDeviceWindow, WithoutAnAddressToOfferSaysWhyInsteadOfShowingALink) {
  const std::string unreachable = "どの端末からもこの Mac に接続できません";
  Views v;
  v.interfaces = {{"eth0", "192.0.2.2"}};
  AddDeviceWindow window(*v.model);
  window.show();
  spin(50);
  EXPECT_TRUE(showsSoon(window, unreachable));
  EXPECT_TRUE(shows(window, "192.0.2.2（eth0）は、端末からの接続を受け付けるアドレス（プライベート "
                            "LAN・リンクローカル・Tailscale）の範囲の外です。"));
  EXPECT_TRUE(window.link().empty());
  EXPECT_TRUE(window.qrImage().isNull());
  EXPECT_EQ(button(window, "リンクをコピー"), nullptr);

  // On a network at last, the button makes a link with its address.
  v.interfaces = {{"eth0", "192.0.2.2"}, {"wlan0", "192.168.1.7"}};
  QAbstractButton* again = button(window, "新しい登録リンクと QR コードを作成");
  ASSERT_NE(again, nullptr);
  again->click();
  EXPECT_TRUE(showsSoon(window, "残り 5 分 0 秒・1 回だけ使えます"));
  EXPECT_FALSE(shows(window, unreachable));
  EXPECT_NE(window.link().find("&a=192.168.1.7&p=47800&"), std::string::npos) << window.link();
  const std::string token = tokenOf(window.link());

  // Off the network again: the shown link stops working and the window says why.
  v.interfaces = {};
  window.refresh();
  EXPECT_TRUE(showsSoon(window, unreachable));
  EXPECT_TRUE(shows(window, "有線 LAN・Wi-Fi・Tailscale のどれにもつながっていません。"));
  EXPECT_TRUE(window.link().empty());
  window.copyLink();
  EXPECT_FALSE(v.model->pairing().consume(token));
  window.close();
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

// The terminal's QR code read back: module rows from the half blocks, escapes dropped.
std::vector<std::string> modulesOf(const std::string& text) {
  const std::string plain = std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
  std::vector<std::string> rows;
  std::istringstream lines(plain);
  for (std::string line; std::getline(lines, line);) {
    std::string upper, lower;
    for (size_t i = 0; i < line.size();) {
      const auto take = [&](const char* glyph, char u, char l) {
        const size_t n = std::strlen(glyph);
        if (line.compare(i, n, glyph) != 0) return false;
        upper += u;
        lower += l;
        i += n;
        return true;
      };
      if (!take("█", '#', '#') && !take("▀", '#', '.') && !take("▄", '.', '#') && !take(" ", '.', '.'))
        return {};  // anything else is no QR line
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

std::vector<std::string> expectedModules(const std::string& link) {
  const auto qr = PairingManager::qrImage(link, 1);
  std::vector<std::string> rows;
  for (int y = 0; y < qr->height; ++y) {
    std::string row;
    for (int x = 0; x < qr->width; ++x)
      row += qr->pixels[size_t(y) * size_t(qr->width) + size_t(x)] < 128 ? '#' : '.';
    rows.push_back(row);
  }
  if (rows.size() % 2 != 0) rows.push_back(std::string(rows.front().size(), '.'));
  return rows;
}

// The links printed so far, in order.
std::vector<std::string> linksIn(const std::string& text) {
  std::vector<std::string> links;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("kvl://pair?", 0) == 0) links.push_back(line);
  return links;
}

bool printsSoon(const std::ostringstream& out, const std::string& text, int ms = 15000) {
  QElapsedTimer timer;
  timer.start();
  while (out.str().find(text) == std::string::npos && timer.elapsed() < ms)
    app().processEvents(QEventLoop::AllEvents, 20);
  return out.str().find(text) != std::string::npos;
}

TEST(TerminalPairing, PrintsALinkAndItsQrCodeANewOneAtExpiryUntilADevicePairs) {
  EXPECT_TRUE(TerminalPairing::requested({"tavrin-host", "--pair-in-terminal"}));
  EXPECT_FALSE(TerminalPairing::requested({"tavrin-host", "--measure"}));

  test::LogCapture log;
  Views v;
  std::ostringstream out;
  TerminalPairing pairing(*v.model, out);
  pairing.start();
  ASSERT_EQ(linksIn(out.str()).size(), 1u) << out.str();
  const std::string first = linksIn(out.str())[0];
  EXPECT_NE(first.find("&a=192.168.1.5&p=47800&"), std::string::npos) << first;
  EXPECT_EQ(out.str().rfind("tavrin-host: devices reach this host on TCP port 47800 at: 192.168.1.5\n",
                            0),
            0u)
      << "the addresses the link carries come first: " << out.str();
  EXPECT_NE(out.str().find("残り 5 分 0 秒・1 回だけ使えます"), std::string::npos);
  // The QR code is the link's, every module in place.
  std::vector<std::string> printed;
  {
    std::istringstream lines(out.str());
    std::string qrLines;
    for (std::string line; std::getline(lines, line);)
      if (line.find("\x1b[") != std::string::npos) qrLines += line + "\n";
    printed = modulesOf(qrLines);
  }
  EXPECT_EQ(printed, expectedModules(first));

  // The link expires: it stops working and a new one is printed.
  v.clock.advance(300s);
  ASSERT_TRUE(printsSoon(out, "有効期限が切れました"));
  ASSERT_EQ(linksIn(out.str()).size(), 2u) << "the same tick prints the new link";
  EXPECT_FALSE(v.model->pairing().consume(tokenOf(first)));
  const std::string second = linksIn(out.str())[1];
  EXPECT_NE(tokenOf(second), tokenOf(first));

  // A device pairs with it (one use): the terminal says so and mints no more.
  ASSERT_TRUE(v.model->pairing().consume(tokenOf(second)));
  EXPECT_FALSE(v.model->pairing().consume(tokenOf(second)));
  v.model->session()->onPaired("iPad");
  EXPECT_TRUE(printsSoon(out, "✅ iPad を登録しました"));
  EXPECT_FALSE(pairing.active());
  v.clock.advance(600s);
  spin(1200);
  EXPECT_EQ(linksIn(out.str()).size(), 2u);

  // The token is the user's to see in the terminal, never the log's.
  EXPECT_EQ(log.text().find(tokenOf(first)), std::string::npos);
  EXPECT_EQ(log.text().find(tokenOf(second)), std::string::npos);
}

TEST(TerminalPairing, WithoutAnAddressToOfferSaysWhyOnceAndPrintsALinkWhenOneComes) {
  Views v;
  v.interfaces = {{"docker0", "172.17.0.1"}, {"eth0", "192.0.2.2"}, {"wlan0", "203.0.113.9"}};
  std::ostringstream out;
  TerminalPairing pairing(*v.model, out);
  pairing.start();
  const std::string said =
      "どの端末からもこの Mac に接続できません\n"
      "192.0.2.2（eth0）、203.0.113.9（wlan0）は、端末からの接続を受け付けるアドレス（プライベート "
      "LAN・リンクローカル・Tailscale）の範囲の外です。\n";
  EXPECT_EQ(out.str(), said);

  // Looked at again every second; the same reason is not repeated, a new one is said.
  v.clock.advance(1s);
  spin(1200);
  EXPECT_EQ(out.str(), said);
  v.interfaces = {{"docker0", "172.17.0.1"}};
  ASSERT_TRUE(printsSoon(out, "172.17.0.1（docker0）は、端末がつなぐネットワーク（有線 LAN・Wi-Fi・"
                              "Tailscale）ではありません。"));

  v.interfaces = {{"docker0", "172.17.0.1"}, {"eth0", "10.1.2.3"}};
  ASSERT_TRUE(printsSoon(out, "kvl://pair?"));
  ASSERT_EQ(linksIn(out.str()).size(), 1u);
  EXPECT_NE(linksIn(out.str())[0].find("&a=10.1.2.3&p=47800&"), std::string::npos);
  EXPECT_NE(out.str().find("tavrin-host: devices reach this host on TCP port 47800 at: 10.1.2.3\n"),
            std::string::npos);
  EXPECT_TRUE(pairing.active());
}

TEST(TerminalPairing, EndingBeforeAPairingForgetsTheToken) {
  Views v;
  std::string token;
  {
    std::ostringstream out;
    TerminalPairing pairing(*v.model, out);
    pairing.start();
    ASSERT_EQ(linksIn(out.str()).size(), 1u);
    token = tokenOf(linksIn(out.str())[0]);
  }
  EXPECT_FALSE(v.model->pairing().consume(token));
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

// Runs the event loop until `done()` holds (or a generous bound has passed); returns done().
bool soon(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 15000) app().processEvents(QEventLoop::AllEvents, 20);
  return done();
}

QCheckBox* switchOf(QWidget& window, std::string_view text) {
  for (auto* box : window.findChildren<QCheckBox*>())
    if (box->accessibleName() == QString::fromUtf8(text.data(), int(text.size()))) return box;
  return nullptr;
}

// Changes of the model change the panel's widgets in place: every button and switch stays the
// same object (a press, the focus and its accessibility object with it), switches show the
// model's values without calling back, and rows come and go with their condition.
TEST(MenuPanel, ChangesOfTheModelUpdateThePanelInPlace) {
  Views v;
  v.permissions->input = false;
  MenuPanel panel(*v.model, [] {});
  panel.show();  // showing refreshes the permissions
  ASSERT_TRUE(showsSoon(panel, "button:設定を開く"));
  std::vector<QPointer<QAbstractButton>> before;
  for (auto* b : panel.findChildren<QAbstractButton*>()) before.emplace_back(b);

  QPointer<QCheckBox> keepAwake =
      switchOf(panel, "待機中も Mac をスリープさせない（出先から接続するため）");
  QPointer<QCheckBox> login = switchOf(panel, "ログイン時に起動");
  ASSERT_TRUE(keepAwake && login);
  v.model->setKeepAwake(true);
  v.model->setMeasurementMode(true);
  v.permissions->input = true;
  v.model->refreshPermissions();
  EXPECT_TRUE(soon([&] { return !shows(panel, "button:設定を開く"); }));
  ASSERT_TRUE(keepAwake && login) << "the switches were made again";
  EXPECT_TRUE(keepAwake->isChecked());
  EXPECT_TRUE(switchOf(panel, "計測モード（計測用パッチを表示）")->isChecked());

  // A login item that cannot be registered: the switch shows off and the reason appears.
  v.loginItem->failure = "autostart is read-only";
  login->click();
  EXPECT_TRUE(showsSoon(panel, "設定できませんでした：autostart is read-only"));
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->isChecked());
  EXPECT_FALSE(v.model->launchAtLogin());
  v.loginItem->failure.clear();
  login->click();
  EXPECT_TRUE(soon([&] { return !shows(panel, "設定できませんでした：autostart is read-only"); }));
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->isChecked());
  EXPECT_TRUE(v.model->launchAtLogin());

  for (const auto& b : before) EXPECT_FALSE(b.isNull()) << "a button was made again";
  EXPECT_EQ(panel.findChildren<QAbstractButton*>().size(), before.size());
}

// The "削除" of the row showing `name`, or none.
QPointer<QAbstractButton> removeOf(QWidget& window, const std::string& name) {
  for (auto* l : window.findChildren<QLabel*>())
    if (l->isVisibleTo(&window) && l->text().toStdString() == name)
      for (QWidget* row = l->parentWidget(); row != nullptr; row = row->parentWidget())
        for (auto* b : row->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
          if (b->text() == QString::fromUtf8("削除")) return b;
  return nullptr;
}

// Device rows are kept by id: removing one device deletes its row only; the other row keeps
// its widgets. With none left the hint comes back.
TEST(MenuPanel, DeviceRowsComeAndGoByIdAndTheOthersStay) {
  PairedDevice pixel, ipad;
  Views v({"tavrin-host"}, [&](const std::filesystem::path& support) {
    std::filesystem::create_directories(support);
    FakeClock clock;
    DeviceStore store(support, {}, clock);
    pixel = store.add("Pixel 8", "key-1");
    ipad = store.add("iPad", "key-2");
  });
  MenuPanel panel(*v.model, [] {});
  panel.show();
  ASSERT_TRUE(showsSoon(panel, "Pixel 8") && showsSoon(panel, "iPad"));
  EXPECT_FALSE(shows(panel, "まだありません。「端末を追加」で QR コードを表示し、端末（Android・iPhone・iPad）で読み取ってください。"));
  QPointer<QAbstractButton> removePixel = removeOf(panel, "Pixel 8");
  QPointer<QAbstractButton> removeIpad = removeOf(panel, "iPad");
  ASSERT_TRUE(removePixel && removeIpad);
  ASSERT_NE(removePixel, removeIpad);

  v.model->removeDevice(pixel);
  v.runner.drain();  // the store reports its list through the main runner
  ASSERT_TRUE(soon([&] { return !shows(panel, "Pixel 8"); }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(removePixel.isNull());
  EXPECT_EQ(removeOf(panel, "iPad"), removeIpad.data());

  v.model->removeDevice(ipad);
  v.runner.drain();
  EXPECT_TRUE(showsSoon(panel, "まだありません。「端末を追加」で QR コードを表示し、端末（Android・iPhone・iPad）で読み取ってください。"));
  EXPECT_FALSE(shows(panel, "iPad"));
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
