/*
 * Keeps the paired devices in memory and writes the full list to disk after each add or remove.
 * Construction loads the file once; later lookups use only the list in memory. A change is made
 * under the list lock, which is released before saving, since saving takes the same lock again for
 * its snapshot. The static functions build and check the signed challenge and touch no store
 * state.
 */
#include "transport/device_store.h"

#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "hostcore/log.h"
#include "platform/base64.h"
#include "platform/folders.h"
#include "platform/random_id.h"
#include "platform/stored_time.h"
#include "transport/openssl_handles.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

constexpr const char* kFileName = "devices.json";
constexpr double kUnixTimeOf2001 = 978307200.0;

// Shared by all stores in the process and taken before a store's own lock_; taking the two in the
// opposite order elsewhere could deadlock.
std::mutex& saveMutex() {
  static std::mutex m;  // saves of every store write whole files one after another
  return m;
}

// Parses the whole file; nullopt (with the reason) when anything is missing or mistyped.
std::optional<std::vector<PairedDevice>> parse(const std::string& text, std::string& reason) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) {
    reason = "not a JSON array";
    return std::nullopt;
  }
  // One bad record fails the whole file: the devices collected so far are dropped with the return,
  // so a partly read list never reaches the registry.
  std::vector<PairedDevice> devices;
  for (const auto& item : doc) {
    if (!item.is_object()) { reason = "a record is not an object"; return std::nullopt; }
    auto id = item.find("id");
    auto name = item.find("name");
    auto key = item.find("publicKey");
    auto added = item.find("addedAt");
    // Each iterator is compared with end() before it is used, and the type checks make the get
    // calls below unable to throw. An addedAt written as an integer passes too.
    if (id == item.end() || !id->is_string() || name == item.end() || !name->is_string() ||
        key == item.end() || !key->is_string() || added == item.end() || !added->is_number()) {
      reason = "a record lacks a member or has one of the wrong type";
      return std::nullopt;
    }
    const auto addedAt = DeviceStore::fromSecondsSince2001(added->get<double>());
    if (!addedAt) {
      reason = "a time is out of range";
      return std::nullopt;
    }
    auto keyBytes = base64::decode(key->get<std::string>());
    if (!keyBytes) { reason = "a public key is not Base64"; return std::nullopt; }
    devices.push_back({id->get<std::string>(), name->get<std::string>(), std::move(*keyBytes),
                       *addedAt});
  }
  return devices;
}

std::string encode(const std::vector<PairedDevice>& devices) {
  // The ordered variant keeps members in the order given here; plain nlohmann::json would sort
  // them by key.
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    doc.push_back({{"id", d.id},
                   {"name", d.name},
                   {"publicKey", base64::encode(d.publicKey)},
                   {"addedAt", DeviceStore::secondsSince2001(d.addedAt)}});
  }
  std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // "/" only occurs inside strings in JSON text, so escaping it everywhere is exact.
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Renames a file that failed to load out of the way without replacing anything.
void keepAside(const fs::path& url) {
  // The result carries either the new name or the reason for a failure; when both are empty
  // nothing is logged.
  const auto kept = folders::keepAside(url);
  if (!kept.as.empty())
    Log::warn("devices.json could not be loaded; kept as " + kept.as.filename().string());
  else if (!kept.failure.empty())
    Log::warn("devices.json could not be kept aside: " + kept.failure);
}

ossl::PKey parseP256(std::string_view der) {
  // The upper bound also keeps the size within range of the cast to long below.
  if (der.empty() || der.size() > 1024) return nullptr;
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  ossl::PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past what it parsed, so the distance must equal the input size. A 91-byte
  // key followed by one extra byte gives 91 against 92 and is refused.
  if (!key || p - start != static_cast<long>(der.size())) return nullptr;
  // d2i_PUBKEY accepts every key type: insist on EC over prime256v1.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len) != 1)
    return nullptr;
  if (OBJ_txt2nid(group) != NID_X9_62_prime256v1) return nullptr;
  return key;
}

}  // namespace

// The clock is held by reference and must outlive the store. A file that fails to load does not
// make construction fail.
DeviceStore::DeviceStore(fs::path folder, Post post, const Clock& clock)
    : post_(std::move(post)), clock_(clock) {
  if (folder.empty())
    folder = folders::applicationSupport();
  else
    folders::ensureDirectory(folder, fs::perms::owner_all);
  url_ = folder / kFileName;
  load();
}

