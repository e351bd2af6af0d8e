// The files section of the panel and the tray icon's drop target, on Qt's offscreen platform:
// what each transfer state shows, what the buttons and drops hand on.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QUrl>
#include <cstdlib>

#include "app/files_section.h"
#include "app/panel.h"
#include "app/status_item_drop.h"
#include "platform/fake/fake_clock.h"
#include "support/temp_home.h"
#include "transport/device_store.h"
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

// What the user sees: the texts of the labels and buttons that are shown.
std::vector<std::string> texts(QWidget& root) {
  std::vector<std::string> out;
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&root)) continue;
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
    if (b->isVisibleTo(&root) && b->text().toStdString() == text) return b;
  return nullptr;
}

// The shown "取り消し" of the row titled `title` ("↑ name"), or none.
QAbstractButton* cancelOf(QWidget& root, const std::string& title) {
  for (auto* l : root.findChildren<QLabel*>())
    if (l->accessibleName().toStdString() == title)
      for (auto* b : l->parentWidget()->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(&root) && b->text() == QString::fromUtf8("取り消し")) return b;
  return nullptr;
}

// Where the row titled `title` sits in the section, from the top.
int topOf(QWidget& root, const std::string& title) {
  for (auto* l : root.findChildren<QLabel*>())
    if (l->accessibleName().toStdString() == title) return l->mapTo(&root, QPoint(0, 0)).y();
  return -1;
}

