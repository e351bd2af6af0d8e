#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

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

// The names in the folder open as `fd` ("." and ".." left out); the descriptor stays open.
std::vector<std::string> names(int fd) {
  std::vector<std::string> out;
  const int own = ::dup(fd);
  if (own < 0) return out;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(dir);
  return out;
}

constexpr const char* kClipFolderName = "Korvel-clip";

// The same folder whatever way it is written: "/tmp", "/tmp/", "/tmp//." are one.
bool sameFolder(const fs::path& a, const fs::path& b) {
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

// True for a name mkdtemp makes from "<prefix>-XXXXXX".
bool isMadeName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 7 || !name.starts_with(prefix + "-")) return false;
  for (size_t i = prefix.size() + 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// A folder that only this user can use and that is no link: what a run's own folder is made as.
bool isPrivateFolderOfOurs(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 07777) == 0700;
}

// A folder a run holds for as long as it runs: an exclusive flock on an open descriptor, which
// ends with the process however it ends (a kill or a crash too). Another run's start-up sweep
// passes over a held folder.
bool hold(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// True while `dir` is still the folder open as `fd` (not removed, not replaced by a link or by
// another folder) and a real folder of this user's; made 0700 again when its mode changed.
bool stillTheFolder(const fs::path& dir, int fd) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(dir.c_str(), &named) != 0) return false;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  if (!S_ISDIR(held.st_mode) || held.st_uid != ::getuid()) return false;
  return (held.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0;
}

// The folders a process made in the temporary folder. The last one is in use; those before it
// were given up (the temporary folder changed, or the folder was removed or taken) and are kept
// held until the process ends, when each is removed if it is empty by then.
struct MadeFolders {
  struct Held {
    fs::path temp;  // the temporary folder it was made in, as given
    fs::path dir;
    int fd;
  };
  std::mutex mutex;
  std::vector<Held> held;
};

MadeFolders& madeFolders() {
  static MadeFolders* const made = [] {
    auto* m = new MadeFolders;  // left to the end of the process: any thread may ask while it exits
    std::atexit([] {
      std::lock_guard lock(madeFolders().mutex);
      for (const auto& h : madeFolders().held)
        if (stillTheFolder(h.dir, h.fd)) ::rmdir(h.dir.c_str());
    });
    return m;
  }();
  return *made;
}

// <temp>/<prefix>-XXXXXX made by mkdtemp (0700, a name nobody had) on first use and held for the
// process: made again only when the temporary folder changes or the folder stopped being this
// one. Empty when none can be made.
fs::path privateTempFolder(const fs::path& temp, const std::string& prefix) {
  MadeFolders& made = madeFolders();
  std::lock_guard lock(made.mutex);
  if (!made.held.empty()) {
    const auto& last = made.held.back();
    const bool still = stillTheFolder(last.dir, last.fd);
    if (still && sameFolder(last.temp, temp)) return last.dir;
    // Given up: one that still holds files (an image still to be offered) stays held, so that
    // no other run sweeps it meanwhile.
    if (!still || ::rmdir(last.dir.c_str()) == 0) {
      ::close(last.fd);
      made.held.pop_back();
    }
  }
  // Another run's sweep may take the new folder before it is held; it is then gone or about to
  // go, and another name is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string name = (temp / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) return {};
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (hold(fd) && stillTheFolder(name, fd)) {
      made.held.push_back({temp, fs::path(name), fd});
      return made.held.back().dir;
    }
    ::close(fd);
  }
  return {};
}

// Sweeps one folder named `name` in the folder open as `parentFd` when it is a run's own that no
// run holds: the files `isLeft` picks, then the folder once empty.
void sweepFolder(int parentFd, const std::string& name,
                 const std::function<bool(const std::string&)>& isLeft) {
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && isPrivateFolderOfOurs(st) && hold(fd)) {
    for (const std::string& entry : names(fd))
      if (isLeft(entry)) ::unlinkat(fd, entry.c_str(), 0);
    struct stat named {};
    if (::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == st.st_dev && named.st_ino == st.st_ino)
      ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);  // only when empty
  }
  ::close(fd);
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
  if (!runtime.empty() && ownPrivateFolder(runtime / kClipFolderName)) return runtime / kClipFolderName;
  // The shared temporary folder: a folder of this process's own under an unguessable name, so
  // that no other user can take it first.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path() : privateTempFolder(temp, kClipFolderName);
}

void sweepEarlierClipTemps(const std::function<bool(const std::string&)>& isLeft) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  const int fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (const std::string& name : names(fd))
    if (isMadeName(name, kClipFolderName)) sweepFolder(fd, name, isLeft);
  ::close(fd);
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
