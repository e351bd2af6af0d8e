// The host's own folders where they are shared with other users.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Sets (or, with none, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

}  // namespace
}  // namespace tavrin
