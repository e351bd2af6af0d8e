// The session's clipboard wiring: local text on the control channel, local images through the
// file transfers, device images onto the clipboard, and clipboard offers taken only while the
// device has sharing on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/session_manager.h"
#include "unit/session/session_fakes.h"
#include "unit/session/session_login.h"

namespace tavrin {
namespace {

using test::CallLog;
using test::DeviceKey;
using test::FakeChannel;
using testing::ElementsAre;

// Names the queue a call arrives on.
using Where = std::function<std::string()>;

// Each entry ends in "@" and the name of the queue the call came on, so one comparison checks both
// content and threading. The local handlers are kept so a test can play the part of a copy made on
// the host.
struct RecordingClipboard : SessionClipboard {
  CallLog log;
  Where where;
  std::function<void(std::string)> onText;
  std::function<void(std::vector<uint8_t>)> onImage;
  void applyRemote(const std::string& text) override { log.add("text " + text + "@" + where()); }
  void applyRemoteImage(const std::vector<uint8_t>& png) override {
    log.add("image " + std::string(png.begin(), png.end()) + "@" + where());
  }
  void start() override { log.add("start@" + where()); }
  void stop() override { log.add("stop@" + where()); }
  void setLocalHandlers(std::function<void(std::string)> text,
                        std::function<void(std::vector<uint8_t>)> image) override {
    onText = std::move(text);
    onImage = std::move(image);
  }
};

// Keeps both hooks the session installs: onImage delivers an image as if it had come from the
// device, and accept asks whether a clipboard offer may be taken.
struct RecordingFiles : SessionFiles {
  CallLog log;
  Where where;
  std::function<void(std::vector<uint8_t>)> onImage;
  std::function<bool()> accept;
  void sendClipboardImage(std::vector<uint8_t> png) override {
    log.add("send " + std::string(png.begin(), png.end()) + "@" + where());
  }
  void setClipboardHooks(std::function<void(std::vector<uint8_t>)> image,
                         std::function<bool()> acceptOffer) override {
    onImage = std::move(image);
    accept = std::move(acceptOffer);
  }
};

class SessionClipboardTest : public testing::Test {
 protected:
  void SetUp() override {
    // The manager pointer is null until create() returns and again after a reset, so it is tested
    // before its queue is asked. Both recorders need this function before the manager exists, as
    // calling an empty std::function throws.
    const Where where = [this] {
      if (manager && manager->queue().isCurrent()) return std::string("session");
      if (mainQueue.isCurrent()) return std::string("main");
      return std::string("other");
    };
    clipboard->where = where;
    files->where = where;
    SessionManager::Config config;
    config.hostID = "host-1";
    config.trust = trust;
    // The config gets plain pointers to the main queue and the clock, so both must outlive the
    // manager. They are declared before it in the fixture for that reason.
    config.mainRunner = &mainQueue;
    config.clock = &clock;
    config.timers = &clock;
    config.addresses = [] { return std::vector<std::string>{}; };
    config.features.clipboard = clipboard;
    config.features.files = files;
    manager = SessionManager::create(std::move(config));
  }
  // The manager's end posts its last work to the main queue: run it while the fakes it
  // reaches are still there.
  void TearDown() override {
    manager.reset();
    mainQueue.sync([] {});
  }

