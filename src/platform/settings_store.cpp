/*
 * Keeps one domain's settings as typed values in memory, backed by a JSON file. The constructor
 * loads that file once; reads are then answered from the map, and each set or remove rewrites the
 * whole file under the mutex that guards the map. A file that could not be fully understood is
 * remembered by device and inode, so that the next save can have it kept aside before writing a
 * new one.
 */
#include "platform/settings_store.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cmath>
#include <system_error>

#include "platform/base64.h"
#include "platform/folders.h"
#include "platform/platform_log.h"

namespace tavrin {
namespace {

using nlohmann::json;

// Bytes have no JSON form of their own: they are written as {"$bytes": "<base64>"}.
constexpr const char* kBytesKey = "$bytes";

json toJson(const SettingsStore::Value& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SettingsBytes>) {
          return json{{kBytesKey, base64::encode(v.data)}};
        } else {
          return json(v);
        }
      },
      value);
}

std::optional<SettingsStore::Value> fromJson(const json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer()) {
    // Unsigned values count as integers too. 9223372036854775808 is one past INT64_MAX, so it
    // becomes a double, which may round large values, instead of wrapping to a negative number.
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX))
      return double(j.get<uint64_t>());
    return j.get<int64_t>();
  }
  if (j.is_number_float()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  // The bytes marker must be the object's only key. Other objects, arrays, null and text that
  // fails to decode end in nullopt, which load() counts as damage.
  if (j.is_object() && j.size() == 1 && j.contains(kBytesKey) && j[kBytesKey].is_string()) {
    if (auto data = base64::decode(j[kBytesKey].get<std::string>()))
      return SettingsBytes{std::move(*data)};
  }
  return std::nullopt;
}

}  // namespace

SettingsStore::SettingsStore(std::string domain, std::filesystem::path folder)
    : domain_(std::move(domain)), folder_(folder.empty() ? folders::settings() : folder) {
  // Runs without the mutex: no other thread can hold this object yet.
  load();
}

void SettingsStore::load() {
  std::error_code ec;
  if (!std::filesystem::exists(file(), ec)) return;  // nothing saved yet
  std::string reason;
  // With exceptions off, broken text parses to a discarded value, which is not an object either,
  // so syntax errors and a top-level array take the same branch.
  if (auto text = folders::readFile(file()); !text) {
    reason = "cannot be read";
  } else if (json doc = json::parse(*text, nullptr, false); !doc.is_object()) {
    reason = "not a JSON object";
  } else {
    // Entries that convert are kept even when others fail; the reason names the last one that
    // failed.
    for (const auto& [key, value] : doc.items()) {
      if (auto v = fromJson(value))
        values_.emplace(key, std::move(*v));
      else
        reason = "the value of \"" + key + "\" has no known form";
    }
    if (reason.empty()) return;
  }
  damaged_ = true;
  struct stat st {};
  if (::stat(file().c_str(), &st) == 0) damagedFile_ = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  PlatformLog::warn("settings: " + file().filename().string() + " is damaged (" + reason +
                    "); it is kept aside before the next save");
}

std::filesystem::path SettingsStore::file() const { return folder_ / (domain_ + ".json"); }

std::optional<SettingsStore::Value> SettingsStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool SettingsStore::contains(const std::string& key) const { return get(key).has_value(); }

// A value of another type reads as absent, so a stored 1 is not true.
std::optional<bool> SettingsStore::getBool(const std::string& key) const {
  auto v = get(key);
  if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
  return std::nullopt;
}

std::optional<int64_t> SettingsStore::getInt(const std::string& key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i;
  if (auto* d = std::get_if<double>(&*v)) {
    // 3.0 gives 3, while 3.5 gives nothing. The bound lies just under 2^63 (about 9.223e18), so
    // the cast cannot overflow.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return int64_t(*d);
  }
  return std::nullopt;
}

std::optional<double> SettingsStore::getDouble(const std::string& key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  if (auto* d = std::get_if<double>(&*v)) return *d;
  // A number written as 5 loads as an integer and must still answer as 5.0.
  if (auto* i = std::get_if<int64_t>(&*v)) return double(*i);
  return std::nullopt;
}

std::optional<std::string> SettingsStore::getString(const std::string& key) const {
  auto v = get(key);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return std::nullopt;
}

std::optional<std::string> SettingsStore::getBytes(const std::string& key) const {
  auto v = get(key);
  if (v && std::holds_alternative<SettingsBytes>(*v)) return std::get<SettingsBytes>(*v).data;
  return std::nullopt;
}

std::map<std::string, SettingsStore::Value> SettingsStore::all() const {
  std::lock_guard lock(mutex_);
  return values_;
}

// The map changes before the save, so false means the value holds in this object but not on disk;
// a later save that succeeds writes it too.
bool SettingsStore::set(const std::string& key, Value value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
  return saveLocked();
}

bool SettingsStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  return saveLocked();
}

// The caller holds mutex_.
bool SettingsStore::saveLocked() {
  json doc = json::object();
  for (const auto& [key, value] : values_) doc[key] = toJson(value);
  if (!folders::ensureDirectory(folder_, std::filesystem::perms::owner_all)) return false;
  struct stat st {};
  // Only the damaged file itself: another store of the domain may have replaced it since.
  if (damagedFile_ && ::stat(file().c_str(), &st) == 0 &&
      *damagedFile_ == std::pair{uint64_t(st.st_dev), uint64_t(st.st_ino)}) {
    const auto kept = folders::keepAside(file());
    if (!kept.failure.empty()) {
      // Written over, it would be lost: the change stays in memory only.
      PlatformLog::warn("settings: " + file().filename().string() +
                        " could not be kept aside (" + kept.failure + "); not saved");
      return false;
    }
    if (!kept.as.empty())
      PlatformLog::warn("settings: damaged " + file().filename().string() + " kept as " +
                        kept.as.filename().string());
  }
  // Reached only once nothing is left to keep aside; the early returns leave the mark set, so the
  // next save tries again.
  damagedFile_.reset();
  return folders::writeFileAtomically(file(), doc.dump(2) + "\n");
}

}  // namespace tavrin
