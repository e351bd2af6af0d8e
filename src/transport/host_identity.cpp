/*
 * Loads, creates and serves the host's TLS key and certificate. Start-up goes through
 * findOrCreate(), which reads both files and, when they do not form a usable pair, makes a new
 * certificate, adds a key only if none is stored, and reads the result back from disk. The key is
 * written before the certificate, so a run that stops between the two leaves a key that the next
 * run reuses. The kind of an IdentityError decides whether creation may follow. The resulting
 * object holds the pair in memory for fingerprints and TLS contexts.
 */
#include "transport/host_identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>

#include "hostcore/log.h"
#include "platform/folders.h"
#include "transport/openssl_handles.h"
#include "transport/self_signed_certificate.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

constexpr const char* kKeyFile = "key.pem";
constexpr const char* kCertFile = "cert.pem";
constexpr int kValidityYears = 10;

const char* kindName(IdentityError::Kind kind) {
  switch (kind) {
    case IdentityError::Kind::certImport: return "certImport";
    case IdentityError::Kind::notFound: return "notFound";
    case IdentityError::Kind::keyCreate: return "keyCreate";
    case IdentityError::Kind::noCertificate: return "noCertificate";
    case IdentityError::Kind::keyUnreadable: return "keyUnreadable";
  }
  return "unknown";
}

fs::path storeDir(const fs::path& dir) { return dir.empty() ? folders::keyStore() : dir; }

// Moves ownership from the unique handle to a shared one. If allocating the control block throws,
// the shared_ptr constructor frees the key itself, so nothing leaks after release().
std::shared_ptr<EVP_PKEY> share(ossl::PKey key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

// The type check comes first because only an EC key has a group name to compare. OpenSSL reports
// the curve P-256 under the name "prime256v1".
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  return EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) == 1 &&
         std::string_view(group) == "prime256v1";
}

// nullptr when the key file does not exist; throws keyUnreadable when it exists but cannot be
// read or holds no P-256 private key.
ossl::PKey readKey(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link in place of the key file fail with an error other than
  // ENOENT, so it ends as keyUnreadable and not as a missing key.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    throw IdentityError(IdentityError::Kind::keyUnreadable,
                        path.string() + ": " + std::strerror(errno));
  }
  std::string pem;
  char buf[4096];
  ssize_t n;
  // An interrupted read (EINTR) is repeated. The loop ends with n = 0 at the end of the file or n
  // < 0 on a real error.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) pem.append(buf, static_cast<size_t>(n));
  // errno is saved before the cleanup calls below, which may change it.
  const int readErrno = n < 0 ? errno : 0;
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  ossl::PKey key;
  if (readErrno == 0) {
    ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  // The PEM text is wiped before either throw below, so the failure paths clear it too.
  if (!pem.empty()) OPENSSL_cleanse(pem.data(), pem.size());
  if (readErrno != 0)
    throw IdentityError(IdentityError::Kind::keyUnreadable,
                        path.string() + ": " + std::strerror(readErrno));
  // An empty or malformed file also lands here: it counts as unreadable, not as absent, and so
  // never leads to a new key.
  if (!key || !isP256(key.get()))
    throw IdentityError(IdentityError::Kind::keyUnreadable,
                        path.string() + ": no P-256 private key");
  return key;
}

// Writes the key as PKCS#8 PEM into a file that is 0600 from its creation, then links it into
// place without replacing anything.
void writeKey(EVP_PKEY* key, const fs::path& path) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw IdentityError(IdentityError::Kind::keyCreate, "private key encoding");
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so it is valid only while bio lives and must
  // not be freed here.
  const long size = BIO_get_mem_data(bio.get(), &data);
  const fs::path temp = path.parent_path() / (".key." + std::to_string(::getpid()) + ".tmp");
  ::unlink(temp.c_str());
  // O_EXCL refuses a file that already exists, so the 0600 mode applies to a file made by this
  // call. The unlink before it clears a leftover from an earlier run with the same process id.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw IdentityError(IdentityError::Kind::keyCreate,
                        std::string("key file: ") + std::strerror(errno));
  bool ok = true;
  for (long done = 0; ok && done < size;) {
    // write() may take fewer bytes than asked, so the loop goes on from the count already written.
    ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += n;
  }
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  // The data is flushed before the link below, so the final name does not appear ahead of the
  // key's contents.
  ok = ok && ::fsync(fd) == 0;
  // close() stands on the left of && so that the descriptor is closed even when an earlier step
  // failed.
  ok = (::close(fd) == 0) && ok;
  // link() fails with EEXIST when the final name is taken, where a rename would replace the
  // existing key. After it, the temporary name is just a second name for the same file and can go.
  const int linkResult = ok ? ::link(temp.c_str(), path.c_str()) : -1;
  const int savedErrno = errno;
  ::unlink(temp.c_str());
  if (linkResult != 0)
    throw IdentityError(IdentityError::Kind::keyCreate,
                        std::string("key file: ") + std::strerror(savedErrno));
}

