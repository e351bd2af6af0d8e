#pragma once
// The registry of paired devices, persisted as "devices.json" in the application support
// folder, and the check of a device's signed challenge.
//
// File format: one JSON array in registry order of objects {"id", "name", "publicKey",
// "addedAt"}: the lower-case UUID, the device name, the DER SubjectPublicKeyInfo in standard
// Base64 with padding, and seconds since 2001-01-01 00:00:00 UTC as a floating-point number;
// "/" is written as "\/". The file is replaced atomically on every change and is 0600 in a
// 0700 folder. A file that exists but fails to load leaves the registry empty and is renamed
// aside ("devices.json.unreadable-<yyyyMMdd-HHmmss>") before the next save, so a damaged file
// is never silently overwritten.
//
// Threads: find()/add() run on the session queue, all()/remove() on the main queue; a lock
// guards only the in-memory list and is never held while writing the file or calling back.
// onChange is called after every save (also a failed one) through the `post` function given at
// construction, which the application points at its main queue; the store must outlive the
// calls it has posted.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace tavrin {

struct PairedDevice {
  std::string id;
  std::string name;
  std::string publicKey;  // DER SubjectPublicKeyInfo bytes as received at pairing
  std::chrono::system_clock::time_point addedAt;

  bool operator==(const PairedDevice&) const = default;
};

class DeviceStore final {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using OnChange = std::function<void(const std::vector<PairedDevice>&)>;

  // The 10 ASCII bytes every signed challenge starts with; devices use the same constant.
  static constexpr std::string_view kAuthTag = "KVL-AUTH-4";

  // Reads <folder>/devices.json. The folder (default: the application support folder) is
  // created 0700 when missing. `post` runs onChange calls (default: inline on the saving thread).
  explicit DeviceStore(std::filesystem::path folder = {}, Post post = {},
                       const Clock& clock = SystemClock::shared());

  std::vector<PairedDevice> all() const;
  std::optional<PairedDevice> find(std::string_view id) const;
  // A known key keeps its record (id, addedAt) and takes the new name; otherwise a new record.
  PairedDevice add(const std::string& name, const std::string& publicKey);
  // Removes every record with this id; saves (and calls onChange) even when none matched.
  void remove(std::string_view id);

  void setOnChange(OnChange callback);
  const std::filesystem::path& url() const { return url_; }

  // The bytes a device signs: kAuthTag, host id, device id, nonce, concatenated.
  static std::string authMessage(std::string_view hostID, std::string_view deviceID,
                                 std::string_view nonce);
  // True when `der` is exactly one DER SubjectPublicKeyInfo of an EC key on P-256.
  static bool isP256PublicKey(std::string_view der);
  // True when `signature` (DER ECDSA) is valid over SHA-256 of `message` for the P-256 key `der`.
  static bool verifySignature(std::string_view der, std::string_view message,
                              std::string_view signature);

  // Conversions of addedAt to and from the file's number; a number the clock cannot hold
  // (NaN, infinite, too far from now) gives nullopt.
  static double secondsSince2001(std::chrono::system_clock::time_point time);
  static std::optional<std::chrono::system_clock::time_point> fromSecondsSince2001(double seconds);

 private:
  void load();
  void save();

  std::filesystem::path url_;
  Post post_;
  const Clock& clock_;
  mutable std::mutex lock_;
  std::vector<PairedDevice> devices_;
  OnChange onChange_;
  bool keepAsideBeforeSave_ = false;  // guarded by lock_
};

}  // namespace tavrin
