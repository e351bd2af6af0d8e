/*
 * Follows log lines from the call to where they end up: the formatter alone, then standard error,
 * the session file, lines handed over by the platform layer, and the permissions of what is
 * written. Standard error is observed by pointing its descriptor at a temporary file, which is
 * read back and split into lines to match against patterns. The log is shared by the whole
 * process, so a test that reads a session file first opens one under its own name. Reads follow a
 * flush, since a line may still be pending when the logging call returns.
 */
#include "hostcore/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "hostcore/csv_writer.h"
#include "platform/folders.h"
#include "platform/platform_log.h"

namespace tavrin {
namespace {

// Sends standard error to a file for the lifetime of the object.
class CapturedStderr {
 public:
  // The process id keeps test processes running side by side apart, but two of these objects in
  // one process would share the file. The flush lets lines logged earlier reach the real standard
  // error instead of the capture.
  CapturedStderr() : path_(std::filesystem::temp_directory_path() / ("stderr-" + std::to_string(getpid()))) {
    Log::flush();
    // A second descriptor keeps the real stream open; dup2 below closes the original number, and
    // there would be no way back.
    saved_ = dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    restore();
    std::filesystem::remove(path_);
  }
  std::string text() {
    Log::flush();
    return folders::readFile(path_).value_or("");
  }
  // May be called early by a test and again by the destructor: -1 marks the stream as already put
  // back. The flush comes before the switch so that pending lines still land in the capture.
  void restore() {
    if (saved_ < 0) return;
    Log::flush();
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// Splits without an empty entry after a final newline: "a\nb\n" gives {"a", "b"} and "" gives
// nothing. Without a newline, nl is npos and substr simply takes the rest.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(Log, LineFormatHasTimeLevelAndMessage) {
  EXPECT_EQ(Log::formatLine("INFO", "capture stopped", "09:41:05.007"),
            "09:41:05.007 [INFO] capture stopped");
  // A line break inside a message stays inside its line, escaped.
  EXPECT_EQ(Log::formatLine("WARN", "device a\n09:00:00.000 [INFO] forged\r", "01:02:03.004"),
            "01:02:03.004 [WARN] device a\\n09:00:00.000 [INFO] forged\\r");
}

TEST(Log, GoesToStandardErrorBeforeOpenAndToBothAfterInOrder) {
  CapturedStderr err;
  Log::info("before open");
  Log::open("korvel-test");
  const auto file = Log::currentFile();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->parent_path(), Log::directory());
  EXPECT_TRUE(std::regex_match(file->filename().string(),
                               std::regex(R"(korvel-test-\d{8}-\d{6}\.log)")));
  Log::info("one");
  Log::warn("two\nthree");
  Log::error("four");
  const auto errLines = lines(err.text());
  err.restore();

  // Groups 1 to 4 are the time, 5 the level and 6 the message. A dot does not match a line break,
  // so a message that was split would fail here.
  const std::regex line(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) \[(INFO|WARN|ERROR)\] (.*))");
  ASSERT_EQ(errLines.size(), 4u);
  std::vector<std::string> messages;
  for (const auto& l : errLines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    messages.push_back(m[5].str() + ":" + m[6].str());
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"INFO:before open", "INFO:one",
                                                "WARN:two\\nthree", "ERROR:four"}));

  const auto fileLines = lines(folders::readFile(*file).value_or(""));
  ASSERT_EQ(fileLines.size(), 3u);
  // Only "before open" is missing from the file. The rest must agree to the millisecond, so a line
  // cannot be stamped separately for its two destinations.
  EXPECT_EQ(fileLines, std::vector<std::string>(errLines.begin() + 1, errLines.end()));
}

// The platform backends cannot call the process log; their lines still become its lines, with
// their level, in the session log as well as on standard error.
TEST(Log, TakesThePlatformBackendsLines) {
  Log::open("korvel-platform");
  CapturedStderr err;
  PlatformLog::warn("virtual display: refused");
  PlatformLog::info("clipboard: ready");
  const auto errLines = lines(err.text());
  err.restore();
  const std::regex line(R"(\d\d:\d\d:\d\d\.\d\d\d \[(INFO|WARN)\] (.*))");
  std::vector<std::string> messages;
  for (const auto& l : errLines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    messages.push_back(m[1].str() + ":" + m[2].str());
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"WARN:virtual display: refused",
                                                "INFO:clipboard: ready"}));
  // Compares the whole file, so the session must start empty and hold nothing but these two lines.
  EXPECT_EQ(lines(folders::readFile(*Log::currentFile()).value_or("")), errLines);
}

TEST(Log, ReopeningSwitchesFilesAndTheSameNameStartsAfresh) {
  CapturedStderr err;
  Log::open("korvel-a");
  const auto first = *Log::currentFile();
  Log::info("to a");
  Log::open("korvel-b");
  const auto second = *Log::currentFile();
  Log::info("to b");
  Log::flush();
  EXPECT_NE(folders::readFile(first)->find("to a"), std::string::npos);
  EXPECT_EQ(folders::readFile(first)->find("to b"), std::string::npos);
  EXPECT_NE(folders::readFile(second)->find("to b"), std::string::npos);

  // The same name within the same second is the same file, emptied.
  Log::open("korvel-b");
  // The name's stamp counts whole seconds. If the second changed between the two opens, the paths
  // differ and there is nothing to check.
  if (*Log::currentFile() == second) {
    Log::flush();
    EXPECT_EQ(folders::readFile(second)->find("to b"), std::string::npos);
  }
}

TEST(Log, DirectoryIsCreatedOnReadAndStable) {
  const auto dir = Log::directory();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(dir.filename(), "KorvelSpike");
  EXPECT_EQ(Log::directory(), dir);
  EXPECT_TRUE(std::regex_match(Log::fileStamp(), std::regex(R"(\d{8}-\d{6})")));
}

// The logs and statistics name devices and peer addresses: no other local user may read them,
// whatever the umask, and also when the folder or a file of the same name already existed open.
TEST(Log, SessionLogAndStatisticsArePrivateToTheUser) {
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // With this mask an ordinary new file would come out as 0644, so 0600 has to be asked for by the
  // code. The mask belongs to the whole process and is put back at the end; the checks after this
  // are EXPECTs, which let the test get that far.
  const mode_t savedMask = ::umask(022);
  const auto dir = Log::directory();
  ::chmod(dir.c_str(), 0755);
  // The folder exists by now and was just opened to others, so this call must tighten it, not
  // merely create it.
  EXPECT_EQ(mode(Log::directory()), 0700u);

  Log::open("korvel-private");
  const auto log = *Log::currentFile();
  Log::info("device Alice's phone from 192.0.2.7");
  Log::flush();
  EXPECT_EQ(mode(log), 0600u);

  const auto stats = dir / "rtc-stats-private.csv";
  // Opening an existing file leaves its mode alone, so a writer that only passed 0600 on creation
  // would keep this one at 0644.
  folders::writeFileAtomically(stats, "old\n", std::filesystem::perms(0644));
  CSVWriter writer(stats, {"t", "rttMs"});
  EXPECT_EQ(mode(stats), 0600u);
  ::umask(savedMask);
}

}  // namespace
}  // namespace tavrin
