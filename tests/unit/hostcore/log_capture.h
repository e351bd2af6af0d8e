#pragma once
// Reads what the process log wrote while the object lived (through the session log file).

#include <string>

#include "hostcore/log.h"
#include "platform/folders.h"

namespace tavrin::test {

class LogCapture {
 public:
  LogCapture() {
    if (!Log::currentFile()) Log::open("unit");
    Log::flush();
    start_ = folders::readFile(*Log::currentFile()).value_or("").size();
  }
  std::string text() const {
    Log::flush();
    const std::string all = folders::readFile(*Log::currentFile()).value_or("");
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

 private:
  size_t start_ = 0;
};

}  // namespace tavrin::test
