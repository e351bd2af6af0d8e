#pragma once
// Every test program runs with HOME and the XDG folders in a fresh temporary folder, so no
// test reads or writes the user's own files. The folder is removed when the program ends.

#include <filesystem>

namespace tavrin::test {

// Creates the folder and points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR (0700) into it. Called once by the shared main().
void installTemporaryHome();
const std::filesystem::path& temporaryHome();

// A fresh empty folder below the temporary home.
std::filesystem::path freshFolder(const std::string& hint);

}  // namespace tavrin::test
