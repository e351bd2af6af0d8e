#pragma once
// Where the platform backends' log lines go. The platform layer is the floor of the host, so it
// cannot call the process log above it (hostcore/log.h); instead the process log hands in its
// writer here when the program starts, and every line a backend logs becomes a line of the
// process log. In a program without the process log the lines go to standard error as
// "[LEVEL] message". Any thread may log.

#include <string_view>

namespace tavrin::PlatformLog {

enum class Level { info, warn };
using Writer = void (*)(Level level, std::string_view message);

// Makes `writer` (never null) take every later line. Any thread.
void setWriter(Writer writer);

void info(std::string_view message);
void warn(std::string_view message);

}  // namespace tavrin::PlatformLog
