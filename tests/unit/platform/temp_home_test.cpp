// The test programs' own temporary home: gone however a program ends.
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildVariable = "TAVRIN_TEST_HOME_CHILD";

// Run as a separate program by the test below: tells its home and waits to be killed.
TEST(TestHome, KilledChild) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "only as the killed program of the test below";
  std::printf("\nhome %s\n", test::temporaryHome().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(TestHome, AProgramKilledWhileItRunsLeavesNoHome) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string variable = std::string(kChildVariable) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  const char* argv[] = {"child", "--gtest_filter=TestHome.KilledChild", nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv),
                          env.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The line "home <folder>" once it is whole.
  const auto home = [](const std::string& said) -> std::optional<fs::path> {
    const size_t at = said.find("\nhome ");
    const size_t end = at == std::string::npos ? at : said.find('\n', at + 1);
    if (end == std::string::npos) return std::nullopt;
    return fs::path(said.substr(at + 6, end - at - 6));
  };
  std::string said;
  char buffer[256];
  ssize_t n;
  while (!home(said) && (n = ::read(fds[0], buffer, sizeof buffer)) > 0) said.append(buffer, size_t(n));
  const bool thereWhileItRan = home(said) && fs::is_directory(*home(said));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ASSERT_TRUE(home(said)) << said;
  const fs::path childHome = *home(said);
  ASSERT_TRUE(thereWhileItRan) << childHome;
  EXPECT_NE(childHome, test::temporaryHome());
  // Removed by a process of the child's own as it notices the end; a bound far above what
  // that takes, only so that a failure ends.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(childHome) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(childHome)) << childHome;
}

}  // namespace
}  // namespace tavrin
