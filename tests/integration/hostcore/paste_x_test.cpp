// Paste through the Qt clipboard and user activity over D-Bus, against Xvfb and a private
// session bus. The program runs its own QGuiApplication on the main thread (the clipboard lives
// there) and the tests on a second thread, as the input queue does in the application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <QtCore/QMetaObject>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <cstdlib>
#include <future>
#include <thread>

#include "hostcore/input_injector.h"
#include "hostcore/mac_keys.h"
#include "platform/linux/dbus_user_activity.h"
#include "platform/linux/qt_pasteboard.h"
#include "platform/linux/x_input_backend.h"
#include "platform/serial_queue.h"
#include "support/command_output.h"
#include "support/gui_test_main.h"
#include "x_observer.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Asks the CLIPBOARD owner for `target` as any other X client would; nullopt when it refuses
// or nobody owns the clipboard.
std::optional<std::string> readClipboard(const std::string& target) {
  auto conn = XConnection::open();
  xcb_connection_t* c = conn->get();
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, conn->root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t property = conn->internAtom("TAVRIN_TEST_SELECTION");
  const xcb_atom_t targetAtom = conn->internAtom(target);
  xcb_convert_selection(c, window, conn->internAtom("CLIPBOARD"), targetAtom, property,
                        XCB_CURRENT_TIME);
  xcb_flush(c);
  const auto end = std::chrono::steady_clock::now() + 15s;  // only ends a failing read
  while (std::chrono::steady_clock::now() < end) {
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&fd, 1, 20);
    while (auto* e = xcb_poll_for_event(c)) {
      const bool notify = (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
      const xcb_atom_t got = notify ? reinterpret_cast<xcb_selection_notify_event_t*>(e)->property : 0;
      std::free(e);
      if (!notify) continue;
      if (got == XCB_ATOM_NONE) return std::nullopt;
      auto reply = xreply(xcb_get_property_reply(
          c, xcb_get_property(c, 1, window, property, XCB_ATOM_ANY, 0, 1 << 20), nullptr));
      if (!reply) return std::nullopt;
      const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
      // The value's length in bytes (value_len counts items of `format` bits).
      const size_t bytes = size_t(xcb_get_property_value_length(reply.get()));
      if (reply->type == XCB_ATOM_ATOM) {
        std::string names;
        const auto* atoms = reinterpret_cast<const xcb_atom_t*>(data);
        for (size_t i = 0; i < bytes / sizeof(xcb_atom_t); ++i)
          names += conn->atomName(atoms[i]) + "\n";
        return names;
      }
      return std::string(data, bytes);
    }
  }
  return std::nullopt;
}

void onGui(const std::function<void()>& work) {
  QMetaObject::invokeMethod(qApp, work, Qt::BlockingQueuedConnection);
}

class PasteX : public testing::Test {
 protected:
  void SetUp() override {
    backend = XInputBackend::open(nullptr, MacKeys::mappedEvdevCodes());
    ASSERT_TRUE(backend);
    observer = std::make_unique<test::XObserver>();
    InputInjector::Environment env;
    env.pasteboard = std::make_shared<QtPasteboard>();
    injector = std::make_unique<InputInjector>(backend, env);
  }

  // Pastes on the input queue; while Control+V is down, reads what a target app would get.
  struct DuringPaste {
    std::optional<std::string> text, targets, hint;
  };
  DuringPaste paste(const std::string& text) {
    DuringPaste seen;
    std::promise<void> done;
    input.post([&] {
      injector->pasteText(text);
      done.set_value();
    });
    const bool pressed = observer->waitFor([](const auto& events) {
      return std::any_of(events.begin(), events.end(), [](const test::ObservedEvent& e) {
        return e.type == XCB_KEY_PRESS && e.detail == 47 + 8 && (e.state & XCB_MOD_MASK_CONTROL);
      });
    });
    EXPECT_TRUE(pressed) << "no Control+V seen";
    seen.text = readClipboard("UTF8_STRING");
    seen.targets = readClipboard("TARGETS");
    seen.hint = readClipboard("x-kde-passwordManagerHint");
    done.get_future().wait();
    return seen;
  }