// Returns the public key as DER SubjectPublicKeyInfo. With out starting as null, OpenSSL allocates
// the buffer, which is why it is freed here.
std::string spkiOf(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(key, &out);
  if (len <= 0) throw IdentityError(IdentityError::Kind::keyCreate, "public key");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

// Signs in two passes: a call without a buffer gives the largest possible size, then the second
// call writes the signature and sets its real length. An ECDSA signature in DER varies in size,
// for P-256 up to 72 bytes, so the string is cut to, say, 71 at the end.
std::string signSHA256(EVP_PKEY* key, const std::string& data) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
    throw IdentityError(IdentityError::Kind::keyCreate, "sign: signing setup failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1)
    throw IdentityError(IdentityError::Kind::keyCreate, "sign: signing failed");
  sig.resize(len);
  return sig;
}

ossl::X509Ptr parseDER(const std::string& der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed, so this comparison rejects input with extra bytes after
  // the certificate.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return cert;
}

// The DER of the stored certificate when it is one whose subject is exactly "Korvel".
std::optional<std::string> readCertificate(const fs::path& path) {
  auto pem = folders::readFile(path);
  if (!pem) return std::nullopt;
  ossl::Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Exactly one entry is required, so a subject with the right common name plus, for example, an
  // organisation is turned down.
  if (subject == nullptr || X509_NAME_entry_count(subject) != 1) return std::nullopt;
  char cn[64] = {};
  if (X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn) < 0 ||
      std::string_view(cn) != HostIdentity::kCommonName)
    return std::nullopt;
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert.get(), &out);
  if (len <= 0) return std::nullopt;
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

// Compares the public key in the certificate with that of the private key; a certificate that does
// not parse counts as no match.
bool keyMatches(const std::string& certDER, EVP_PKEY* key) {
  auto cert = parseDER(certDER);
  return cert && X509_check_private_key(cert.get(), key) == 1;
}

}  // namespace

// Gives texts such as "notFound(-25300)"; the overload below puts its text in quotes instead.
IdentityError::IdentityError(Kind kind, int status)
    : std::runtime_error(std::string(kindName(kind)) + "(" + std::to_string(status) + ")"),
      kind_(kind) {}

IdentityError::IdentityError(Kind kind, const std::string& text)
    : std::runtime_error(std::string(kindName(kind)) + "(\"" + text + "\")"), kind_(kind) {}

IdentityError::IdentityError(Kind kind) : std::runtime_error(kindName(kind)), kind_(kind) {}

HostIdentity::HostIdentity(TlsIdentity identity)
    : key_(std::move(identity.key)), certificateDER_(std::move(identity.certificateDER)) {
  if (!key_ || certificateDER_.empty() || !parseDER(certificateDER_))
    throw IdentityError(IdentityError::Kind::noCertificate);
}

TlsIdentity HostIdentity::find(const fs::path& dirArg) {
  const fs::path dir = storeDir(dirArg);
  // Read before the certificate is judged, so an unreadable key is reported as such even when the
  // certificate is missing too.
  ossl::PKey key = readKey(dir / kKeyFile);  // throws keyUnreadable
  auto cert = readCertificate(dir / kCertFile);
  if (!key || !cert || !keyMatches(*cert, key.get()))
    throw IdentityError(IdentityError::Kind::notFound, kNotFound);
  return {share(std::move(key)), std::move(*cert)};
}

void HostIdentity::create(const fs::path& dirArg) {
  const fs::path dir = storeDir(dirArg);
  if (!folders::ensureDirectory(dir, fs::perms::owner_all))
    throw IdentityError(IdentityError::Kind::keyCreate, "key store folder " + dir.string());
  // An existing key is kept and only gets a new certificate; an unreadable one throws here, before
  // anything is written.
  ossl::PKey key = readKey(dir / kKeyFile);
  if (!key) {
    key.reset(EVP_EC_gen("P-256"));
    if (!key) throw IdentityError(IdentityError::Kind::keyCreate, "key generation failed");
    writeKey(key.get(), dir / kKeyFile);
  }
  // The certificate builder gets only the public key and a signing callback, so the private key
  // stays in this function.
  const std::string der = SelfSignedCertificate::make(
      spkiOf(key.get()), [&](const std::string& tbs) { return signSHA256(key.get(), tbs); },
      kCommonName, kValidityYears);
  auto cert = parseDER(der);
  if (!cert) throw IdentityError(IdentityError::Kind::noCertificate);
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
    throw IdentityError(IdentityError::Kind::noCertificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (!folders::writeFileAtomically(dir / kCertFile, std::string(data, static_cast<size_t>(size)),
                                    fs::perms::owner_read | fs::perms::owner_write))
    throw IdentityError(IdentityError::Kind::certImport, errno);
}

HostIdentity HostIdentity::findOrCreate(const fs::path& dir) {
  try {
    return HostIdentity(find(dir));
  } catch (const IdentityError& e) {
    // Any other kind, including a certificate the constructor refuses, falls through to creation.
    if (e.kind() == IdentityError::Kind::keyUnreadable) throw;
  }
  Log::info("tls identity: creating a new key and self-signed certificate");
  create(dir);
  // Loads from disk again, so start-up succeeds only if the stored files can be read back as a
  // pair.
  return HostIdentity(find(dir));
}

std::string HostIdentity::fingerprint(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // The high four bits come first: byte 0xAF gives 10 and 15, hence "af". The 32 digest bytes
    // make 64 digits.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::shared_ptr<asio::ssl::context> HostIdentity::serverContext() const {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  auto cert = parseDER(certificateDER_);
  // The certificate is set before the key, and the final check confirms that they belong together.
  // OpenSSL takes its own references to both, so the local handle may be freed on return.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || !cert ||
      SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    throw std::runtime_error("the TLS identity cannot be used");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return context;
}

}  // namespace tavrin
