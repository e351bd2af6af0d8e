/*
 * Checks device public keys and ECDSA signatures with OpenSSL, and draws random bytes. The key
 * check and the signature check go through one parser, so a key refused by one is refused by the
 * other. Input that does not parse gives false, while a failing random generator throws.
 */
#include "session/device_auth.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace tavrin::device_auth {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Parses the key and accepts it only when it is an EC key on prime256v1 and the DER holds
// nothing after it.
PKey parseP256(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKey key(d2i_PUBKEY(nullptr, &p, long(der.size())), &EVP_PKEY_free);
  if (!key) return PKey(nullptr, &EVP_PKEY_free);
  // d2i_PUBKEY moves p past the bytes it used, so p short of the end means trailing data.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return PKey(nullptr, &EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return PKey(nullptr, &EVP_PKEY_free);
  char group[64] = {};
  size_t length = 0;
  // A key whose group name cannot be read is refused just like one on another curve.
  if (EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &length) != 1 ||
      std::string(group, length) != SN_X9_62_prime256v1)
    return PKey(nullptr, &EVP_PKEY_free);
  return key;
}

}  // namespace

bool isP256PublicKey(const std::string& der) { return parseP256(der) != nullptr; }

bool verifySignature(const std::string& publicKeyDer, const std::string& message,
                     const std::string& signatureDer) {
  PKey key = parseP256(publicKeyDer);
  if (!key || signatureDer.empty()) return false;
  // The signature must be one well-formed DER ECDSA-Sig-Value.
  const auto* p = reinterpret_cast<const unsigned char*>(signatureDer.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(signatureDer.size()));
  if (sig == nullptr) return false;
  const bool wholeInput =
      p == reinterpret_cast<const unsigned char*>(signatureDer.data()) + signatureDer.size();
  // The parsed form served only to check the encoding; the verification below takes the DER bytes
  // again. Freeing it before the test covers both outcomes.
  ECDSA_SIG_free(sig);
  if (!wholeInput) return false;

  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return false;
  // The result is 1 only for a matching signature; comparing with 1 turns a mismatch (0) and an
  // error (possibly negative) alike into false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signatureDer.data()),
                          signatureDer.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string randomBytes(size_t count) {
  std::string bytes(count, '\0');
  // Without the throw a caller would receive the zero-filled buffer as if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1)
    throw std::runtime_error("secure random generator failed");
  return bytes;
}

}  // namespace tavrin::device_auth
