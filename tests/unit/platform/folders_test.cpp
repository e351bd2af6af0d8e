// The host's own folders where they are shared with other users.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

TEST(FoldersTest, WithoutARuntimeFolderClipboardImagesShareOnePrivateFolderInTheTemporaryFolder) {
  const fs::path temp = test::freshFolder("tmp");
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", temp.string());

  const fs::path dir = folders::clipTemp();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.parent_path(), temp);
  EXPECT_EQ(permsOf(dir), fs::perms::owner_all);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(folders::clipTemp(), dir);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp), {}), 1) << "a new folder for each image";

  // A folder of the user's left open to others is made private again.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  EXPECT_EQ(folders::clipTemp(), dir);
  EXPECT_EQ(permsOf(dir), fs::perms::owner_all);

  // Someone else's link or folder under that name is never used.
  const fs::path elsewhere = test::freshFolder("elsewhere");
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::others_all);
  fs::remove(dir);
  fs::create_directory_symlink(elsewhere, dir);
  EXPECT_EQ(folders::clipTemp(), fs::path());
  EXPECT_EQ(permsOf(elsewhere), fs::perms::owner_all | fs::perms::others_all);
  if (::getuid() == 0) {
    fs::remove(dir);
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(folders::clipTemp(), fs::path());
  }
}

}  // namespace
}  // namespace tavrin
