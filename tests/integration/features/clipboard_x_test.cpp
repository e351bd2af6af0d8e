// Clipboard sync on a real X server (Xvfb), as the session drives it: the session manager with
// the desktop clipboard (the Qt clipboard on the GUI thread) and a device on a fake control
// channel; other applications are separate X clients (xclip, and clipboard_owner for content
// with several types). The program runs its QGuiApplication on the main thread and the tests
// on a second thread. Every wait is for an event: a message, a read-back, or the clipboard
// watcher having looked at the change (counted through the pasteboard it reads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QBuffer>
#include <QtCore/QMetaObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/gui_task_runner.h"
#include "platform/linux/qt_pasteboard.h"
#include "session/session_clipboard.h"
#include "session/session_manager.h"
#include "support/command_output.h"
#include "support/gui_test_main.h"
#include "support/temp_home.h"
#include "unit/hostcore/log_capture.h"
#include "unit/session/session_fakes.h"
#include "unit/session/session_login.h"

namespace tavrin {
namespace {

using test::commandOutput;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr auto kPatience = 20s;

// Waits until `ready` holds, checking whenever `changed` is notified (or every 50 ms).
template <typename F>
bool waitUntil(std::mutex& mutex, std::condition_variable& changed, F ready) {
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 50ms)) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return ready();
  }
  return true;
}

void onGui(const std::function<void()>& work) {
  QMetaObject::invokeMethod(qApp, work, Qt::BlockingQueuedConnection);
}

// The Qt clipboard, counting how often the watcher polled it and how often it looked at a
// changed clipboard (each such poll reads the types once).
class ObservedPasteboard final : public Pasteboard {
 public:
  Contents save() override { return real_.save(); }
  void putMarkedText(const std::string& text) override { real_.putMarkedText(text); }
  void restore(const Contents& contents) override { real_.restore(contents); }
  uint64_t changeCount() override {
    bump(polls);
    return real_.changeCount();
  }
  std::vector<std::string> types() override {
    auto types = real_.types();
    bump(examined);
    return types;
  }
  std::optional<std::string> data(const std::string& type) override { return real_.data(type); }
  std::optional<std::string> text() override { return real_.text(); }
  void putText(const std::string& text) override { real_.putText(text); }
  void putPng(const std::string& png) override { real_.putPng(png); }

  // Waits until the watcher has looked at a change after the call (the change must be made
  // after `mark()` was taken).
  int mark() {
    std::lock_guard lock(mutex);
    return examined;
  }
  bool waitExamined(int since) {
    return waitUntil(mutex, changed, [&] { return examined > since; });
  }
  // Waits for a poll that starts after the call.
  bool waitNextPoll() {
    int since;
    {
      std::lock_guard lock(mutex);
      since = polls;
    }
    return waitUntil(mutex, changed, [&] { return polls > since + 1; });
  }

 private:
  void bump(int& counter) {
    {
      std::lock_guard lock(mutex);
      ++counter;
    }
    changed.notify_all();
  }
  QtPasteboard real_;
  std::mutex mutex;
  std::condition_variable changed;
  int polls = 0;
  int examined = 0;
};

// File transfers as the clipboard sees them: images to send are recorded, and the hooks the
// session manager sets are kept for the test to call.
struct RecordingFiles : SessionFiles {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sent;
  std::function<void(std::vector<uint8_t>)> onImage;
  std::function<bool()> accept;
  void sendClipboardImage(std::vector<uint8_t> png) override {
    {
      std::lock_guard lock(mutex);
      sent.emplace_back(png.begin(), png.end());
    }
    changed.notify_all();
  }
  void setClipboardHooks(std::function<void(std::vector<uint8_t>)> image,
                         std::function<bool()> acceptOffer) override {
    onImage = std::move(image);
    accept = std::move(acceptOffer);
  }
  std::vector<std::string> images() {
    std::lock_guard lock(mutex);
    return sent;
  }
  bool waitImages(size_t count) {
    return waitUntil(mutex, changed, [&] { return sent.size() >= count; });
  }
};

std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
  static const auto folder = test::freshFolder("clipboard");
  const auto path = folder / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// What another application reads from the clipboard as `type`.
std::string xclipRead(const std::string& type = "UTF8_STRING") {
  return commandOutput("xclip -selection clipboard -o -t " + type + " 2>/dev/null");
}

