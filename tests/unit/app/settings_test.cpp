// The XDG autostart entry behind "launch at login", on the file system of the temporary home.
#include "app/notices.h"
#include "app/settings.h"

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/temp_home.h"

namespace tavrin {
namespace {

TEST(XdgAutostartLoginItem, RegisterWritesTheEntryAndUnregisterRemovesIt) {
  // The inner autostart folder is not created here, so registering has to make it.
  const auto file = test::freshFolder("autostart") / "autostart" / "com.tavrinremote.host.desktop";
  // The space in the path is why the Exec value must be quoted.
  XdgAutostartLoginItem item("/opt/tavrin host/bin/tavrin-host", file);
  EXPECT_EQ(item.status(), LoginItem::kNotRegistered);
  item.registerItem();
  EXPECT_EQ(item.status(), LoginItem::kEnabled);
  const auto text = folders::readFile(file);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\nName=Tavrin Host\n"), std::string::npos);
  EXPECT_NE(text->find("Exec=\"/opt/tavrin host/bin/tavrin-host\"\n"), std::string::npos);
  item.unregisterItem();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(item.status(), LoginItem::kNotRegistered);
  item.unregisterItem();  // not registered: nothing to do, no failure
}

TEST(XdgAutostartLoginItem, DefaultLocationIsTheUsersAutostartFolder) {
  // Without a second argument the entry goes to folders::autostartFile(). The test removes it
  // again at the end.
  XdgAutostartLoginItem item("/usr/bin/tavrin-host");
  item.registerItem();
  EXPECT_TRUE(std::filesystem::exists(folders::autostartFile()));
  item.unregisterItem();
  EXPECT_FALSE(std::filesystem::exists(folders::autostartFile()));
}

TEST(XdgAutostartLoginItem, ExecQuotingOfSpecialCharacters) {
  // Inside the quotes ", `, $ and \ are escaped by a backslash; the string value then doubles
  // every backslash.
  EXPECT_NE(XdgAutostartLoginItem::desktopEntry("/a\"b$c`d\\e").find(
                "Exec=\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\"\n"),
            std::string::npos);
}

TEST(XdgAutostartLoginItem, AFolderThatCannotBeMadeIsAnErrorWithItsReason) {
  const auto base = test::freshFolder("autostart-blocked");
  // A regular file takes the place of the parent folder, so creating the folder fails whatever
  // rights the user has.
  ASSERT_TRUE(folders::writeFileAtomically(base / "autostart", "not a folder"));
  XdgAutostartLoginItem item("/usr/bin/tavrin-host", base / "autostart" / "x.desktop");
  try {
    item.registerItem();
    FAIL() << "registered under a file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("autostart"), std::string::npos) << e.what();
  }
  // A failed registration must not be shown as enabled.
  EXPECT_EQ(item.status(), LoginItem::kNotRegistered);
}

TEST(DBusNotifierText, BodiesAreEscapedForMarkupServers) {
  // The ampersand has to be replaced first or in the same pass. Otherwise the one in &lt; would be
  // escaped again.
  EXPECT_EQ(DBusNotifier::escapeBody("a <b>&</b> c"), "a &lt;b&gt;&amp;&lt;/b&gt; c");
  EXPECT_EQ(DBusNotifier::escapeBody("接続元：ローカル"), "接続元：ローカル");
}

}  // namespace
}  // namespace tavrin
