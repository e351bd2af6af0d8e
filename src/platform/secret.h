#pragma once
// Wiping secrets (the unlock password) from the buffers that held them. A moved-from or copied
// string keeps its old bytes in its own storage, so every holder is wiped, not just emptied.

#include <string.h>

#include <string>

namespace tavrin {

// Overwrites the whole storage of `secret` (not only its current length) and empties it.
inline void wipeSecret(std::string& secret) {
  explicit_bzero(secret.data(), secret.capacity());
  secret.clear();
}

// A secret held by closures on several queues; wiped when the last holder lets go.
struct SharedSecret {
  std::string text;
  explicit SharedSecret(std::string&& from) : text(from) { wipeSecret(from); }
  ~SharedSecret() { wipeSecret(text); }
  SharedSecret(const SharedSecret&) = delete;
  SharedSecret& operator=(const SharedSecret&) = delete;
};

}  // namespace tavrin
