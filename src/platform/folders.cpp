#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace tavrin::folders {
namespace {

constexpr fs::perms kPrivateDir = fs::perms::owner_all;

fs::path envPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') return {};
  return fs::path(value);
}

fs::path xdg(const char* name, const char* fallbackUnderHome) {
  fs::path p = envPath(name);
  return p.empty() ? home() / fallbackUnderHome : p;
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs: a line XDG_DOWNLOAD_DIR="$HOME/Downloads".
fs::path userDirsDownload() {
  auto text = readFile(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  if (!text) return {};
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) return home() / value.substr(value.size() > 5 ? 6 : 5);
    if (!value.empty() && value[0] == '/') return fs::path(value);
  }
  return {};
}

// Makes `dir` a folder only this user can use: created 0700 when missing; one that exists must
// be a real folder (not a link) of this user's, and is made 0700. Someone else's is refused.
bool ownPrivateFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
  if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

// <temp>/<prefix>-XXXXXX made by mkdtemp (0700) on first use and kept for the process: made
// again only when the temporary folder changes or the folder stopped being a private one of
// ours. Removed, when it is empty, as the process ends.
fs::path privateTempFolder(const fs::path& temp, const std::string& prefix) {
  struct Made {
    std::mutex mutex;
    fs::path dir;
  };
  static Made* const made = [] {
    auto* m = new Made;  // left to the end of the process: any thread may ask while it exits
    std::atexit([] {
      std::lock_guard lock(made->mutex);
      if (!made->dir.empty()) ::rmdir(made->dir.c_str());
    });
    return m;
  }();
  std::lock_guard lock(made->mutex);
  if (!made->dir.empty() && made->dir.parent_path() == temp && ownPrivateFolder(made->dir)) return made->dir;
  if (!made->dir.empty()) ::rmdir(made->dir.c_str());
  std::string name = (temp / (prefix + "-XXXXXX")).string();
  made->dir = ::mkdtemp(name.data()) != nullptr ? fs::path(name) : fs::path();
  return made->dir;
}

}  // namespace

fs::path home() {
  fs::path h = envPath("HOME");
  if (!h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return fs::path(pw->pw_dir);
  return fs::path("/tmp");
}

fs::path applicationSupport() {
  fs::path dir = xdg("XDG_DATA_HOME", ".local/share") / "Korvel";
  ensureDirectory(dir, kPrivateDir);
  return dir;
}

fs::path logs() {
  // The logs name devices and peer addresses: only the user may read them.
  fs::path dir = xdg("XDG_STATE_HOME", ".local/state") / "KorvelSpike";
  ensureDirectory(dir, kPrivateDir);
  return dir;
}

fs::path downloads() {
  fs::path dir = userDirsDownload();
  return dir.empty() ? home() / "Downloads" : dir;
}

fs::path settings() { return xdg("XDG_CONFIG_HOME", ".config") / "Korvel"; }

fs::path keyStore() { return applicationSupport() / "tls"; }

fs::path autostartFile() {
  return xdg("XDG_CONFIG_HOME", ".config") / "autostart" / "com.tavrinremote.host.desktop";
}

fs::path clipTemp() {
  const fs::path runtime = envPath("XDG_RUNTIME_DIR");
  if (!runtime.empty() && ownPrivateFolder(runtime / "Korvel-clip")) return runtime / "Korvel-clip";
  // The shared temporary folder: a folder of this process's own under an unguessable name, so
  // that no other user can take it first.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path() : privateTempFolder(temp, "Korvel-clip");
}

bool ensureDirectory(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  }
  fs::permissions(dir, mode, fs::perm_options::replace, ec);
  return !ec && fs::is_directory(dir);
}

bool writeFileAtomically(const fs::path& path, const std::string& bytes, fs::perms mode) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  size_t written = 0;
  while (ok && written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else written += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmpl.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

KeptAside keepAside(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = file.string() + ".unreadable-" + std::string(stamp, n);
  for (int attempt = 1; attempt < 100; ++attempt) {
    const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return {target, {}};
    if (errno == ENOENT) return {};
    if (errno != EEXIST) break;
  }
  return {{}, std::strerror(errno)};
}

}  // namespace tavrin::folders
