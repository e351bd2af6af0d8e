#pragma once
// The host's long-lived TLS identity: a P-256 private key and a self-signed certificate for it
// (commonName "Korvel", 10 years), kept in the key-store folder (folders::keyStore()):
// "key.pem" (PKCS#8 PEM, created 0600 and never widened) and "cert.pem". Devices pin the
// certificate by its fingerprint: SHA-256 of the certificate DER as 64 lower-case hex digits.
//
// Start-up (findOrCreate): find() the stored identity; when there is none, log
// "tls identity: creating a new key and self-signed certificate", create() and find() again.
// A key file that exists but cannot be read is an error (keyUnreadable), never a reason to
// make a new key: a new key would silently break every paired device.
//
// Made once on the main queue before the listener starts; immutable afterwards, so any queue
// may read it (the session queue builds its TLS server context from it).

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace asio::ssl {
class context;
}

namespace tavrin {

class IdentityError final : public std::runtime_error {
 public:
  enum class Kind { certImport, notFound, keyCreate, noCertificate, keyUnreadable };
  IdentityError(Kind kind, int status);               // certImport, notFound
  IdentityError(Kind kind, const std::string& text);  // keyCreate, keyUnreadable
  explicit IdentityError(Kind kind);                  // noCertificate
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// What find() returns: the private key and the certificate DER that belong together.
struct TlsIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::string certificateDER;
};

class HostIdentity final {
 public:
  static constexpr int kNotFound = -25300;
  static constexpr const char* kCommonName = "Korvel";

  // Throws IdentityError(noCertificate) when the certificate is missing or not a certificate.
  explicit HostIdentity(TlsIdentity identity);

  // The stored identity. Throws notFound(-25300) when there is no usable certificate with its
  // key, keyUnreadable when the key file exists but cannot be read.
  static TlsIdentity find(const std::filesystem::path& dir = {});
  // Makes the certificate (and the key, unless a readable key file exists) and stores them.
  static void create(const std::filesystem::path& dir = {});
  // The start-up sequence above. Throws IdentityError.
  static HostIdentity findOrCreate(const std::filesystem::path& dir = {});

  const std::string& certificateDER() const { return certificateDER_; }
  std::string fingerprint() const { return fingerprint(certificateDER_); }
  static std::string fingerprint(std::string_view bytes);

  // A TLS server context for the listener: TLS 1.3 minimum, this certificate and key, no
  // client certificate requested. Throws std::runtime_error when OpenSSL refuses the identity.
  std::shared_ptr<asio::ssl::context> serverContext() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string certificateDER_;
};

}  // namespace tavrin