  // A sync on a serial queue returns once the work queued earlier is done, but that work may have
  // posted to the other queue. Three rounds let a chain go from session to main and back several
  // times before a test looks at the results.
  void drain() {
    for (int i = 0; i < 3; ++i) {
      manager->queue().sync([] {});
      mainQueue.sync([] {});
    }
  }
  // The fake channel has no lock and calls the message handler directly, so the envelope is
  // delivered on the session queue.
  void receive(const KVLEnvelope& envelope) {
    manager->queue().sync([&] { channel->receive(envelope); });
    drain();
  }
  void connect() {
    channel = test::logIn(*manager, *trust, key, clock);
    ASSERT_TRUE(manager->queue().sync([&] { return manager->hasSession(); }));
    drain();
  }
  // Plays the device switching clipboard sharing on or off, which needs a logged-in channel.
  void sharing(bool on) {
    KVLEnvelope settings;
    settings.mutable_clipboard_settings()->set_enabled(on);
    receive(settings);
  }
  bool acceptsOffers() { return manager->queue().sync([&] { return files->accept(); }); }
  // The channel also recorded the envelopes of the login, so only those that carry clipboard text
  // are picked. The list is read on the session queue, where it is written.
  std::vector<std::string> sentTexts() {
    return manager->queue().sync([&] {
      std::vector<std::string> texts;
      for (const auto& e : channel->sent)
        if (e.has_clipboard()) texts.push_back(e.clipboard().text());
      return texts;
    });
  }

  FakeClock clock;
  SerialQueue mainQueue{"test.main"};
  std::shared_ptr<test::FakeTrust> trust = std::make_shared<test::FakeTrust>();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingFiles> files = std::make_shared<RecordingFiles>();
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<FakeChannel> channel;
  DeviceKey key;
};

TEST_F(SessionClipboardTest, LocalTextGoesOnTheControlChannelAndImagesToTheFileTransfers) {
  // The handlers are already installed by the manager's creation, before any device has logged in.
  ASSERT_TRUE(clipboard->onText && clipboard->onImage);
  connect();
  sharing(true);
  // Local copies are reported on the main queue, yet the image is expected at the file transfers
  // on the session queue, so the session has to switch queues. The byte FF cannot occur in UTF-8
  // and is replaced by EF BF BD, the encoding of U+FFFD, with the rest of the text kept.
  mainQueue.sync([&] {
    clipboard->onText("copied \xE2\x9C\x93");
    clipboard->onText("bad \xFF byte");
    clipboard->onImage({'P', 'N', 'G'});
  });
  drain();
  EXPECT_THAT(sentTexts(), ElementsAre("copied \xE2\x9C\x93", "bad \xEF\xBF\xBD byte"));
  EXPECT_THAT(files->log.calls(), ElementsAre("send PNG@session"));
}

TEST_F(SessionClipboardTest, DeviceImagesReachTheClipboardDirectly) {
  ASSERT_TRUE(files->onImage);
  // No device is logged in and nothing is drained: the image must arrive within the call itself,
  // on the queue it was made from.
  mainQueue.sync([&] { files->onImage({'I', 'M', 'G'}); });
  EXPECT_THAT(clipboard->log.calls(), ElementsAre("image IMG@main"));
}

TEST_F(SessionClipboardTest, OffersAreTakenOnlyWhileTheDeviceSharesTheClipboard) {
  ASSERT_TRUE(files->accept);
  EXPECT_FALSE(acceptsOffers());
  // A login alone does not allow offers. The device must first send its settings.
  connect();
  EXPECT_FALSE(acceptsOffers());
  sharing(true);
  EXPECT_TRUE(acceptsOffers());
  sharing(false);
  EXPECT_FALSE(acceptsOffers());
  sharing(true);
  // Ends the session while sharing is on, without a settings message from the device. This must
  // close the gate and stop the clipboard just as switching off does, hence the second stop in the
  // log.
  manager->disconnect("Mac で切断");
  drain();
  EXPECT_FALSE(acceptsOffers());
  EXPECT_THAT(clipboard->log.calls(),
              ElementsAre("start@main", "stop@main", "start@main", "stop@main"));

  // Once the manager is gone the hook answers no.
  auto accept = files->accept;
  // The files object still holds the hook after this, so the hook must cope with a manager that no
  // longer exists. It is called on the test's thread, as there is no session queue left to run it
  // on.
  manager.reset();
  EXPECT_FALSE(accept());
}

}  // namespace
}  // namespace tavrin