// Another application copies: xclip owns the clipboard with one type (its background process
// may take the selection after the command returned: wait until it serves the bytes).
void xclipCopy(const std::string& bytes, const std::string& type = "UTF8_STRING") {
  static int n = 0;
  const auto file = writeFile("copy" + std::to_string(++n), bytes);
  ASSERT_EQ(std::system(("xclip -selection clipboard -t " + type + " -i " + file.string()).c_str()),
            0);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (xclipRead(type) != bytes) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip never took the clipboard";
    std::this_thread::sleep_for(20ms);
  }
}

// Another application offering several types at once (clipboard_owner); ended when the test
// no longer needs it.
class OwnerProcess {
 public:
  explicit OwnerProcess(const std::vector<std::string>& representations) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>(CLIPBOARD_OWNER)};
      for (const auto& r : representations) argv.push_back(const_cast<char*>(r.c_str()));
      argv.push_back(nullptr);
      execv(CLIPBOARD_OWNER, argv.data());
      _exit(127);
    }
    close(out[1]);
    char line[16] = {};
    owned_ = read(out[0], line, sizeof line - 1) > 0 && std::string(line).rfind("owned", 0) == 0;
    close(out[0]);
  }
  ~OwnerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool owned() const { return owned_; }

 private:
  pid_t pid_ = -1;
  bool owned_ = false;
};

std::string pngOf(int shade, int width = 5, int height = 3) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(shade, 30, 90));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::string(bytes.constData(), size_t(bytes.size()));
}

class ClipboardX : public testing::Test {
 protected:
  void SetUp() override {
    clipboard = makeDesktopClipboard(guiTimers, pasteboard);
    SessionManager::Config config;
    config.hostID = "host-1";
    config.trust = trust;
    config.mainRunner = &guiRunner;
    config.addresses = [] { return std::vector<std::string>{}; };
    config.features.clipboard = clipboard;
    config.features.files = files;
    manager = SessionManager::create(std::move(config));
    connect();
  }
  void TearDown() override {
    sharing(false);
    manager.reset();
    onGui([this] { clipboard.reset(); });
  }

  void receive(const KVLEnvelope& envelope) {
    manager->queue().sync([&] { channel->receive(envelope); });
    // What the dispatcher posted to the main runner has run.
    manager->queue().sync([] {});
    onGui([] {});
  }
  void connect() {
    channel = test::logIn(*manager, *trust, key, clock);
    ASSERT_TRUE(manager->queue().sync([&] { return manager->hasSession(); }));
    settle();
  }
  void sharing(bool on) {
    KVLEnvelope settings;
    settings.mutable_clipboard_settings()->set_enabled(on);
    receive(settings);
  }
  void deviceSends(const std::string& text) {
    KVLEnvelope envelope;
    envelope.mutable_clipboard()->set_text(text);
    receive(envelope);
  }
  std::vector<std::string> sentTexts() {
    return manager->queue().sync([&] {
      std::vector<std::string> texts;
      for (const auto& e : channel->sent)
        if (e.has_clipboard()) texts.push_back(e.clipboard().text());
      return texts;
    });
  }
  // Lets the poll that is running finish and the sends it queued go out.
  void settle() {
    onGui([] {});
    manager->queue().sync([] {});
  }
  // Waits until the device has received `count` clipboard texts.
  std::vector<std::string> waitTexts(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (sentTexts().size() < count && std::chrono::steady_clock::now() < deadline) {
      pasteboard->waitNextPoll();
      settle();
    }
    return sentTexts();
  }
  // Waits until a whole poll has run after the call.
  void waitPoll() {
    ASSERT_TRUE(pasteboard->waitNextPoll());
    settle();
  }
  // Copies in another application and waits until the watcher has dealt with the change.
  void copyAndWait(const std::string& bytes, const std::string& type = "UTF8_STRING") {
    const int since = pasteboard->mark();
    xclipCopy(bytes, type);
    ASSERT_TRUE(pasteboard->waitExamined(since));
    settle();
  }

  FakeClock clock;
  GuiTaskRunner guiRunner;
  GuiTimerSource guiTimers;
  std::shared_ptr<ObservedPasteboard> pasteboard = std::make_shared<ObservedPasteboard>();
  std::shared_ptr<RecordingFiles> files = std::make_shared<RecordingFiles>();
  std::shared_ptr<SessionClipboard> clipboard;
  std::shared_ptr<test::FakeTrust> trust = std::make_shared<test::FakeTrust>();
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<test::FakeChannel> channel;
  test::DeviceKey key;
};