void DeviceStore::load() {
  std::error_code ec;
  if (!fs::exists(url_, ec)) return;  // no registry yet
  auto text = folders::readFile(url_);
  // This reason stands when the file cannot be read at all; parse replaces it when the content is
  // at fault.
  std::string reason = "unreadable";
  std::optional<std::vector<PairedDevice>> devices;
  if (text) devices = parse(*text, reason);
  std::lock_guard guard(lock_);
  if (devices) {
    devices_ = std::move(*devices);
  } else {
    Log::warn("devices.json could not be loaded (" + reason + "); starting with no paired devices");
    // The rename waits for the first save, so a run that changes nothing leaves the damaged file
    // where it is.
    keepAsideBeforeSave_ = true;
  }
}

std::vector<PairedDevice> DeviceStore::all() const {
  std::lock_guard guard(lock_);
  return devices_;
}

std::optional<PairedDevice> DeviceStore::find(std::string_view id) const {
  // Searches a private copy, so the match can be moved out without touching the registry and no
  // lock is held during the search.
  auto copy = all();
  for (auto& d : copy)
    if (d.id == id) return std::move(d);
  return std::nullopt;
}

PairedDevice DeviceStore::add(const std::string& name, const std::string& publicKey) {
  PairedDevice result;
  {
    std::lock_guard guard(lock_);
    // The key bytes identify a device, not its name: pairing again with the same key under a new
    // name changes that record and returns its existing id.
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const PairedDevice& d) { return d.publicKey == publicKey; });
    if (it != devices_.end()) {
      it->name = name;
      result = *it;
    } else {
      result = {randomUuid(), name, publicKey, clock_.wallNow()};
      devices_.push_back(result);
    }
  }
  // Must come after the block above has released lock_: save() locks it again, and std::mutex is
  // not recursive.
  save();
  return result;
}

void DeviceStore::remove(std::string_view id) {
  {
    std::lock_guard guard(lock_);
    std::erase_if(devices_, [&](const PairedDevice& d) { return d.id == id; });
  }
  save();
}

void DeviceStore::setOnChange(OnChange callback) {
  std::lock_guard guard(lock_);
  onChange_ = std::move(callback);
}

void DeviceStore::save() {
  std::vector<PairedDevice> snapshot;
  {
    std::lock_guard saving(saveMutex());
    bool keepAsideFirst;
    {
      std::lock_guard guard(lock_);
      // The snapshot is taken while the save mutex is held. Taken earlier, an older list could be
      // written after a newer one and undo its change on disk.
      snapshot = devices_;
      keepAsideFirst = keepAsideBeforeSave_;
      // Reading and clearing the flag under one lock lets just one save do the rename.
      keepAsideBeforeSave_ = false;
    }
    // Has to precede the write, which would otherwise replace the damaged file.
    if (keepAsideFirst) keepAside(url_);
    if (!folders::writeFileAtomically(url_, encode(snapshot),
                                      fs::perms::owner_read | fs::perms::owner_write))
      Log::warn(std::string("devices.json save failed: ") + std::strerror(errno));
  }
  // Both mutexes are free by now, so even an inline callback may call back into the store. The
  // list is captured by value, while the callback is looked up when the call runs, so one set
  // after the save but before that moment is used.
  auto notify = [this, snapshot = std::move(snapshot)] {
    OnChange callback;
    {
      std::lock_guard guard(lock_);
      callback = onChange_;
    }
    if (callback) callback(snapshot);
  };
  if (post_)
    post_(std::move(notify));
  else
    notify();
}

std::string DeviceStore::authMessage(std::string_view hostID, std::string_view deviceID,
                                     std::string_view nonce) {
  std::string message;
  message.reserve(kAuthTag.size() + hostID.size() + deviceID.size() + nonce.size());
  message.append(kAuthTag).append(hostID).append(deviceID).append(nonce);
  return message;
}

bool DeviceStore::isP256PublicKey(std::string_view der) { return parseP256(der) != nullptr; }

bool DeviceStore::verifySignature(std::string_view der, std::string_view message,
                                  std::string_view signature) {
  ossl::PKey key = parseP256(der);
  // A key that is not P-256 or an empty signature counts as a failed check, not as an error of its
  // own.
  if (!key || signature.empty()) return false;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Comparing with 1 here and below matters, because OpenSSL reports errors with 0 or negative
  // values and a negative one would read as true.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return false;
  // OpenSSL re-encodes the parsed signature and rejects anything that is not exact DER.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

double DeviceStore::secondsSince2001(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // A time 978,307,260 s after 1970 gives 60.0; fractions of a second are kept.
  return duration<double>(time.time_since_epoch()).count() - kUnixTimeOf2001;
}

std::optional<std::chrono::system_clock::time_point> DeviceStore::fromSecondsSince2001(
    double seconds) {
  return stored_time::fromUnixSeconds(seconds + kUnixTimeOf2001);
}

}  // namespace tavrin
