#pragma once
// Where the host keeps its files on Linux. Every folder the host uses is named here and
// nowhere else; each call reads the environment afresh, so tests can point HOME and the XDG
// variables at a temporary folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::folders {

std::filesystem::path home();
// ${XDG_DATA_HOME:-~/.local/share}/Korvel, created 0700.
std::filesystem::path applicationSupport();
// ${XDG_STATE_HOME:-~/.local/state}/KorvelSpike, created 0700 (made 0700 if it exists) on access.
std::filesystem::path logs();
// The XDG download folder (user-dirs.dirs), else ~/Downloads.
std::filesystem::path downloads();
// ${XDG_CONFIG_HOME:-~/.config}/Korvel: one JSON file per settings domain.
std::filesystem::path settings();
// <application support>/tls: the host's private key and certificate.
std::filesystem::path keyStore();
// ${XDG_CONFIG_HOME:-~/.config}/autostart/com.tavrinremote.host.desktop
std::filesystem::path autostartFile();
// $XDG_RUNTIME_DIR/Korvel-clip: made 0700, or, when it exists, checked to be a real folder of
// this user's and made 0700. Without a runtime folder, or when that one is refused, a folder of
// this process's own made by mkdtemp in the temporary folder ($TMPDIR, else /tmp):
// Korvel-clip-XXXXXX, 0700, held by the process (flock) while it runs and removed when it ends
// if it is empty. The same folder on every call. Empty when neither can be had.
std::filesystem::path clipTemp();

// The clipboard folders that earlier runs made in the temporary folder (see clipTemp) and left
// there, their images in them when a run was killed: in each Korvel-clip-XXXXXX that is a real
// folder of this user's (never a link), mode 0700, and held by no running process, removes the
// files whose names `isLeft` picks, then the folder once it is empty. Anything else there, and
// every folder of a run still running, is left alone.
void sweepEarlierClipTemps(const std::function<bool(const std::string&)>& isLeft);

// Creates `dir` and its missing parents; the last component gets `mode`. Returns false on failure.
bool ensureDirectory(const std::filesystem::path& dir, std::filesystem::perms mode);

// Writes `bytes` to `path` atomically (temporary file in the same folder, fsync, rename) with
// the given file mode. Returns false and leaves the old file in place on failure.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes,
                         std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);

std::optional<std::string> readFile(const std::filesystem::path& path);

// Moves a file that could not be read out of the way, so that the next save does not write over
// it: renamed to "<file>.unreadable-<yyyyMMdd-HHmmss>" (local time; "-2", "-3"... appended when
// that name is taken), never replacing anything. `as` is the name it was kept as; both empty
// when there was no file (gone meanwhile); `failure` says why it could not be renamed.
struct KeptAside {
  std::filesystem::path as;
  std::string failure;
};
KeptAside keepAside(const std::filesystem::path& file);

}  // namespace tavrin::folders