TEST_F(ClipboardX, TextFlowsBothWaysWithoutEchoesOnlyWhileSharingIsOn) {
  xclipCopy("there before sharing");
  ASSERT_EQ(xclipRead(), "there before sharing");
  sharing(true);
  copyAndWait("copied on the host");
  copyAndWait("copied on the host");  // the same text copied again
  EXPECT_THAT(sentTexts(), ElementsAre("copied on the host"));

  deviceSends("from the device \xE2\x9C\x93");
  EXPECT_EQ(xclipRead(), "from the device \xE2\x9C\x93");
  waitPoll();
  EXPECT_THAT(sentTexts(), ElementsAre("copied on the host"));

  // Sharing off: nothing flows either way, and a restart sends only what is copied later.
  sharing(false);
  xclipCopy("copied while off");
  deviceSends("sent while off");
  EXPECT_EQ(xclipRead(), "copied while off");
  sharing(true);
  xclipCopy("copied after the restart");
  EXPECT_THAT(waitTexts(2), ElementsAre("copied on the host", "copied after the restart"));
}

TEST_F(ClipboardX, MarkedAndOversizedContentIsNeverSent) {
  sharing(true);
  test::LogCapture log;
  const std::vector<std::vector<std::string>> marked = {
      {"text/plain=pw-concealed", "org.nspasteboard.ConcealedType="},
      {"text/plain=pw-transient", "org.nspasteboard.TransientType="},
      {"text/plain=otp-auto", "org.nspasteboard.AutoGeneratedType="},
      {"text/plain=pw-manager", "x-kde-passwordManagerHint=secret"},
  };
  // Each owner quits by itself when the next one takes the clipboard.
  std::vector<std::unique_ptr<OwnerProcess>> owners;
  for (const auto& representations : marked) {
    const int since = pasteboard->mark();
    owners.push_back(std::make_unique<OwnerProcess>(representations));
    ASSERT_TRUE(owners.back()->owned());
    ASSERT_TRUE(pasteboard->waitExamined(since)) << representations[0];
    settle();
  }
  copyAndWait(std::string(1'000'001, 'x'));
  copyAndWait(std::string(1'000'001, 'x'));
  EXPECT_THAT(sentTexts(), IsEmpty());

  xclipCopy(std::string(1'000'000, 'y'));
  const auto texts = waitTexts(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], std::string(1'000'000, 'y'));

  const std::string lines = log.text();
  for (const char* secret : {"pw-concealed", "pw-transient", "otp-auto", "pw-manager"})
    EXPECT_THAT(lines, Not(HasSubstr(secret)));
  const auto tooLarge = lines.find("clipboard: too large, not sent");
  ASSERT_NE(tooLarge, std::string::npos);
  EXPECT_EQ(lines.find("clipboard: too large, not sent", tooLarge + 1), std::string::npos);
}

TEST_F(ClipboardX, ImagesGoToTheFileTransfersAndDeviceImagesBecomeTheClipboardImage) {
  sharing(true);
  const std::string imageX = pngOf(10);
  xclipCopy(imageX, "image/png");
  ASSERT_TRUE(files->waitImages(1));
  EXPECT_EQ(files->images()[0], imageX);

  // Copying X, then a text, then X again sends X again.
  xclipCopy("T");
  ASSERT_THAT(waitTexts(1), ElementsAre("T"));
  xclipCopy(imageX, "image/png");
  ASSERT_TRUE(files->waitImages(2));
  EXPECT_EQ(files->images()[1], imageX);

  // A single copied image file (JPEG) goes as PNG.
  QImage photo(12, 7, QImage::Format_RGB32);
  photo.fill(Qt::darkGreen);
  const auto jpeg = writeFile("photo.jpg", "");
  ASSERT_TRUE(photo.save(QString::fromStdString(jpeg.string()), "JPEG"));
  xclipCopy("file://" + jpeg.string() + "\r\n", "text/uri-list");
  ASSERT_TRUE(files->waitImages(3));
  QImage sent;
  ASSERT_TRUE(sent.loadFromData(QByteArray::fromStdString(files->images()[2]), "PNG"));
  EXPECT_EQ(sent.size(), QSize(12, 7));

  // An image from the device, as the file transfers deliver it on the main queue.
  const std::string fromDevice = pngOf(200, 7, 7);
  ASSERT_TRUE(files->onImage);
  onGui([&] { files->onImage(std::vector<uint8_t>(fromDevice.begin(), fromDevice.end())); });
  EXPECT_EQ(xclipRead("image/png"), fromDevice);
  waitPoll();
  EXPECT_EQ(files->images().size(), 3u);
  EXPECT_THAT(sentTexts(), ElementsAre("T"));
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) { return tavrin::test::runTestsBesideGui(argc, argv); }
