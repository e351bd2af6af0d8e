// The files section of the panel and the tray icon's drop target, on Qt's offscreen platform:
// what each transfer state shows, what the buttons and drops hand on.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QUrl>
#include <cstdlib>

#include "app/files_section.h"
#include "app/panel.h"
#include "app/status_item_drop.h"
#include "platform/fake/fake_clock.h"
#include "support/temp_home.h"
#include "unit/app/app_fakes.h"

namespace tavrin {
namespace {

using Kind = FileTransferState::Kind;

QApplication& app() {
  static int argc = 1;
  static char name[] = "app_files_view_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *instance;
}

std::vector<std::string> texts(QWidget& root) {
  std::vector<std::string> out;
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty())
      out.push_back(l->accessibleName().isEmpty() ? l->text().toStdString()
                                                  : l->accessibleName().toStdString());
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      out.push_back("button:" + b->text().toStdString() + (b->isEnabled() ? "" : "(disabled)"));
  }
  return out;
}

bool has(QWidget& root, const std::string& text) {
  for (const auto& t : texts(root))
    if (t == text) return true;
  return false;
}

QAbstractButton* button(QWidget& root, const std::string& text) {
  for (auto* b : root.findChildren<QAbstractButton*>())
    if (b->text().toStdString() == text) return b;
  return nullptr;
}

FileTransferItem item(std::string id, bool outgoing, FileTransferState state, uint64_t done = 0,
                      uint64_t size = 2'500'000) {
  FileTransferItem i;
  i.id = std::move(id);
  i.name = "photo.jpg";
  i.size = size;
  i.done = done;
  i.outgoing = outgoing;
  i.state = std::move(state);
  return i;
}

struct Recorded {
  std::vector<std::string> calls;
  FilesSectionActions actions() {
    FilesSectionActions a;
    a.chooseFiles = [this] { calls.push_back("choose"); };
    a.sendFiles = [this](const AppFeatures::Files& files) {
      std::string call = "send";
      for (const auto& f : files) call += " " + f.string();
      calls.push_back(call);
    };
    a.clearFinished = [this] { calls.push_back("clear"); };
    a.cancel = [this](const std::string& id) { calls.push_back("cancel " + id); };
    a.reveal = [this](const std::filesystem::path& p) { calls.push_back("reveal " + p.string()); };
    return a;
  }
};

TEST(FilesSection, HeaderAndDropZoneFollowTheConnection) {
  app();
  Recorded r;
  std::unique_ptr<QWidget> idle(makeFilesSection(
      {{item("f", true, FileTransferState::failed("切断しました"))}, false, "端末"}, r.actions()));
  EXPECT_TRUE(has(*idle, "ファイル"));
  EXPECT_TRUE(has(*idle, "button:一覧を消す"));
  EXPECT_TRUE(has(*idle, "button:端末 に送る…(disabled)"));
  EXPECT_FALSE(has(*idle, "ここかメニューバーのアイコンにファイルをドロップしても送れます。端末から届いたファイルは「ダウンロード」に保存します。"));

  std::unique_ptr<QWidget> connected(makeFilesSection({{}, true, "Pixel"}, r.actions()));
  EXPECT_FALSE(has(*connected, "button:一覧を消す"));
  EXPECT_TRUE(has(*connected, "button:Pixel に送る…"));
  EXPECT_TRUE(has(*connected, "ここかメニューバーのアイコンにファイルをドロップしても送れます。端末から届いたファイルは「ダウンロード」に保存します。"));
  button(*connected, "Pixel に送る…")->click();
  button(*idle, "一覧を消す")->click();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"choose", "clear"}));
}

