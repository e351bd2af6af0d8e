#include "transport/connection_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/folders.h"
#include "support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

ConnectionLog::Entry entry(int n) {
  return {sys_days{year{2026} / 3 / 1} + hours(12) + seconds(n), "connect", "iPad " + std::to_string(n),
          "LAN", "192.168.1.20", std::nullopt, std::nullopt};
}

size_t lineCount(const fs::path& file) {
  auto text = folders::readFile(file);
  return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

TEST(ConnectionLog, LinesHaveSortedKeysWholeSecondsAndNoAbsentKeys) {
  auto e = entry(0);
  e.time += milliseconds(700);
  EXPECT_EQ(ConnectionLog::encodeLine(e),
            R"({"device":"iPad 0","event":"connect","peer":"192.168.1.20","time":"2026-03-01T12:00:00Z","via":"LAN"})");
  e.durationSec = 42;
  e.reason = "a/b";
  e.event = "disconnect";
  EXPECT_EQ(ConnectionLog::encodeLine(e),
            R"({"device":"iPad 0","durationSec":42,"event":"disconnect","peer":"192.168.1.20","reason":"a/b","time":"2026-03-01T12:00:00Z","via":"LAN"})");
}

TEST(ConnectionLog, FirstAppendCreatesTheFileAndEntriesReadBackNewestFirst) {
  const fs::path file = test::freshFolder("log") / "connections.jsonl";
  ConnectionLog log(file);
  EXPECT_TRUE(log.recent(5).empty());
  log.append(entry(1));
  EXPECT_EQ(lineCount(file), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto withDetails = entry(2);
  withDetails.durationSec = 61;
  withDetails.reason = "切断";
  log.append(withDetails);
  log.append(entry(3));
  EXPECT_EQ(log.recent(2), (std::vector<ConnectionLog::Entry>{entry(3), withDetails}));
  EXPECT_EQ(log.recent(10).size(), 3u);
  EXPECT_FALSE(log.recent(10)[2].durationSec);
  EXPECT_FALSE(log.recent(10)[2].reason);
  EXPECT_TRUE(log.recent(0).empty());
}

TEST(ConnectionLog, DamagedLinesAreSkippedNotReplaced) {
  const fs::path file = test::freshFolder("log-bad") / "connections.jsonl";
  const std::string fraction =
      R"({"device":"d","event":"connect","peer":"p","time":"2026-03-01T12:00:00.5Z","via":"v"})";
  std::ofstream(file) << ConnectionLog::encodeLine(entry(1)) << "\n{broken\n"
                      << ConnectionLog::encodeLine(entry(3)) << "\n\n"
                      << fraction << "\n"
                      << ConnectionLog::encodeLine(entry(4)) << "\n";
  ConnectionLog log(file);
  EXPECT_EQ(log.recent(5), (std::vector<ConnectionLog::Entry>{entry(4), entry(3), entry(1)}));
  EXPECT_EQ(log.recent(2), (std::vector<ConnectionLog::Entry>{entry(4)}));
}

TEST(ConnectionLog, TimeForms) {
  const char* base = R"({"device":"d","event":"e","peer":"p","via":"v","time":")";
  struct Case {
    const char* time;
    std::optional<int> secondsAfterNoon;
  };
  const Case cases[] = {{"2026-03-01T12:00:05Z", 5},       {"2026-03-01T21:00:05+09:00", 5},
                        {"2026-03-01T12:00:05.000Z", {}},   {"2026-03-01 12:00:05Z", {}},
                        {"2026-02-30T12:00:05Z", {}},       {"2026-03-01T12:00:05", {}}};
  for (const auto& c : cases) {
    auto decoded = ConnectionLog::decodeLine(std::string(base) + c.time + "\"}");
    ASSERT_EQ(decoded.has_value(), c.secondsAfterNoon.has_value()) << c.time;
    if (decoded) {
      EXPECT_EQ(decoded->time,
                sys_days{year{2026} / 3 / 1} + hours(12) + seconds(*c.secondsAfterNoon));
    }
  }
}

// Every four-digit year is a valid date, but the clock's nanoseconds span only 1677 to 2262:
// a line outside is skipped like any damaged one.
TEST(ConnectionLog, TimesTheClockCannotHoldAreRefused) {
  const char* base = R"({"device":"d","event":"e","peer":"p","via":"v","time":")";
  struct Case {
    const char* time;
    std::optional<sys_seconds> expected;
  };
  const Case cases[] = {
      {"2262-04-11T23:47:16Z", sys_days{year{2262} / 4 / 11} + hours(23) + minutes(47) + seconds(16)},
      {"2262-04-11T23:47:17Z", {}},
      {"2262-04-12T01:47:16+02:00", sys_days{year{2262} / 4 / 11} + hours(23) + minutes(47) + seconds(16)},
      {"1677-09-21T00:12:44Z", sys_days{year{1677} / 9 / 21} + minutes(12) + seconds(44)},
      {"1677-09-21T00:12:43Z", {}},
      {"9999-12-31T23:59:59Z", {}},
      {"0000-01-01T00:00:00Z", {}},
  };
  for (const auto& c : cases) {
    auto decoded = ConnectionLog::decodeLine(std::string(base) + c.time + "\"}");
    ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.time;
    if (decoded) {
      EXPECT_EQ(decoded->time, *c.expected) << c.time;
    }
  }
}

TEST(ConnectionLog, TrimsToTheNewestThousandOnlyPastTwelveHundred) {
  const fs::path file = test::freshFolder("log-trim") / "connections.jsonl";
  {
    std::ofstream out(file);
    for (int i = 0; i < 1199; ++i) out << ConnectionLog::encodeLine(entry(i)) << "\n";
  }
  ConnectionLog log(file);
  log.append(entry(1199));
  EXPECT_EQ(lineCount(file), 1200u);
  log.append(entry(1200));
  EXPECT_EQ(lineCount(file), 1000u);
  EXPECT_EQ(log.recent(1000).back(), entry(201));
  EXPECT_EQ(log.recent(1).front(), entry(1200));
}

TEST(ConnectionLog, DefaultLocationIsInThePrivateSupportFolder) {
  const fs::path url = ConnectionLog::url();
  EXPECT_EQ(url.filename(), "connections.jsonl");
  EXPECT_EQ(url.parent_path(), folders::applicationSupport());
  struct stat st {};
  ASSERT_EQ(::stat(url.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tavrin
