#pragma once
// The typed per-domain settings store: the user's settings of one domain (such as
// "com.tavrinremote.host") as one JSON object in <settings folder>/<domain>.json. Values keep
// their type: a Boolean stays a Boolean, a number a number, a text a text, bytes bytes. Every
// change is written to disk at once, atomically. A file that exists but cannot be read whole
// (unreadable, not a JSON object, a value of no known form) is never written over: the store
// starts with what could be read, and the file is kept aside as
// "<domain>.json.unreadable-<yyyyMMdd-HHmmss>" before the next save; both are logged.
// Thread-safe: any thread may read or write.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavrin {

struct SettingsBytes {
  std::string data;
  bool operator==(const SettingsBytes&) const = default;
};

class SettingsStore {
 public:
  using Value = std::variant<bool, int64_t, double, std::string, SettingsBytes>;

  // Reads the domain's file now; a missing file reads as empty, a damaged one as what of it
  // could be read.
  explicit SettingsStore(std::string domain, std::filesystem::path folder = {});

  const std::string& domain() const { return domain_; }
  std::filesystem::path file() const;

  std::optional<Value> get(const std::string& key) const;
  bool contains(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<int64_t> getInt(const std::string& key) const;  // also reads whole doubles
  std::optional<double> getDouble(const std::string& key) const;  // also reads integers
  std::optional<std::string> getString(const std::string& key) const;
  std::optional<std::string> getBytes(const std::string& key) const;
  std::map<std::string, Value> all() const;
  // Whether the file existed but could not be read whole when the store was made: something
  // it held may be missing from the store.
  bool damaged() const { return damaged_; }

  // Each returns whether the change reached the disk; the value is kept in memory either way.
  bool set(const std::string& key, Value value);
  bool remove(const std::string& key);

 private:
  void load();
  bool saveLocked();

  std::string domain_;
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
  bool damaged_ = false;
  // The damaged file (device, inode) to keep aside before the next save; guarded by mutex_.
  std::optional<std::pair<uint64_t, uint64_t>> damagedFile_;
};

}  // namespace tavrin
