#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tavrin::test {
namespace {
std::filesystem::path gHome;
}

void installTemporaryHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  gHome = tmpl;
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
  std::atexit([] {
    std::error_code ec;
    if (!getenv("TAVRIN_KEEP_TEST_HOME")) std::filesystem::remove_all(gHome, ec);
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
