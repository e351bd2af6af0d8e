#pragma once
// The cryptographic checks of the handshake: device keys must be P-256 (prime256v1) EC keys
// in DER SubjectPublicKeyInfo form, and signatures DER-encoded ECDSA over SHA-256. Stateless.

#include <string>

namespace tavrin::device_auth {

bool isP256PublicKey(const std::string& der);
bool verifySignature(const std::string& publicKeyDer, const std::string& message,
                     const std::string& signatureDer);
// `count` bytes from the system's secure random generator; throws when it fails.
std::string randomBytes(size_t count);

}  // namespace tavrin::device_auth
