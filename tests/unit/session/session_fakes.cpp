/*
 * Implements the device key with OpenSSL: it makes an elliptic-curve key, exports the public half
 * as DER and signs messages with SHA-256.
 */
#include "unit/session/session_fakes.h"

#include <openssl/ec.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace tavrin::test {

DeviceKey::DeviceKey(const char* curve) {
  key_ = EVP_EC_gen(curve);
  if (key_ == nullptr) throw std::runtime_error("key generation failed");
}

DeviceKey::~DeviceKey() { EVP_PKEY_free(key_); }

std::string DeviceKey::publicKeyDer() const {
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, so it is copied and then freed
  // here.
  int length = i2d_PUBKEY(key_, &der);
  std::string out(reinterpret_cast<char*>(der), size_t(length));
  OPENSSL_free(der);
  return out;
}

std::string DeviceKey::sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
  // Without an output buffer this only reports the largest possible size. The second call signs,
  // and the resize trims the text to the length really used.
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  return signature;
}

}  // namespace tavrin::test
