#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/folders.h"
#include "support/temp_home.h"

namespace tavrin {
namespace {

TEST(SettingsStore, TypedValuesSurviveARoundTripThroughTheFile) {
  const auto dir = test::freshFolder("settings");
  {
    SettingsStore store("com.example.a", dir);
    EXPECT_TRUE(store.set("flag", true));
    EXPECT_TRUE(store.set("off", false));
    EXPECT_TRUE(store.set("count", int64_t{-3}));
    EXPECT_TRUE(store.set("ratio", 1.5));
    EXPECT_TRUE(store.set("whole", 2.0));
    EXPECT_TRUE(store.set("name", std::string("ホスト")));
    EXPECT_TRUE(store.set("blob", SettingsBytes{std::string("\0\x01\xff", 3)}));
  }
  SettingsStore again("com.example.a", dir);
  EXPECT_EQ(again.get("flag"), SettingsStore::Value(true));
  EXPECT_EQ(again.get("off"), SettingsStore::Value(false));
  EXPECT_EQ(again.get("count"), SettingsStore::Value(int64_t{-3}));
  EXPECT_EQ(again.get("ratio"), SettingsStore::Value(1.5));
  EXPECT_EQ(again.getDouble("whole"), 2.0);
  EXPECT_EQ(again.getString("name"), "ホスト");
  EXPECT_EQ(again.getBytes("blob"), std::string("\0\x01\xff", 3));
  // A Boolean is never read back as a number, nor a number as a Boolean.
  EXPECT_FALSE(again.getInt("flag").has_value());
  EXPECT_FALSE(again.getBool("count").has_value());
  EXPECT_FALSE(again.get("missing").has_value());
}

TEST(SettingsStore, RemoveAndDomainsAreSeparate) {
  const auto dir = test::freshFolder("settings");
  SettingsStore a("dom.a", dir);
  SettingsStore b("dom.b", dir);
  a.set("k", std::string("a"));
  b.set("k", std::string("b"));
  a.remove("k");
  EXPECT_FALSE(SettingsStore("dom.a", dir).contains("k"));
  EXPECT_EQ(SettingsStore("dom.b", dir).getString("k"), "b");
}

TEST(SettingsStore, WritesAtomicallyAndPrivately) {
  const auto dir = test::freshFolder("settings");
  SettingsStore store("dom.atomic", dir);
  store.set("x", int64_t{1});
  struct stat before {};
  ASSERT_EQ(stat(store.file().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  store.set("y", int64_t{2});
  struct stat after {};
  ASSERT_EQ(stat(store.file().c_str(), &after), 0);
  // Replacement by rename gives a new file, never a rewrite in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  // No temporary files are left beside it.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  auto doc = nlohmann::json::parse(*folders::readFile(store.file()));
  EXPECT_EQ(doc["y"], 2);
}

TEST(SettingsStore, CorruptFileReadsAsEmptyAndConcurrentWritersAllLand) {
  const auto dir = test::freshFolder("settings");
  std::filesystem::create_directories(dir);
  folders::writeFileAtomically(dir / "dom.c.json", "{not json");
  SettingsStore store("dom.c", dir);
  EXPECT_TRUE(store.all().empty());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) store.set("k" + std::to_string(t * 25 + i), int64_t(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(SettingsStore("dom.c", dir).all().size(), 100u);
}

// A damaged file is never written over: the store starts with what could be read and keeps the
// file aside, byte for byte, before its next save.
TEST(SettingsStore, ADamagedFileIsKeptAsideBeforeTheNextSave) {
  struct Case {
    const char* name;
    std::string text;
    size_t readable;  // values the store starts with
  };
  const Case cases[] = {
      {"not JSON", "{not json", 0},
      {"not an object", "[1, 2]", 0},
      {"a value of no known form", R"({"a": true, "b": [1], "c": "x"})", 2},
      {"bytes that are not Base64", R"({"k": {"$bytes": "***"}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = test::freshFolder("settings");
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(folders::writeFileAtomically(dir / "dom.d.json", c.text));
    SettingsStore store("dom.d", dir);
    SettingsStore other("dom.d", dir);  // a second store of the domain, also damaged
    EXPECT_TRUE(store.damaged());
    EXPECT_EQ(store.all().size(), c.readable);
    EXPECT_EQ(folders::readFile(store.file()), c.text) << "touched before any save";

    ASSERT_TRUE(store.set("new", int64_t{1}));
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("dom.d.json.unreadable-", 0) == 0)
        kept.push_back(*folders::readFile(e.path()));
    EXPECT_EQ(kept, std::vector<std::string>{c.text});
    SettingsStore again("dom.d", dir);
    EXPECT_FALSE(again.damaged());
    EXPECT_EQ(again.all().size(), c.readable + 1);
    // Kept aside once: later saves, also the other store's, replace the new file.
    ASSERT_TRUE(store.set("new", int64_t{2}));
    ASSERT_TRUE(other.set("other", int64_t{3}));
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 2u);
    std::filesystem::remove_all(dir);
  }
  const auto dir = test::freshFolder("settings");
  EXPECT_FALSE(SettingsStore("dom.none", dir).damaged());  // no file yet is no damage
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin
