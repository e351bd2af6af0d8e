#pragma once
// Runs a shell command of a test (a tool such as xclip, xrandr, pactl or dbus-send) and returns
// everything it wrote to standard output, bytes as they came; empty when it could not start.

#include <cstdio>
#include <string>

namespace tavrin::test {

inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[65536];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

}  // namespace tavrin::test
