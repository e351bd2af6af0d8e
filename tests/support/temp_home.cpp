#include "support/temp_home.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

extern char** environ;

namespace tavrin::test {
namespace {
std::filesystem::path gHome;
pid_t gOwner = -1;
int gReaper = -1;  // the write end of the reaper's pipe

// Starts a shell of its own (own session, no terminal, no output) that removes the home when this
// program ends without saying it did: killed by a signal, by a test's timeout, or ended by
// _exit() (a death test's child). It waits for a line on a pipe whose write end only this program
// holds (close-on-exec, so programs it starts do not keep it); the end of the program closes it.
void startReaper(const std::filesystem::path& home) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string script = "read -r said || rm -rf -- \"$0\"";
  std::string dir = home.string();
  char sh[] = "sh", c[] = "-c";
  char* argv[] = {sh, c, script.data(), dir.data(), nullptr};
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (started) gReaper = fds[1];
  else ::close(fds[1]);
}

}  // namespace

void installTemporaryHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  gHome = tmpl;
  gOwner = ::getpid();
  startReaper(gHome);
  const auto set = [](const char* name, const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    setenv(name, p.c_str(), 1);
  };
  set("HOME", gHome);
  set("XDG_DATA_HOME", gHome / ".local/share");
  set("XDG_CONFIG_HOME", gHome / ".config");
  set("XDG_STATE_HOME", gHome / ".local/state");
  set("XDG_CACHE_HOME", gHome / ".cache");
  set("XDG_RUNTIME_DIR", gHome / "run");
  chmod((gHome / "run").c_str(), 0700);
  set("TMPDIR", gHome / "tmp");  // what the tests and the programs they start make there goes too
  chmod((gHome / "tmp").c_str(), 0700);
  std::atexit([] {
    // A child a test forked that ends with exit() leaves the home to this program.
    if (::getpid() != gOwner) return;
    if (!getenv("TAVRIN_KEEP_TEST_HOME")) {
      // A child's home inside it may be going at the same time (its reaper): a removal that
      // meets such a change is tried again, and one that still fails is left to the reaper.
      std::error_code ec;
      for (int attempt = 0; attempt < 3 && std::filesystem::exists(gHome, ec); ++attempt)
        std::filesystem::remove_all(gHome, ec);
      if (std::filesystem::exists(gHome, ec)) return;
    }
    if (gReaper >= 0) {
      const char said[] = "done\n";
      (void)!::write(gReaper, said, sizeof said - 1);
      ::close(gReaper);
    }
  });
}

const std::filesystem::path& temporaryHome() { return gHome; }

std::filesystem::path freshFolder(const std::string& hint) {
  static std::atomic<int> counter{0};
  auto p = gHome / "t" / (hint + "-" + std::to_string(counter++));
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace tavrin::test