TEST(FilesSection, EachStateShowsItsActionAndStatusLine) {
  app();
  FileTransferItem saved = item("d1", false, FileTransferState::of(Kind::done), 2'500'000);
  saved.savedURL = std::filesystem::path("/home/u/Downloads/photo.jpg");
  struct Case {
    FileTransferItem row;
    std::vector<std::string> shown;
    std::string press;   // a button to press, "" when none
    std::string called;  // what pressing it hands on
  };
  const std::vector<Case> cases = {
      {item("w", true, FileTransferState::of(Kind::waiting)),
       {"↑ photo.jpg", "送る順番を待っています", "button:取り消し"}, "取り消し", "cancel w"},
      {item("p", true, FileTransferState::of(Kind::preparing)),
       {"↑ photo.jpg", "準備中…", "button:取り消し"}, "", ""},
      {item("s", false, FileTransferState::of(Kind::sending), 1'200'000),
       {"↓ photo.jpg", "1.2 MB / 2.5 MB", "button:取り消し"}, "取り消し", "cancel s"},
      {item("v", false, FileTransferState::of(Kind::verifying)),
       {"↓ photo.jpg", "確かめています…"}, "", ""},
      {item("o", true, FileTransferState::of(Kind::done), 2'500'000),
       {"↑ photo.jpg", "送りました（2.5 MB）", "完了"}, "", ""},
      {saved, {"↓ photo.jpg", "受け取りました（2.5 MB）", "button:Finder で表示"}, "Finder で表示",
       "reveal /home/u/Downloads/photo.jpg"},
      {item("x", false, FileTransferState::failed("受け取った位置が合いません")),
       {"↓ photo.jpg", "受け取った位置が合いません"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.id);
    Recorded r;
    std::unique_ptr<QWidget> section(makeFilesSection({{c.row}, true, "Pixel"}, r.actions()));
    for (const auto& text : c.shown) EXPECT_TRUE(has(*section, text)) << text;
    const bool finished = c.row.state.finished();
    EXPECT_EQ(has(*section, "button:取り消し"), !finished);
    EXPECT_EQ(has(*section, "button:一覧を消す"), finished);
    if (!c.press.empty()) {
      button(*section, c.press)->click();
      EXPECT_EQ(r.calls, std::vector<std::string>{c.called});
    }
  }
}

TEST(FilesSection, LongNamesStayOnOneLineElidedInTheMiddle) {
  app();
  Recorded r;
  FileTransferItem row = item("l", true, FileTransferState::of(Kind::waiting));
  row.name = std::string(150, 'a') + "-middle-" + std::string(150, 'z') + ".pdf";
  std::unique_ptr<QWidget> section(makeFilesSection({{row}, true, "Pixel"}, r.actions()));
  section->resize(340, 400);
  section->show();
  app().processEvents();
  QLabel* title = nullptr;
  for (auto* l : section->findChildren<QLabel*>())
    if (l->accessibleName().toStdString() == "↑ " + row.name) title = l;
  ASSERT_NE(title, nullptr);
  const QString shown = title->text();
  EXPECT_TRUE(shown.startsWith(QString::fromUtf8("↑ aaa"))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("zzz.pdf")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_LE(title->fontMetrics().horizontalAdvance(shown), title->width());
}

TEST(FilesSection, EmptyFileSendingShowsAFullBar) {
  app();
  Recorded r;
  std::unique_ptr<QWidget> section(makeFilesSection(
      {{item("z", true, FileTransferState::of(Kind::sending), 0, 0)}, true, "Pixel"}, r.actions()));
  auto bars = section->findChildren<QProgressBar*>();
  ASSERT_EQ(bars.size(), 1);
  EXPECT_EQ(bars[0]->value(), bars[0]->maximum());
}

// Delivers a drag enter and a drop of `urls` (and text) to `target`; returns whether the
// drop was accepted.
bool dropOn(QWidget& target, const QList<QUrl>& urls, bool* entered = nullptr) {
  QMimeData data;
  if (!urls.isEmpty()) data.setUrls(urls);
  data.setText("text");
  QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &enter);
  if (entered) *entered = enter.isAccepted();
  QDropEvent drop(QPointF(2, 2), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &drop);
  return drop.isAccepted();
}

TEST(FilesSection, DroppingThreeFilesSendsEachByItself) {
  app();
  Recorded r;
  std::unique_ptr<QWidget> section(makeFilesSection({{}, true, "Pixel"}, r.actions()));
  QWidget* zone = nullptr;
  for (auto* w : section->findChildren<QWidget*>())
    if (w->acceptDrops()) zone = w;
  ASSERT_NE(zone, nullptr);
  bool entered = false;
  EXPECT_TRUE(dropOn(*zone,
                     {QUrl::fromLocalFile("/tmp/a.txt"), QUrl::fromLocalFile("/tmp/b c.txt"),
                      QUrl("https://example.com/x"), QUrl::fromLocalFile("/tmp/d.txt")},
                     &entered));
  EXPECT_TRUE(entered);
  app().processEvents();
  EXPECT_EQ(r.calls,
            (std::vector<std::string>{"send /tmp/a.txt", "send /tmp/b c.txt", "send /tmp/d.txt"}));
  dropOn(*zone, {}, &entered);
  EXPECT_FALSE(entered);  // a drag without files is refused
}

TEST(FilesSection, PanelShowsTheBlockWhileRowsAreListedEvenWhenNotConnected) {
  app();
  const auto folder = test::freshFolder("files-panel");
  SettingsStore settings("com.tavrinremote.host", folder / "settings");
  ManualTaskRunner runner;
  FakeClock clock;
  auto features = std::make_shared<test::RecordingFeatures>();
  HostModel::Services s;
  s.settings = &settings;
  s.mainRunner = &runner;
  s.arguments = {"tavrin-host"};
  s.clock = &clock;
  s.timers = &clock;
  s.notifier = std::make_shared<test::RecordingNotifier>();
  s.loginItem = std::make_shared<test::FakeLoginItem>();
  s.permissions = std::make_shared<test::FixedPermissions>();
  s.listener = [](const HostIdentity&) { return std::make_shared<test::IdleListener>(); };
  s.addresses = [] { return std::vector<std::string>{}; };
  s.advertise = false;
  s.supportFolder = folder / "support";
  s.features = features;
  HostModel model(std::move(s));
  MenuPanel panel(model, [] {});
  panel.setFilesSection([&model](QWidget* parent) { return makeFilesSection(model, parent); });
  app().processEvents();
  EXPECT_FALSE(has(panel, "ファイル"));

  ASSERT_TRUE(features->reports.onChange);
  features->reports.onChange({item("r", false, FileTransferState::failed("切断しました"))});
  EXPECT_EQ(model.transfers().size(), 1u);
  for (int i = 0; i < 50 && !has(panel, "ファイル"); ++i) app().processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(has(panel, "ファイル"));
  EXPECT_TRUE(has(panel, "button:端末 に送る…(disabled)"));
  EXPECT_TRUE(has(panel, "切断しました"));
}

TEST(StatusItemDrop, SearchesOnceASecondAndTakesFileDropsWhileConnected) {
  app();
  std::vector<std::function<void()>> pending;
  int attempts = 0;
  auto window = std::make_unique<QWidget>();
  bool connected = true;
  std::vector<AppFeatures::Files> delivered;
  StatusItemDrop::Environment environment;
  environment.after = [&](std::chrono::milliseconds delay, std::function<void()> work) {
    EXPECT_EQ(delay, StatusItemDrop::kSearchDelay);
    pending.push_back(std::move(work));
  };
  environment.findWindow = [&]() -> QWidget* { return ++attempts >= 4 ? window.get() : nullptr; };
  StatusItemDrop* drop = StatusItemDrop::install(
      [&] { return connected; },
      [&](const AppFeatures::Files& files) { delivered.push_back(files); }, environment);
  // The window shows up 3.5 s after start: the fourth search finds it.
  while (!pending.empty()) {
    auto next = std::move(pending.front());
    pending.erase(pending.begin());
    next();
  }
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(drop->target(), window.get());

  bool entered = false;
  EXPECT_TRUE(dropOn(*window, {QUrl::fromLocalFile("/tmp/1.txt"), QUrl::fromLocalFile("/tmp/2.txt")},
                     &entered));
  EXPECT_TRUE(entered);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (AppFeatures::Files{"/tmp/1.txt", "/tmp/2.txt"}));
  EXPECT_FALSE(dropOn(*window, {}, &entered));  // text only
  EXPECT_FALSE(entered);
  connected = false;
  EXPECT_FALSE(dropOn(*window, {QUrl::fromLocalFile("/tmp/3.txt")}, &entered));
  EXPECT_FALSE(entered);
  EXPECT_EQ(delivered.size(), 1u);
  delete drop;
}

