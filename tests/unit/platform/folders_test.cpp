// The host's own folders where they are shared with other users.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

fs::perms permsOf(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

TEST(FoldersTest, ClipboardImagesGoToOnePrivateFolderOfTheUserInTheRuntimeFolder) {
  const fs::path runtime = test::freshFolder("runtime");
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
  const fs::path dir = folders::clipTemp();
  EXPECT_EQ(dir, runtime / "Korvel-clip");
  EXPECT_EQ(folders::clipTemp(), dir);
  EXPECT_EQ(permsOf(dir), fs::perms::owner_all);
}

// A clipboard image can be written into `dir`, and no other user can reach it.
void expectPrivateAndUsable(const fs::path& dir) {
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
  EXPECT_EQ(permsOf(dir), fs::perms::owner_all);
  EXPECT_TRUE(folders::writeFileAtomically(dir / "Mac-0A1B2C3D.png", "png"));
  EXPECT_EQ(folders::readFile(dir / "Mac-0A1B2C3D.png"), "png");
  fs::remove(dir / "Mac-0A1B2C3D.png");
}

// Without a runtime folder the images go to a folder of the process's own with an unguessable
// name, made once: a name another user can guess and take first is never used.
TEST(FoldersTest, WithoutARuntimeFolderClipboardImagesGoToAPrivateFolderOfTheProcess) {
  const fs::path temp = test::freshFolder("tmp");
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", temp.string());
  // Another user took the name the host once used there: a link to a folder open to everyone.
  const fs::path predictable = temp / ("Korvel-clip-" + std::to_string(::getuid()));
  const fs::path open = test::freshFolder("open");
  fs::permissions(open, fs::perms::all);
  fs::create_directory_symlink(open, predictable);

  const fs::path dir = folders::clipTemp();
  expectPrivateAndUsable(dir);
  EXPECT_EQ(dir.parent_path(), temp);
  EXPECT_NE(dir, predictable);
  EXPECT_EQ(dir.filename().string().rfind("Korvel-clip-", 0), 0u) << dir;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(folders::clipTemp(), dir);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp), {}), 2) << "a new folder for each image";

  // A folder of ours left open to others is made private again; one removed under the host
  // (a cleaner of the temporary folder) is made anew.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  EXPECT_EQ(folders::clipTemp(), dir);
  EXPECT_EQ(permsOf(dir), fs::perms::owner_all);
  fs::remove(dir);
  expectPrivateAndUsable(folders::clipTemp());
  EXPECT_TRUE(fs::is_empty(open));
}