// A press of the left button on `target`, or its release.
void mouse(QWidget& target, QEvent::Type type) {
  const QPointF at = QRectF(target.rect()).center();
  QMouseEvent event(type, at, target.mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                    Qt::NoModifier);
  QApplication::sendEvent(&target, &event);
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

FileTransferItem named(std::string id, FileTransferState state, uint64_t done = 0) {
  FileTransferItem i = item(id, true, std::move(state), done, 10'000'000);
  i.name = id + ".bin";
  return i;
}

// The list changes as the transfer manager republishes it: progress, rows coming and going, a
// new order, a state reached. Each row stays the same widget for as long as its id is listed,
// shows its item's texts and sits where the list puts it.
TEST(FilesSection, UpdatesKeepEachRowByIdAndFollowTheList) {
  app();
  Recorded r;
  const auto sending = FileTransferState::of(Kind::sending);
  const auto waiting = FileTransferState::of(Kind::waiting);
  const auto preparing = FileTransferState::of(Kind::preparing);
  std::unique_ptr<FilesSection> section(makeFilesSection(
      {{named("a", sending, 1'000'000), named("b", waiting)}, true, "Pixel"}, r.actions()));
  section->resize(340, 600);
  section->show();
  QPointer<QAbstractButton> cancelA = cancelOf(*section, "↑ a.bin");
  QPointer<QAbstractButton> cancelB = cancelOf(*section, "↑ b.bin");
  ASSERT_TRUE(cancelA && cancelB);
  for (int step = 2; step <= 11; ++step) {
    section->update({{named("a", sending, step * 500'000), named("b", waiting)}, true, "Pixel"});
    const std::string count = std::to_string(step / 2) + (step % 2 ? ".5" : ".0");
    EXPECT_TRUE(has(*section, count + " MB / 10.0 MB"));
    EXPECT_EQ(cancelOf(*section, "↑ a.bin"), cancelA.data()) << "step " << step;
  }

  // A row comes in front, another leaves: the rows still listed keep their widgets.
  section->update({{named("c", preparing), named("a", sending, 6'000'000)}, true, "Pixel"});
  app().processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(cancelOf(*section, "↑ a.bin"), cancelA.data());
  EXPECT_FALSE(has(*section, "↑ b.bin"));
  EXPECT_TRUE(cancelB.isNull()) << "the row of a transfer no longer listed is deleted";
  EXPECT_TRUE(has(*section, "準備中…"));
  EXPECT_LT(topOf(*section, "↑ c.bin"), topOf(*section, "↑ a.bin"));
  section->update({{named("a", sending, 6'000'000), named("c", preparing)}, true, "Pixel"});
  app().processEvents();
  EXPECT_LT(topOf(*section, "↑ a.bin"), topOf(*section, "↑ c.bin"));

  // Finished: the row offers no cancel any more, says so, and "一覧を消す" appears.
  section->update({{named("a", FileTransferState::of(Kind::done), 10'000'000),
                    named("c", FileTransferState::failed("取り消しました"))},
                   false, "端末"});
  EXPECT_FALSE(has(*section, "button:取り消し"));
  EXPECT_TRUE(has(*section, "送りました（10.0 MB）"));
  EXPECT_TRUE(has(*section, "完了"));
  EXPECT_TRUE(has(*section, "取り消しました"));
  EXPECT_FALSE(has(*section, "10.0 MB / 10.0 MB"));
  EXPECT_TRUE(has(*section, "button:一覧を消す"));
  EXPECT_TRUE(has(*section, "button:端末 に送る…(disabled)"));
  section->update({{}, true, "Pixel"});
  EXPECT_FALSE(has(*section, "↑ a.bin"));
  EXPECT_FALSE(has(*section, "button:一覧を消す"));
  EXPECT_TRUE(r.calls.empty());
}

// A press on "取り消し", a list update, the release: the click lands and cancels the transfer.
TEST(FilesSection, APressHeldAcrossAnUpdateStillCancels) {
  app();
  Recorded r;
  const auto sending = FileTransferState::of(Kind::sending);
  std::unique_ptr<FilesSection> section(
      makeFilesSection({{named("a", sending, 1'000'000)}, true, "Pixel"}, r.actions()));
  section->resize(340, 400);
  section->show();
  app().processEvents();
  QAbstractButton* cancel = cancelOf(*section, "↑ a.bin");
  ASSERT_NE(cancel, nullptr);
  mouse(*cancel, QEvent::MouseButtonPress);
  EXPECT_TRUE(cancel->isDown());
  section->update({{named("a", sending, 2'000'000)}, true, "Pixel"});
  app().processEvents();
  mouse(*cancel, QEvent::MouseButtonRelease);
  EXPECT_EQ(r.calls, std::vector<std::string>{"cancel a"});
}

// The left button pressed, or released, at `at` in `window` as the window system delivers it:
// the press goes to the widget under the pointer, the release to that same widget at the point
// the pointer then has in it.
void windowMouse(QWidget& window, QEvent::Type type, QPoint at) {
  QWindow* handle = window.windowHandle();
  ASSERT_NE(handle, nullptr);
  if (type == QEvent::MouseButtonPress)
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, at);
  else
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, at);
}

// A press on the lower row's "取り消し"; the transfer above it finishes and moves below it while
// the button is held; the release at the same place clicks that "取り消し", and the rows then
// take their new order.
TEST(FilesSection, RowsStayInPlaceUnderAHeldPressAndMoveOnRelease) {
  app();
  Recorded r;
  const auto sending = FileTransferState::of(Kind::sending);
  std::unique_ptr<FilesSection> section(makeFilesSection(
      {{named("a", sending, 1'000'000), named("b", sending, 2'000'000)}, true, "Pixel"}, r.actions()));
  section->resize(340, 400);
  section->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(section.get()));
  QAbstractButton* cancelB = cancelOf(*section, "↑ b.bin");
  ASSERT_NE(cancelB, nullptr);
  const int topA = topOf(*section, "↑ a.bin");
  const int topB = topOf(*section, "↑ b.bin");
  ASSERT_LT(topA, topB);
  const QPoint at = cancelB->mapTo(section.get(), cancelB->rect().center());

  windowMouse(*section, QEvent::MouseButtonPress, at);
  ASSERT_TRUE(cancelB->isDown());
  section->update({{named("b", sending, 3'000'000), named("a", FileTransferState::of(Kind::done), 10'000'000)},
                   true, "Pixel"});
  app().processEvents();
  EXPECT_EQ(topOf(*section, "↑ b.bin"), topB) << "the held row moved";
  EXPECT_EQ(section->childAt(at), cancelB);
  windowMouse(*section, QEvent::MouseButtonRelease, at);
  EXPECT_EQ(r.calls, std::vector<std::string>{"cancel b"});

  app().processEvents();
  EXPECT_LT(topOf(*section, "↑ b.bin"), topOf(*section, "↑ a.bin"));
  EXPECT_TRUE(has(*section, "送りました（10.0 MB）"));
  EXPECT_TRUE(has(*section, "3.0 MB / 10.0 MB"));

  // Without a held press the list is followed at once.
  section->update({{named("a", FileTransferState::of(Kind::done), 10'000'000), named("b", sending, 4'000'000)},
                   true, "Pixel"});
  EXPECT_TRUE(has(*section, "4.0 MB / 10.0 MB"));
  app().processEvents();
  EXPECT_LT(topOf(*section, "↑ a.bin"), topOf(*section, "↑ b.bin"));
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

QWidget* dropZoneOf(QWidget& section) {
  for (auto* w : section.findChildren<QWidget*>())
    if (w->acceptDrops()) return w;
  return nullptr;
}

TEST(FilesSection, DroppingThreeFilesSendsEachByItself) {
  app();
  Recorded r;
  std::unique_ptr<QWidget> section(makeFilesSection({{}, true, "Pixel"}, r.actions()));
  QWidget* zone = dropZoneOf(*section);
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

// A source that proposes a move (the user holds Shift, or a file manager moving by default)
// gets a copy: the dropped file stays where it was. A source that offers no copy is refused.
TEST(FilesSection, ADropIsACopyWhateverTheSourceProposes) {
  app();
  Recorded r;
  std::unique_ptr<QWidget> section(makeFilesSection({{}, true, "Pixel"}, r.actions()));
  QWidget* zone = dropZoneOf(*section);
  ASSERT_NE(zone, nullptr);
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile("/tmp/moved.txt")});
  const Qt::DropActions both = Qt::CopyAction | Qt::MoveAction;
  QDragEnterEvent enter(QPoint(2, 2), both, &data, Qt::LeftButton, Qt::ShiftModifier);
  ASSERT_EQ(enter.proposedAction(), Qt::MoveAction);
  QApplication::sendEvent(zone, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
  QDragMoveEvent move(QPoint(3, 3), both, &data, Qt::LeftButton, Qt::ShiftModifier);
  QApplication::sendEvent(zone, &move);
  EXPECT_TRUE(move.isAccepted());
  EXPECT_EQ(move.dropAction(), Qt::CopyAction);
  QDropEvent drop(QPointF(3, 3), both, &data, Qt::LeftButton, Qt::ShiftModifier);
  QApplication::sendEvent(zone, &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
  app().processEvents();
  EXPECT_EQ(r.calls, std::vector<std::string>{"send /tmp/moved.txt"});

  QDragEnterEvent moveOnly(QPoint(2, 2), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(zone, &moveOnly);
  EXPECT_FALSE(moveOnly.isAccepted());
  QDropEvent moveDrop(QPointF(3, 3), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(zone, &moveDrop);
  EXPECT_FALSE(moveDrop.isAccepted());
  app().processEvents();
  EXPECT_EQ(r.calls.size(), 1u);
}

// Runs the event loop until `done` holds (or a generous while passes); whether it holds.
bool soon(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) app().processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// The panel with its files section over a model whose transfer list the test publishes.
struct PanelOverModel {
  // `pairedDevice`: a device paired before the host starts.
  explicit PanelOverModel(const std::string& pairedDevice = "") {
    app();
    folder = test::freshFolder("files-panel");
    if (!pairedDevice.empty()) {
      std::filesystem::create_directories(folder / "support");
      FakeClock storeClock;
      DeviceStore(folder / "support", {}, storeClock).add(pairedDevice, "key-1");
    }
    settings = std::make_unique<SettingsStore>("com.tavrinremote.host", folder / "settings");
    HostModel::Services s;
    s.settings = settings.get();
    s.mainRunner = &runner;
    s.arguments = {"tavrin-host"};
    s.clock = &clock;
    s.timers = &clock;
    s.notifier = std::make_shared<test::RecordingNotifier>();
    s.loginItem = std::make_shared<test::FakeLoginItem>();
    s.permissions = std::make_shared<test::FixedPermissions>();
    s.listener = [](const HostIdentity&) { return std::make_shared<test::IdleListener>(); };
    s.interfaces = [] { return InterfaceAddresses{}; };
    s.advertise = false;
    s.supportFolder = folder / "support";
    s.features = features;
    model = std::make_unique<HostModel>(std::move(s));
    panel = std::make_unique<MenuPanel>(*model, [] {});
    panel->setFilesSection([this](QWidget* parent) { return makeFilesSection(*model, parent); });
    app().processEvents();
  }
  // Publishes `list` as the transfer manager does and waits until the panel shows `shown`.
  bool publish(const std::vector<FileTransferItem>& list, const std::string& shown) {
    features->reports.onChange(list);
    return soon([&] { return has(*panel, shown); });
  }

  std::filesystem::path folder;
  std::unique_ptr<SettingsStore> settings;
  ManualTaskRunner runner;
  FakeClock clock;
  std::shared_ptr<test::RecordingFeatures> features = std::make_shared<test::RecordingFeatures>();
  std::unique_ptr<HostModel> model;
  std::unique_ptr<MenuPanel> panel;
};

TEST(FilesSection, PanelShowsTheBlockWhileRowsAreListedEvenWhenNotConnected) {
  PanelOverModel p;
  EXPECT_FALSE(has(*p.panel, "ファイル"));

  ASSERT_TRUE(p.features->reports.onChange);
  EXPECT_TRUE(p.publish({item("r", false, FileTransferState::failed("切断しました"))}, "ファイル"));
  EXPECT_EQ(p.model->transfers().size(), 1u);
  EXPECT_TRUE(has(*p.panel, "button:端末 に送る…(disabled)"));
  EXPECT_TRUE(has(*p.panel, "切断しました"));
}

// The panel follows the list in place: the running transfer's "取り消し" is the same button
// across ten updates of its progress, and a press held across an update still clicks it.
TEST(FilesSection, PanelKeepsTheCancelButtonOfARunningTransferAcrossUpdates) {
  PanelOverModel p;
  ASSERT_TRUE(p.features->reports.onChange);
  p.panel->show();
  const auto sending = FileTransferState::of(Kind::sending);
  ASSERT_TRUE(p.publish({named("a", sending, 1'500'000)}, "1.5 MB / 10.0 MB"));
  QPointer<QAbstractButton> cancel = cancelOf(*p.panel, "↑ a.bin");
  ASSERT_TRUE(cancel);
  for (int step = 1; step <= 10; ++step) {
    ASSERT_TRUE(p.publish({named("a", sending, step * 1'000'000)},
                          std::to_string(step) + ".0 MB / 10.0 MB"));
    EXPECT_EQ(cancelOf(*p.panel, "↑ a.bin"), cancel.data()) << "update " << step;
  }
  ASSERT_TRUE(cancel);

  int clicks = 0;
  QObject::connect(cancel, &QAbstractButton::clicked, [&clicks] { ++clicks; });
  mouse(*cancel, QEvent::MouseButtonPress);
  ASSERT_TRUE(p.publish({named("a", sending, 9'500'000)}, "9.5 MB / 10.0 MB"));
  ASSERT_TRUE(cancel);
  mouse(*cancel, QEvent::MouseButtonRelease);
  EXPECT_EQ(clicks, 1);
}

// The first transfer shows the files block above the devices: a press held on a device's "削除"
// keeps its place until the release, which clicks it, and the block appears after.
TEST(FilesSection, PanelKeepsItsLayoutUnderAHeldPress) {
  PanelOverModel p("Pixel 8");
  ASSERT_TRUE(p.features->reports.onChange);
  p.panel->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(p.panel.get()));
  ASSERT_TRUE(soon([&] { return button(*p.panel, "削除") != nullptr; }));
  QAbstractButton* remove = button(*p.panel, "削除");
  EXPECT_FALSE(has(*p.panel, "ファイル"));
  const QPoint at = remove->mapTo(p.panel.get(), remove->rect().center());

  windowMouse(*p.panel, QEvent::MouseButtonPress, at);
  ASSERT_TRUE(remove->isDown());
  p.features->reports.onChange({named("a", FileTransferState::of(Kind::sending), 1'000'000)});
  ASSERT_TRUE(soon([&] { return p.model->transfers().size() == 1; }));
  app().processEvents();
  EXPECT_FALSE(has(*p.panel, "ファイル"));
  EXPECT_EQ(p.panel->childAt(at), remove) << "the held button moved";
  windowMouse(*p.panel, QEvent::MouseButtonRelease, at);
  EXPECT_NE(p.panel->removalAlert(), nullptr) << "the click was lost";

  EXPECT_TRUE(soon([&] { return has(*p.panel, "1.0 MB / 10.0 MB"); }));
  EXPECT_TRUE(has(*p.panel, "ファイル"));
  EXPECT_GT(remove->mapTo(p.panel.get(), remove->rect().center()).y(), at.y());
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
