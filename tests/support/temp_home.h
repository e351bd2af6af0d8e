#pragma once
// Every test program runs with HOME, the XDG folders and TMPDIR in a fresh temporary folder, so
// no test reads or writes the user's own files and none leaves anything in the temporary folder.
// The folder is removed when the program ends, however it ends: by its exit handlers, or, when
// it is killed or ends with _exit(), by a small process it started for that.

#include <filesystem>

namespace tavrin::test {

// Creates the folder and points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME,
// XDG_CACHE_HOME, XDG_RUNTIME_DIR (0700) and TMPDIR (0700) into it. Called once by the shared
// main(), before any thread starts.
void installTemporaryHome();
const std::filesystem::path& temporaryHome();

// A fresh empty folder below the temporary home.
std::filesystem::path freshFolder(const std::string& hint);

}  // namespace tavrin::test
