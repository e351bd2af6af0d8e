/*
 * Checks two kinds of file writer by the bytes they leave on disk: one that appends comma-joined
 * rows and one that stores a JSON document. The row tests read the file back while the writer is
 * still open, so a row left in a buffer would fail the comparison. The tests work in folders
 * obtained from a helper, and the JSON test also covers the two ways a write can throw.
 */
#include "hostcore/csv_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "hostcore/json_file.h"
#include "platform/folders.h"
#include "support/temp_home.h"

namespace tavrin {
namespace {

TEST(CSVWriter, HeaderAndRowsAreOnDiskWhenWriteReturns) {
  const auto path = test::freshFolder("csv") / "rtc-stats.csv";
  CSVWriter writer(path, {"t", "fps", "kbps"});
  EXPECT_EQ(folders::readFile(path), "t,fps,kbps\n");
  writer.write({"1", "60", "8000"});
  EXPECT_EQ(folders::readFile(path), "t,fps,kbps\n1,60,8000\n");
  // No quoting: a comma inside a field shifts the columns.
  writer.write({"a,b", "c"});
  EXPECT_EQ(folders::readFile(path), "t,fps,kbps\n1,60,8000\na,b,c\n");
  writer.close();
  // A second close and a write after it must both do nothing: the file keeps the text of the last
  // row written before closing.
  writer.close();
  writer.write({"after", "close"});
  EXPECT_EQ(folders::readFile(path), "t,fps,kbps\n1,60,8000\na,b,c\n");
}

TEST(CSVWriter, EmptyHeaderReplacesExistingFileAndUnopenableFileIsHarmless) {
  const auto dir = test::freshFolder("csv");
  folders::writeFileAtomically(dir / "x.csv", "old contents\n");
  {
    CSVWriter writer(dir / "x.csv", {});
    EXPECT_EQ(folders::readFile(dir / "x.csv"), "\n");
  }
  CSVWriter broken(dir / "missing-folder" / "x.csv", {"a"});
  broken.write({"b"});
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

TEST(CSVWriter, RowsFromSeveralThreadsNeverInterleave) {
  const auto path = test::freshFolder("csv") / "threads.csv";
  CSVWriter writer(path, {"h"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) writer.write({std::string(50, char('a' + t)), "x"});
    });
  for (auto& th : threads) th.join();
  auto text = *folders::readFile(path);
  size_t start = text.find('\n') + 1, rows = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string row = text.substr(start, nl - start);
    // 50 equal letters, a comma and an x make 52 characters. The first character unlike row[0] is
    // then the comma at index 50, so letters of two threads mixed in one row would fail.
    EXPECT_EQ(row.size(), 52u);
    EXPECT_EQ(row.find_first_not_of(row[0]), 50u);
    start = nl + 1;
    ++rows;
  }
  EXPECT_EQ(rows, 800u);
}

TEST(WriteJSON, SortedPrettyOutputAndErrorsThrow) {
  const auto dir = test::freshFolder("json");
  nlohmann::json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}};
  writeJSON(value, (dir / "sub" / "v.json").string());
  const auto text = *folders::readFile(dir / "sub" / "v.json");
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(text), value);
  EXPECT_ANY_THROW(writeJSON(value, "/proc/forbidden/v.json"));
  // A lone 0xFF byte is not valid UTF-8, so the JSON library throws while serialising the string.
  EXPECT_ANY_THROW(writeJSON(nlohmann::json(std::string("\xff")), (dir / "bad.json").string()));
}

}  // namespace
}  // namespace tavrin
