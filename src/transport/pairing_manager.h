#pragma once
// The one-time pairing token and its QR image.
//
// PairingManager holds at most one token with its expiry. The application mints a token
// (mintToken), stores it with set() when the add-device window opens and invalidate()s it when
// the window closes; the session layer checks a pairing request with consume(), which succeeds
// at most once per token and only strictly before the expiry. The comparison takes the same
// time whatever the candidate holds.
//
// Created by the application model and shared with the session manager: set()/invalidate()
// run on the main queue, consume() on the session queue; one lock makes every operation
// atomic. The token is a secret: it is never logged, and its bytes are wiped when replaced.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace tavrin {

// A QR code as an 8-bit grey image (0 black, 255 white), row after row, no padding: every
// module is scale x scale pixels, with one light module of margin on every side.
struct QrImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

class PairingManager final {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  explicit PairingManager(const Clock& clock = SystemClock::shared());
  ~PairingManager();
  PairingManager(const PairingManager&) = delete;
  PairingManager& operator=(const PairingManager&) = delete;

  // 16 bytes from the secure random source, URL-safe Base64 without "=" (22 characters).
  static std::string mintToken();

  void set(std::string token, WallTime expires);
  void invalidate();
  bool consume(std::string_view candidate);

  // The link as a QR code with error correction level M; scale below 1 counts as 1 and is
  // rounded to whole pixels. nullopt when the text cannot be encoded (too long).
  static std::optional<QrImage> qrImage(std::string_view text, double scale);

 private:
  void wipeToken();

  const Clock& clock_;
  std::mutex lock_;
  std::optional<std::string> token_;
  WallTime expires_ = WallTime::min();
};

}  // namespace tavrin