TEST(StatusItemDrop, GivesUpAfterElevenSearches) {
  app();
  std::vector<std::function<void()>> pending;
  int attempts = 0;
  StatusItemDrop::Environment environment;
  environment.after = [&](std::chrono::milliseconds, std::function<void()> work) {
    pending.push_back(std::move(work));
  };
  environment.findWindow = [&]() -> QWidget* {
    ++attempts;
    return nullptr;
  };
  StatusItemDrop* drop = StatusItemDrop::install([] { return true; }, {}, environment);
  while (!pending.empty()) {
    auto next = std::move(pending.front());
    pending.erase(pending.begin());
    next();
  }
  EXPECT_EQ(attempts, 11);
  EXPECT_EQ(drop->target(), nullptr);
  delete drop;
}

TEST(StatusItemDrop, ATrayThatComesAfterTheSearchOrRestartsStillGetsTheDropTarget) {
  app();
  std::vector<std::function<void()>> pending;
  StatusItemDrop::Environment environment;
  environment.after = [&](std::chrono::milliseconds, std::function<void()> work) {
    pending.push_back(std::move(work));
  };
  QWidget* trayWindow = nullptr;  // no tray during the search
  environment.findWindow = [&] { return trayWindow; };
  std::vector<AppFeatures::Files> delivered;
  StatusItemDrop* drop = StatusItemDrop::install(
      [] { return true; }, [&](const AppFeatures::Files& files) { delivered.push_back(files); }, environment);
  while (!pending.empty()) {
    auto next = std::move(pending.front());
    pending.erase(pending.begin());
    next();
  }
  ASSERT_EQ(drop->target(), nullptr);

  // The tray starts and embeds the icon: its window is shown.
  auto first = std::make_unique<QWidget>();
  trayWindow = first.get();
  auto other = std::make_unique<QWidget>();
  other->show();  // any other window is left alone
  EXPECT_EQ(drop->target(), nullptr);
  first->show();
  EXPECT_EQ(drop->target(), first.get());
  EXPECT_TRUE(dropOn(*first, {QUrl::fromLocalFile("/tmp/a.txt")}));

  // The tray restarts: the icon gets a new window.
  first.reset();
  auto second = std::make_unique<QWidget>();
  trayWindow = second.get();
  second->show();
  EXPECT_EQ(drop->target(), second.get());
  EXPECT_TRUE(dropOn(*second, {QUrl::fromLocalFile("/tmp/b.txt")}));
  EXPECT_EQ(delivered, (std::vector<AppFeatures::Files>{{"/tmp/a.txt"}, {"/tmp/b.txt"}}));
  delete drop;
}

}  // namespace
}  // namespace tavrin
