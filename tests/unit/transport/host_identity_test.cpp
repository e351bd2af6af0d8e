#include "transport/host_identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/folders.h"
#include "support/temp_home.h"
#include "transport/openssl_handles.h"
#include "transport/self_signed_certificate.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

ossl::X509Ptr parse(const std::string& der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  return ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SelfSignedCertificate, HasTheFixedStructureDatesAndAPositiveSixteenByteSerial) {
  ossl::PKey key(EVP_EC_gen("P-256"));
  unsigned char* spkiOut = nullptr;
  const int spkiLen = i2d_PUBKEY(key.get(), &spkiOut);
  const std::string spki(reinterpret_cast<char*>(spkiOut), spkiLen);
  OPENSSL_free(spkiOut);
  const auto made = sys_days{year{2026} / 3 / 1} + hours(12);
  std::string signedTbs;
  auto sign = [&](const std::string& tbs) {
    signedTbs = tbs;
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(tbs.data()),
                   tbs.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size());
    sig.resize(len);
    return sig;
  };
  for (int round = 0; round < 20; ++round) {
    const std::string der = SelfSignedCertificate::make(spki, sign, "Korvel", 10, made);
    const std::string h = hex(der);
    // version, then a 16-byte INTEGER serial whose first byte is 0x01...0x7F
    const size_t version = h.find("a003020102");
    ASSERT_NE(version, std::string::npos);
    ASSERT_EQ(h.substr(version + 10, 4), "0210");
    const int first = std::stoi(h.substr(version + 14, 2), nullptr, 16);
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 0x7f);
    EXPECT_NE(h.find("170d3236303330313131303030305a170d3336303330313132303030305a"),
              std::string::npos);  // 260301110000Z .. 360301120000Z
    EXPECT_NE(h.find("a3353033300c0603551d130101ff04023000300e0603551d0f0101ff040403020780"
                     "30130603551d25040c300a06082b06010505070301"),
              std::string::npos);
    EXPECT_NE(h.find(hex(spki)), std::string::npos);

    auto cert = parse(der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 2);
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
    char cn[32] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Korvel");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_CA, 0u);
  }
  // A leap day ten years on that does not exist becomes 28 February.
  const std::string leap = SelfSignedCertificate::make(
      spki, sign, "Korvel", 10, sys_days{year{2028} / 2 / 29} + hours(1));
  EXPECT_NE(hex(leap).find(hex("380228010000Z")), std::string::npos);
}

TEST(SelfSignedCertificate, DerBuildingBlocks) {
  using namespace SelfSignedCertificate::der;
  EXPECT_EQ(hex(length(127)), "7f");
  EXPECT_EQ(hex(length(128)), "8180");
  EXPECT_EQ(hex(length(300)), "82012c");
  EXPECT_EQ(hex(integer(std::string("\x00\x00\x7f", 3))), "02017f");
  EXPECT_EQ(hex(integer(std::string("\x00\x80", 2))), "02020080");
  EXPECT_EQ(hex(integer(std::string("\x80", 1))), "02020080");
  EXPECT_EQ(hex(oid({1, 2, 840, 10045, 4, 3, 2})), "06082a8648ce3d040302");
}

TEST(HostIdentity, CreateThenFindGivesTheSameIdentityOnEveryStart) {
  const fs::path dir = test::freshFolder("tls") / "tls";
  EXPECT_THROW(HostIdentity::find(dir), IdentityError);
  const HostIdentity first = HostIdentity::findOrCreate(dir);
  const std::string fingerprint = first.fingerprint();
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(modeOf(dir / "key.pem"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  const HostIdentity second = HostIdentity::findOrCreate(dir);  // a restart
  EXPECT_EQ(second.fingerprint(), fingerprint);
  EXPECT_EQ(second.certificateDER(), first.certificateDER());
  EXPECT_EQ(HostIdentity::fingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NO_THROW(second.serverContext());
}

TEST(HostIdentity, UnreadableKeyIsAnErrorAndNeverReplaced) {
  const fs::path dir = test::freshFolder("tls-bad") / "tls";
  HostIdentity::findOrCreate(dir);
  { std::ofstream(dir / "key.pem", std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\ngarbage\n"; }
  try {
    HostIdentity::findOrCreate(dir);
    FAIL() << "expected keyUnreadable";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.kind(), IdentityError::Kind::keyUnreadable);
    EXPECT_EQ(std::string(e.what()).rfind("keyUnreadable(\"", 0), 0u) << e.what();
  }
  EXPECT_THROW(HostIdentity::create(dir), IdentityError);
  EXPECT_EQ(*folders::readFile(dir / "key.pem"), "-----BEGIN PRIVATE KEY-----\ngarbage\n");
}

TEST(HostIdentity, CertificateWithoutItsKeyIsNotFoundAndCreateMakesANewPair) {
  const fs::path dir = test::freshFolder("tls-nokey") / "tls";
  const std::string old = HostIdentity::findOrCreate(dir).fingerprint();
  fs::remove(dir / "key.pem");
  try {
    HostIdentity::find(dir);
    FAIL() << "expected notFound";
  } catch (const IdentityError& e) {
    EXPECT_STREQ(e.what(), "notFound(-25300)");
  }
  const HostIdentity fresh = HostIdentity::findOrCreate(dir);
  EXPECT_NE(fresh.fingerprint(), old);
  EXPECT_EQ(modeOf(dir / "key.pem"), 0600u);
}

TEST(HostIdentity, KeyKeptWhenOnlyTheCertificateIsLost) {
  const fs::path dir = test::freshFolder("tls-nocert") / "tls";
  HostIdentity::findOrCreate(dir);
  const std::string key = *folders::readFile(dir / "key.pem");
  fs::remove(dir / "cert.pem");
  HostIdentity::findOrCreate(dir);
  EXPECT_EQ(*folders::readFile(dir / "key.pem"), key);
}

TEST(IdentityError, RendersLikeItsCaseAndPayload) {
  EXPECT_STREQ(IdentityError(IdentityError::Kind::notFound, -25300).what(), "notFound(-25300)");
  EXPECT_STREQ(IdentityError(IdentityError::Kind::keyCreate, "public key").what(),
               "keyCreate(\"public key\")");
  EXPECT_STREQ(IdentityError(IdentityError::Kind::noCertificate).what(), "noCertificate");
}

}  // namespace
}  // namespace tavrin
