/*
 * Checks the one-time copy of settings from the previous domain to the current one. Each test
 * fills stores in a folder of its own, runs copyOnce() and then opens new stores to see what was
 * really saved. The completed flag is kept in the current domain and decides whether a later run
 * copies anything. No store on these domains is open while copyOnce() runs.
 */
#include "app/settings_migration.h"

#include <gtest/gtest.h>

#include "platform/settings_store.h"
#include "support/temp_home.h"

namespace tavrin {
namespace {

namespace m = settings_migration;

TEST(SettingsMigration, CopiesMissingKeysOnceKeepsTargetValuesAndLeavesTheSourceAlone) {
  const auto folder = test::freshFolder("migration");
  {
    SettingsStore old(m::kPreviousDomain, folder);
    old.set("keepAwake", true);
    old.set("hostID", std::string("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
    old.set("shieldLevel", int64_t(2));
    SettingsStore current(m::kCurrentDomain, folder);
    // Conflicts with the old domain's true. The value already in the target must win.
    current.set("keepAwake", false);
  }
  m::copyOnce(m::kPreviousDomain, m::kCurrentDomain, folder);
  {
    SettingsStore current(m::kCurrentDomain, folder);
    EXPECT_EQ(current.getBool("keepAwake"), false);
    EXPECT_EQ(current.getString("hostID"), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
    EXPECT_EQ(current.getInt("shieldLevel"), 2);
    EXPECT_EQ(current.getBool(m::kCompletedFlag), true);
    SettingsStore old(m::kPreviousDomain, folder);
    // Still the three values set above: the copy removes nothing from the source and puts its flag
    // in the target only.
    EXPECT_EQ(old.all().size(), 3u);
    EXPECT_FALSE(old.contains(m::kCompletedFlag));
    old.set("notifyConnections", false);  // the old domain changes after the migration
  }
  m::copyOnce(m::kPreviousDomain, m::kCurrentDomain, folder);
  SettingsStore current(m::kCurrentDomain, folder);
  EXPECT_FALSE(current.contains("notifyConnections")) << "the flag stops every later run";
}

TEST(SettingsMigration, OnlyABooleanTrueFlagStopsIt) {
  // Anything but a Boolean true counts as not migrated yet, including the text "true" and the
  // number 1.
  const struct {
    const char* name;
    SettingsStore::Value flag;
    bool copies;
  } cases[] = {
      {"true", true, false},
      {"false", false, true},
      {"text", std::string("true"), true},
      {"number", int64_t(1), true},
  };
  for (const auto& c : cases) {
    const auto folder = test::freshFolder("migration-flag");
    SettingsStore(m::kPreviousDomain, folder).set("keepAwake", true);
    SettingsStore(m::kCurrentDomain, folder).set(m::kCompletedFlag, c.flag);
    m::copyOnce(m::kPreviousDomain, m::kCurrentDomain, folder);
    SettingsStore current(m::kCurrentDomain, folder);
    EXPECT_EQ(current.contains("keepAwake"), c.copies) << c.name;
    auto flag = current.get(m::kCompletedFlag);
    ASSERT_TRUE(flag) << c.name;
    if (c.copies) {
      // std::get throws if the flag is still text or a number, so this line checks the type along
      // with the value.
      EXPECT_EQ(std::get<bool>(*flag), true) << c.name << ": overwritten as Boolean";
    }
  }
}

TEST(SettingsMigration, WithoutAnOldDomainItStillWritesTheFlag) {
  const auto folder = test::freshFolder("migration-none");
  m::copyOnce(m::kPreviousDomain, m::kCurrentDomain, folder);
  SettingsStore current(m::kCurrentDomain, folder);
  // The flag is the only entry, so an old domain that turns up later will not be copied.
  EXPECT_EQ(current.all().size(), 1u);
  EXPECT_EQ(current.getBool(m::kCompletedFlag), true);
}

}  // namespace
}  // namespace tavrin