// However the temporary folder is written, the process keeps its one folder, and an image in it
// stays where it was written.
TEST(FoldersTest, OneClipboardFolderWhateverTheFormOfTheTemporaryFolder) {
  for (const char* tail : {"/", "//", "/.", ""}) {
    SCOPED_TRACE(std::string("TMPDIR ending in \"") + tail + "\"");
    const fs::path temp = test::freshFolder("tmp");
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", temp.string() + tail);
    const fs::path dir = folders::clipTemp();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(folders::writeFileAtomically(dir / "Mac-0A1B2C3D.png", "png"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(folders::clipTemp(), dir);
    EXPECT_EQ(std::distance(fs::directory_iterator(temp), {}), 1);
    EXPECT_TRUE(fs::exists(dir / "Mac-0A1B2C3D.png"));
    fs::remove(dir / "Mac-0A1B2C3D.png");
  }
}

// The runtime folder's "Korvel-clip" taken by a link or by someone else's folder: the images go
// to a private folder in the temporary folder instead, and what is there is left alone.
TEST(FoldersTest, ARefusedRuntimeFolderFallsBackToAPrivateFolderOfTheProcess) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const fs::path open = test::freshFolder("open");
  fs::permissions(open, fs::perms::all);
  std::vector<Case> cases = {
      {"a link to an open folder", [&](const fs::path& p) { fs::create_directory_symlink(open, p); }},
      {"a link to a missing folder", [&](const fs::path& p) { fs::create_directory_symlink(open / "none", p); }},
      {"a file", [&](const fs::path& p) { ASSERT_TRUE(folders::writeFileAtomically(p, "x")); }},
  };
  if (::getuid() == 0)
    cases.push_back({"another user's folder", [](const fs::path& p) {
                       fs::create_directory(p);
                       fs::permissions(p, fs::perms::all);
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path runtime = test::freshFolder("runtime");
    const fs::path temp = test::freshFolder("tmp");
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv tmpdir("TMPDIR", temp.string());
    c.make(runtime / "Korvel-clip");
    const fs::path dir = folders::clipTemp();
    expectPrivateAndUsable(dir);
    EXPECT_EQ(dir.parent_path(), temp);
    EXPECT_NE(dir.filename(), "Korvel-clip-" + std::to_string(::getuid())) << "a name others can take first";
    EXPECT_EQ(folders::clipTemp(), dir);
    EXPECT_EQ(permsOf(open), fs::perms::all);
    EXPECT_TRUE(fs::is_empty(open));
  }
}

// The process's own folder goes with the process.
TEST(FoldersTest, ThePrivateClipboardFolderIsRemovedWhenTheProcessEnds) {
  const fs::path temp = test::freshFolder("tmp");
  const fs::path said = test::freshFolder("said") / "dir";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", temp.c_str(), 1);
    ::setenv("TAVRIN_KEEP_TEST_HOME", "1", 1);  // the test's home is the parent's to remove
    const fs::path dir = folders::clipTemp();
    std::exit(!dir.empty() && folders::writeFileAtomically(said, dir.string()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto dir = folders::readFile(said);
  ASSERT_TRUE(dir);
  EXPECT_EQ(fs::path(*dir).parent_path(), temp);
  EXPECT_FALSE(fs::exists(fs::symlink_status(*dir)));
}

// A child process that makes its clipboard folder in `temp`, writes an image into it and tells
// the folder; then it is killed at once (no exit handler runs), or stays until `release` closes.
class ClipRun {
 public:
  ClipRun(const fs::path& temp, bool killed) {
    int toParent[2], fromParent[2];
    if (::pipe(toParent) != 0 || ::pipe(fromParent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toParent[0]);
      ::close(fromParent[1]);
      ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("TMPDIR", temp.c_str(), 1);
      const fs::path dir = folders::clipTemp();
      const bool ok = !dir.empty() && folders::writeFileAtomically(dir / "Mac-0A1B2C3D.png", "png");
      const std::string said = ok ? dir.string() : "";
      (void)!::write(toParent[1], said.data(), said.size());
      ::close(toParent[1]);
      if (killed) ::raise(SIGKILL);
      char byte;
      (void)!::read(fromParent[0], &byte, 1);
      ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(fromParent[0]);
    release_ = fromParent[1];
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(toParent[0], buffer, sizeof buffer)) > 0) dir_.append(buffer, size_t(n));
    ::close(toParent[0]);
    if (killed) end();
  }
  ~ClipRun() { end(); }
  void end() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  fs::path dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::string dir_;
};

bool isImage(const std::string& name) { return name.starts_with("Mac-") && name.ends_with(".png"); }

// What runs without a runtime folder leave in the temporary folder is found again by the next
// run: the folders of runs that ended without removing theirs are swept, nothing else is.
TEST(FoldersTest, TheClipboardFoldersEarlierRunsLeftAreSwept) {
  const fs::path temp = test::freshFolder("tmp");
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", temp.string() + "/");
  const auto make = [&](const std::string& name, fs::perms perms, std::vector<std::string> files) {
    fs::create_directory(temp / name);
    for (const auto& f : files) EXPECT_TRUE(folders::writeFileAtomically(temp / name / f, "x"));
    fs::permissions(temp / name, perms);
    return temp / name;
  };
  const auto image = std::string("Mac-0A1B2C3D.png");

  ClipRun killed(temp, true);
  ClipRun running(temp, false);
  ASSERT_FALSE(killed.dir().empty());
  ASSERT_FALSE(running.dir().empty());
  ASSERT_TRUE(fs::exists(killed.dir() / image));
  const fs::path own = folders::clipTemp();
  ASSERT_TRUE(folders::writeFileAtomically(own / image, "x"));
  const fs::path withNotes = make("Korvel-clip-N0tes1", fs::perms::owner_all, {image, "notes.txt"});
  const fs::path opened = make("Korvel-clip-0pen22", fs::perms::owner_all | fs::perms::others_exec, {image});
  const fs::path otherName = make("Korvel-clip-long333", fs::perms::owner_all, {image});
  const fs::path open = make("open", fs::perms::all, {image});
  fs::create_directory_symlink(open, temp / "Korvel-clip-L1nk44");
  std::optional<fs::path> otherUsers;
  if (::getuid() == 0) {
    otherUsers = make("Korvel-clip-0ther5", fs::perms::owner_all, {image});
    ASSERT_EQ(::chown(otherUsers->c_str(), 65534, 65534), 0);
  }

  folders::sweepEarlierClipTemps(isImage);

  EXPECT_FALSE(fs::exists(fs::symlink_status(killed.dir()))) << "the killed run's folder";
  EXPECT_TRUE(fs::exists(running.dir() / image)) << "a running run's image";
  EXPECT_TRUE(fs::exists(own / image)) << "this run's image";
  EXPECT_FALSE(fs::exists(withNotes / image));
  EXPECT_TRUE(fs::exists(withNotes / "notes.txt")) << "only images are taken";
  for (const fs::path& kept : {opened, otherName, open})
    EXPECT_TRUE(fs::exists(kept / image)) << kept;
  EXPECT_TRUE(fs::is_symlink(temp / "Korvel-clip-L1nk44"));
  if (otherUsers) {
    EXPECT_TRUE(fs::exists(*otherUsers / image)) << "another user's";
  }

  // Once the other run has ended, its folder goes at the next sweep.
  running.end();
  folders::sweepEarlierClipTemps(isImage);
  EXPECT_FALSE(fs::exists(fs::symlink_status(running.dir())));
  EXPECT_EQ(folders::clipTemp(), own);
  fs::remove(own / image);
}

}  // namespace
}  // namespace tavrin
