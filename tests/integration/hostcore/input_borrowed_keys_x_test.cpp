// The keys text typing borrows, against a real X server (Xvfb): what a host that does not end in
// order leaves in the keymap, and how the next start clears it through the record on the root
// window. A host is "killed" by a child process that types and then takes SIGKILL.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostcore/display_wake.h"
#include "hostcore/input_injector.h"
#include "platform/linux/x_borrowed_key_record.h"
#include "platform/linux/x_display_power.h"
#include "platform/linux/x_input_backend.h"
#include "support/temp_home.h"
#include "support/x_keyboard_client.h"

namespace tavrin {
namespace {

constexpr xcb_keysym_t kEAcute = 0xE9;  // é: on no key of the US layout
constexpr xcb_keysym_t kLetterA = 0x61;
constexpr xcb_keysym_t kF13 = 0xFFCA;
constexpr uint8_t kKeycodeOfA = 38;

bool runs(const std::string& command) { return std::system(command.c_str()) == 0; }

bool noSymbol(const std::vector<xcb_keysym_t>& row) {
  return std::all_of(row.begin(), row.end(), [](xcb_keysym_t s) { return s == 0; });
}

// The keycodes that carry `keysym` now.
std::set<uint8_t> keycodesWith(xcb_keysym_t keysym) {
  std::set<uint8_t> found;
  for (const auto& [keycode, row] : test::readKeymap())
    if (std::find(row.begin(), row.end(), keysym) != row.end()) found.insert(keycode);
  return found;
}

// The one keycode that carries é now; 0 when none or several do.
uint8_t keycodeOfEAcute() {
  const auto found = keycodesWith(kEAcute);
  return found.size() == 1 ? *found.begin() : 0;
}

// Types é as an ordinary text; the keycode it borrowed, 0 when that is not one keycode.
uint8_t typeEAcute(XInputBackend& backend) {
  backend.typeText(U"\u00E9");
  backend.finishTyping();
  return keycodeOfEAcute();
}

// Ends the process as a kill does, once the temporary home the process made for itself (a death
// test's child starts afresh) is gone.
[[noreturn]] void killThisHost() {
  std::error_code ignored;
  std::filesystem::remove_all(test::temporaryHome(), ignored);
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

// Passes everything on to the X backend, except that the host is killed where the password's
// borrowed keys would be cleared.
class KilledBeforeTheClear final : public InputBackend {
 public:
  explicit KilledBeforeTheClear(std::shared_ptr<InputBackend> backend) : backend_(std::move(backend)) {}
  std::optional<PointerPosition> pointerPosition() override { return backend_->pointerPosition(); }
  std::vector<DisplayInfo> displays() override { return backend_->displays(); }
  void movePointer(int32_t x, int32_t y) override { backend_->movePointer(x, y); }
  void button(uint8_t xButton, bool down) override { backend_->button(xButton, down); }
  void key(uint32_t evdevCode, bool down) override { backend_->key(evdevCode, down); }
  size_t typeText(std::u32string_view codePoints) override { return backend_->typeText(codePoints); }
  void finishTyping() override { backend_->finishTyping(); }
  void finishSecretTyping() override { killThisHost(); }

 private:
  std::shared_ptr<InputBackend> backend_;
};

class BorrowedKeysX : public testing::Test {
 protected:
  struct Record {
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t format = 0;
    std::vector<uint8_t> bytes;
  };

  void SetUp() override {
    ASSERT_TRUE(runs("setxkbmap us")) << "no X server with XKB";
    conn = XConnection::open();
    ASSERT_TRUE(conn);
    property = conn->internAtom(XBorrowedKeyRecord::kProperty);
    deleteRecord();
    for (const auto& [keycode, row] : test::readKeymap()) {
      // The first keycode without a symbol above the lowest, the one typing borrows first.
      if (keycode > xcb_get_setup(conn->get())->min_keycode && noSymbol(row)) {
        spare = keycode;
        break;
      }
    }
    ASSERT_NE(spare, 0);
  }
  void TearDown() override {
    deleteRecord();
    runs("setxkbmap us");
  }

  // The record as another client reads it; nullopt when there is none.
  std::optional<Record> record() {
    auto reply = xreply(xcb_get_property_reply(
        conn->get(), xcb_get_property(conn->get(), 0, conn->root(), property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    return Record{reply->type, reply->format, std::vector<uint8_t>(value, value + length)};
  }
  void writeRecord(xcb_atom_t type, uint8_t format, const std::vector<uint8_t>& bytes) {
    xcb_change_property(conn->get(), XCB_PROP_MODE_REPLACE, conn->root(), property, type, format,
                        uint32_t(bytes.size() * 8 / format), bytes.data());
    sync();
  }
  void deleteRecord() {
    xcb_delete_property(conn->get(), conn->root(), property);
    sync();
  }
  // Puts a symbol on a keycode, as a host that typed with it and died left it.
  void giveSymbol(uint8_t keycode, xcb_keysym_t keysym) {
    const xcb_keysym_t syms[] = {keysym, keysym};
    xcb_change_keyboard_mapping(conn->get(), 1, keycode, 2, syms);
    sync();
  }
  void sync() {
    auto reply = xreply(xcb_get_input_focus_reply(conn->get(), xcb_get_input_focus(conn->get()), nullptr));
  }

  // Runs `typeThenDie` as a host that types é and is killed, then checks that the character
  // outlives that host with its key on the record, and that the next start clears both.
  void expectClearedAtTheNextStart(const std::function<void()>& typeThenDie) {
    // The child starts afresh: no thread of this process (the log's) is copied in a state it
    // cannot go on from.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(typeThenDie(), testing::KilledBySignal(SIGKILL), "");
    const uint8_t keycode = keycodeOfEAcute();
    ASSERT_NE(keycode, 0);
    const auto left = record();
    ASSERT_TRUE(left) << "no record of the borrowed keys";
    EXPECT_EQ(left->type, XCB_ATOM_CARDINAL);
    EXPECT_EQ(left->format, 8);
    EXPECT_EQ(left->bytes, std::vector<uint8_t>{keycode});

    const auto next = XInputBackend::open(nullptr, {});
    ASSERT_TRUE(next);
    EXPECT_TRUE(noSymbol(test::readKeymap().at(keycode)));
    EXPECT_FALSE(record());
  }

  std::shared_ptr<XConnection> conn;
  xcb_atom_t property = XCB_ATOM_NONE;
  uint8_t spare = 0;
};

TEST_F(BorrowedKeysX, AnOrdinaryTextsCharacterIsClearedAtTheStartAfterAKill) {
  expectClearedAtTheNextStart([] {
    InputInjector injector(XInputBackend::open(nullptr, {}));
    injector.typeUnicode("\xC3\xA9", false);
    killThisHost();  // before the host's end
  });
}

TEST_F(BorrowedKeysX, APasswordsCharacterIsClearedAtTheStartAfterAKill) {
  expectClearedAtTheNextStart([] {
    auto power = XDisplayPower::open();
    DisplayWake wake(power, nullptr);
    InputInjector::Environment environment;
    environment.wake = &wake;
    environment.sleep = [](std::chrono::milliseconds) {};
    InputInjector injector(std::make_shared<KilledBeforeTheClear>(XInputBackend::open(nullptr, {})),
                           environment);
    injector.typeIntoLockScreen("p\xC3\xA9" "1");
  });
}

TEST_F(BorrowedKeysX, ARecordThatIsNoListOfKeycodesIsRemovedUnread) {
  struct Case {
    const char* name;
    xcb_atom_t type;
    uint8_t format;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"a string", XCB_ATOM_STRING, 8, {spare}},
      {"32-bit numbers", XCB_ATOM_CARDINAL, 32, {spare, 0, 0, 0}},
      {"longer than any list", XCB_ATOM_CARDINAL, 8, std::vector<uint8_t>(300, spare)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    giveSymbol(spare, kEAcute);
    writeRecord(c.type, c.format, c.bytes);
    ASSERT_TRUE(XInputBackend::open(nullptr, {}));
    EXPECT_FALSE(record());
    EXPECT_EQ(test::readKeymap().at(spare).at(0), kEAcute);
  }
}

TEST_F(BorrowedKeysX, TheStartClearsOnlyListedKeysThatAreLeftoversInTheServersRange) {
  // Keycodes below the server's range are ignored; the key of "a" is one the layout loaded
  // since has a symbol for, so the leftover that was on it is gone already.
  const uint8_t minKeycode = xcb_get_setup(conn->get())->min_keycode;
  giveSymbol(spare, kEAcute);
  writeRecord(XCB_ATOM_CARDINAL, 8, {0, uint8_t(minKeycode - 1), kKeycodeOfA, spare});
  ASSERT_TRUE(XInputBackend::open(nullptr, {}));
  const auto keymap = test::readKeymap();
  EXPECT_TRUE(noSymbol(keymap.at(spare)));
  EXPECT_EQ(keymap.at(kKeycodeOfA).at(0), kLetterA);
  EXPECT_FALSE(record());
}

TEST_F(BorrowedKeysX, AStartLeavesTheKeysALiveBackendOfTheProcessHolds) {
  auto first = XInputBackend::open(nullptr, {});
  ASSERT_TRUE(first);
  const uint8_t keycode = typeEAcute(*first);
  ASSERT_NE(keycode, 0);
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->bytes, std::vector<uint8_t>{keycode});

  // A second backend's start and end touch neither the key nor the record.
  {
    const auto second = XInputBackend::open(nullptr, {});
    ASSERT_TRUE(second);
  }
  EXPECT_EQ(keycodesWith(kEAcute), std::set<uint8_t>{keycode});
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->bytes, std::vector<uint8_t>{keycode});

  // The orderly end clears the key and the record.
  first.reset();
  EXPECT_TRUE(noSymbol(test::readKeymap().at(keycode)));
  EXPECT_FALSE(record());
}

TEST_F(BorrowedKeysX, ClearedPasswordKeysLeaveTheRecordAtOnce) {
  auto backend = XInputBackend::open(nullptr, {});
  ASSERT_TRUE(backend);
  backend->typeText(U"p\u00E9" "1");
  ASSERT_TRUE(record());
  backend->finishSecretTyping();
  EXPECT_TRUE(keycodesWith(kEAcute).empty());
  EXPECT_FALSE(record());
}

TEST_F(BorrowedKeysX, TheEndLeavesAKeySomeoneElseGaveASymbolSince) {
  auto backend = XInputBackend::open(nullptr, {});
  ASSERT_TRUE(backend);
  const uint8_t keycode = typeEAcute(*backend);
  ASSERT_NE(keycode, 0);
  giveSymbol(keycode, kF13);  // as a layout loaded meanwhile would

  backend.reset();
  EXPECT_EQ(test::readKeymap().at(keycode).at(0), kF13);
  EXPECT_FALSE(record());
}

}  // namespace
}  // namespace tavrin
