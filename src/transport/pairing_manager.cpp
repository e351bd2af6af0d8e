/*
 * Keeps one pairing token in memory and draws links as QR images. A token passes from mintToken()
 * through set() to consume(), which wipes it on the first match; set(), invalidate() and the
 * destructor wipe whatever is left. The lock covers the token and its expiry together, while
 * minting and drawing use no shared state.
 */
#include "transport/pairing_manager.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <qrencode.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "platform/base64.h"

namespace tavrin {
namespace {

constexpr size_t kTokenBytes = 16;

}  // namespace

PairingManager::PairingManager(const Clock& clock) : clock_(clock) {}

PairingManager::~PairingManager() { wipeToken(); }

std::string PairingManager::mintToken() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  std::string token =
      base64::encodeUrlSafe(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

// set(), invalidate() and consume() call this with lock_ held, and it does not lock by itself:
// std::mutex is not recursive, so locking here would deadlock.
void PairingManager::wipeToken() {
  if (token_ && !token_->empty()) OPENSSL_cleanse(token_->data(), token_->size());
  token_.reset();
}

void PairingManager::set(std::string token, WallTime expires) {
  std::lock_guard guard(lock_);
  wipeToken();
  token_ = std::move(token);
  expires_ = expires;
}

void PairingManager::invalidate() {
  std::lock_guard guard(lock_);
  wipeToken();
}

bool PairingManager::consume(std::string_view candidate) {
  std::lock_guard guard(lock_);
  if (!token_) return false;
  // At the exact expiry time the token is already refused. It stays stored until it is replaced,
  // invalidated or destroyed.
  if (!(clock_.wallNow() < expires_)) return false;
  const std::string& stored = *token_;
  const size_t longer = std::max(stored.size(), candidate.size());
  // Constant time over the longer length: every byte pair is looked at whatever differs.
  unsigned diff = stored.size() != candidate.size() ? 1u : 0u;
  for (size_t i = 0; i < longer; ++i) {
    // The shorter side is padded with zeros. The length test that starts diff at 1 is what keeps
    // "ab" and "ab" plus a zero byte apart.
    const unsigned a = i < stored.size() ? static_cast<uint8_t>(stored[i]) : 0u;
    const unsigned b = i < candidate.size() ? static_cast<uint8_t>(candidate[i]) : 0u;
    diff |= a ^ b;
  }
  if (diff != 0) return false;
  // Wiped under the same lock as the comparison, so two requests with the right token cannot both
  // succeed. A wrong candidate leaves the token usable.
  wipeToken();
  return true;
}

std::optional<QrImage> PairingManager::qrImage(std::string_view text, double scale) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  // Infinite, NaN and small scales become 1, and 2.5 rounds to 3. The cap at 1000 is applied
  // before the conversion to int.
  const int modulePixels = std::isfinite(scale) && scale >= 1.0
                               ? static_cast<int>(std::lround(std::min(scale, 1000.0)))
                               : 1;
  constexpr int kMargin = 4;  // the quiet zone the QR standard asks for; scanners need it on a dark panel
  const int modules = code->width + 2 * kMargin;
  QrImage image;
  // For a 21-module code at 3 pixels per module: 21 + 8 = 29 modules, so 87 pixels a side.
  image.width = image.height = modules * modulePixels;
  image.pixels.assign(static_cast<size_t>(image.width) * image.height, 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;  // bit 0: dark module
      for (int py = 0; py < modulePixels; ++py) {
        uint8_t* row = image.pixels.data() +
                       static_cast<size_t>((y + kMargin) * modulePixels + py) * image.width;
        std::fill_n(row + (x + kMargin) * modulePixels, modulePixels, uint8_t{0});
      }
    }
  }
  return image;
}

}  // namespace tavrin
