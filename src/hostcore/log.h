#pragma once
// The process log. Each call makes one line "HH:mm:ss.SSS [LEVEL] message" stamped with the
// local time of the call; the line is written on the "korvel.log" queue, first to standard
// error and then, once a session log is open, to that file. Callers never wait for output.
// Any thread may log. A line break inside a message is written escaped ("\n"), so one call is
// always exactly one line and a device-supplied text cannot forge a line of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::Log {

void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);

// The log folder, created on every read when missing (a failure is ignored).
std::filesystem::path directory();

// Creates "<name>-<fileStamp()>.log" in the log folder (emptying a file of that name) and
// makes it the file every later line is appended to. Returns after the switch; must not be
// called from the log queue.
void open(std::string_view name);

// The current local time as "yyyyMMdd-HHmmss".
std::string fileStamp();

// The session log last opened, also when opening it failed.
std::optional<std::filesystem::path> currentFile();

// Waits until every line queued so far has been written. For tests and orderly shutdown.
void flush();

// The line a message becomes, without the trailing line feed (exposed for tests).
std::string formatLine(std::string_view level, std::string_view message, std::string_view time);

}  // namespace tavrin::Log
