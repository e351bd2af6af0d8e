#pragma once
// A bounded history of session begins and ends: "connections.jsonl" in the application support
// folder, one compact JSON object per line, oldest first. Keys are sorted ("device",
// "durationSec", "event", "peer", "reason", "time", "via"); "time" is ISO 8601 in UTC without
// fractions (2026-03-01T12:00:00Z); "durationSec" and "reason" are absent when they have no
// value. Once the file holds more than 1,200 lines it is cut back to the newest 1,000.
//
// Used only on the main queue by the application model; no lock. No operation reports an
// error: an unwritable file loses the entry, a damaged line is skipped when read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

class ConnectionLog final {
 public:
  struct Entry {
    std::chrono::system_clock::time_point time;  // stored to the whole second
    std::string event;                           // "connect" or "disconnect"
    std::string device;
    std::string via;
    std::string peer;
    std::optional<int64_t> durationSec;
    std::optional<std::string> reason;

    bool operator==(const Entry&) const = default;
  };

  static constexpr size_t kTrimAbove = 1200;
  static constexpr size_t kKeepLines = 1000;

  // Default: <application support>/connections.jsonl (the folder is created 0700).
  explicit ConnectionLog(std::filesystem::path file = {});

  // The default file location, creating the folder when missing.
  static std::filesystem::path url();
  const std::filesystem::path& file() const { return file_; }

  void append(const Entry& entry);
  // Newest first, at most `count`; lines that do not decode are skipped, not replaced.
  std::vector<Entry> recent(size_t count) const;

  // One line's JSON (without the line feed), and its reading; exposed for tests.
  static std::string encodeLine(const Entry& entry);
  static std::optional<Entry> decodeLine(const std::string& line);

 private:
  void trimIfNeeded();

  std::filesystem::path file_;
};

}  // namespace tavrin