  SerialQueue input{"korvel.input"};
  std::shared_ptr<XInputBackend> backend;
  std::unique_ptr<test::XObserver> observer;
  std::unique_ptr<InputInjector> injector;
};

TEST_F(PasteX, PastePutsTheMarkedTextInAndRestoresThePreviousClipboard) {
  ASSERT_EQ(std::system("printf 'earlier text' | xclip -selection clipboard -i"), 0);
  // xclip takes the selection from a background process of its own, a moment after it returns.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (readClipboard("UTF8_STRING") != "earlier text" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(readClipboard("UTF8_STRING"), "earlier text");

  const auto seen = paste("pasted \xE2\x9C\x93");
  EXPECT_EQ(seen.text, "pasted \xE2\x9C\x93");
  ASSERT_TRUE(seen.targets);
  EXPECT_THAT(*seen.targets, HasSubstr("org.nspasteboard.TransientType\n"));
  EXPECT_THAT(*seen.targets, HasSubstr("org.nspasteboard.ConcealedType\n"));
  EXPECT_THAT(*seen.targets, HasSubstr("x-kde-passwordManagerHint\n"));
  EXPECT_EQ(seen.hint, "secret");

  EXPECT_EQ(readClipboard("UTF8_STRING"), "earlier text");
  const auto targets = readClipboard("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_THAT(*targets, testing::Not(HasSubstr("ConcealedType")));
}

TEST_F(PasteX, AnEmptyClipboardIsEmptyAgainAfterThePaste) {
  onGui([] { QGuiApplication::clipboard()->setText(QStringLiteral("x")); });
  onGui([] { QGuiApplication::clipboard()->clear(); });
  ASSERT_EQ(readClipboard("UTF8_STRING"), std::nullopt);
  const auto seen = paste("only for a moment");
  EXPECT_EQ(seen.text, "only for a moment");
  EXPECT_EQ(readClipboard("UTF8_STRING"), std::nullopt);
}

// While the application shuts the session down, the GUI thread waits for the input queue; a
// clipboard step that queue is running at that moment gives up instead of waiting for ever.
TEST(PasteShutdown, AClipboardStepNeverWaitsForAGuiThreadThatWaitsForIt) {
  QtPasteboard pasteboard(std::chrono::milliseconds(200));
  auto finished = std::make_shared<std::promise<void>>();
  auto gui = finished->get_future();
  QMetaObject::invokeMethod(
      qApp,
      [&pasteboard, finished] {
        // The GUI thread joins a thread that needs it, as ~SessionManager joins the input queue.
        std::thread input([&pasteboard] {
          pasteboard.save();
          pasteboard.putMarkedText("late");
          pasteboard.restore({});
        });
        input.join();
        finished->set_value();
      },
      Qt::QueuedConnection);
  ASSERT_EQ(gui.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the GUI thread never got free";
  // Steps skipped then may run once the GUI thread is free again; the clipboard still works.
  onGui([] {});
  pasteboard.putMarkedText("now");
  std::string text;
  onGui([&] { text = QGuiApplication::clipboard()->text().toStdString(); });
  EXPECT_EQ(text, "now");
}

TEST(UserActivityDBus, SimulateUserActivityReachesTheScreenSaver) {
  DBusUserActivity activity;
  EXPECT_EQ(activity.declare("Tavrin Host：ロックの解除"), std::nullopt);
  // The mock records its calls.
  const std::string calls =
      test::commandOutput("dbus-send --session --print-reply --dest=org.freedesktop.ScreenSaver "
                          "/org/freedesktop/ScreenSaver org.freedesktop.DBus.Mock.GetCalls");
  EXPECT_THAT(calls, HasSubstr("\"SimulateUserActivity\""));
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) { return tavrin::test::runTestsBesideGui(argc, argv); }
