#include "transport/device_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/fake/fake_clock.h"
#include "platform/folders.h"
#include "support/temp_home.h"
#include "transport/openssl_handles.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct KeyPair {
  ossl::PKey key;
  std::string spki;
};

KeyPair makeKey(const char* curve = "P-256") {
  KeyPair k{ossl::PKey(EVP_EC_gen(curve)), {}};
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(k.key.get(), &out);
  k.spki.assign(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  return k;
}

std::string sign(EVP_PKEY* key, const std::string& message) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(message.data());
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx.get(), nullptr, &len, in, message.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, message.size());
  sig.resize(len);
  return sig;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct Store : testing::Test {
  FakeClock clock;
  fs::path folder = test::freshFolder("devices") / "Korvel";
  std::vector<std::vector<PairedDevice>> changes;

  std::unique_ptr<DeviceStore> open() {
    auto store = std::make_unique<DeviceStore>(folder, DeviceStore::Post(), clock);
    store->setOnChange([this](const std::vector<PairedDevice>& list) { changes.push_back(list); });
    return store;
  }
  void writeFile(const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / "devices.json", std::ios::trunc) << text;
  }
};

TEST_F(Store, AddWritesTheExactFileFormatAndReloads) {
  auto store = open();
  EXPECT_EQ(modeOf(folder), 0700u);
  clock.setWall(system_clock::time_point(seconds(978307200 + 1000)) + milliseconds(250));
  const std::string key = std::string("\x30\x59/\xff", 4);  // Base64 of these holds "/"
  const PairedDevice d = store->add("Pixel 8/a", key);
  EXPECT_EQ(d.id.size(), 36u);
  EXPECT_EQ(d.id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(d.id[14], '4');

  const std::string text = *folders::readFile(folder / "devices.json");
  std::string escapedKey;
  for (char c : base64::encode(key)) {
    if (c == '/') escapedKey += '\\';
    escapedKey += c;
  }
  EXPECT_NE(escapedKey.find("\\/"), std::string::npos);
  EXPECT_EQ(text, "[{\"id\":\"" + d.id + "\",\"name\":\"Pixel 8\\/a\",\"publicKey\":\"" +
                      escapedKey + "\",\"addedAt\":1000.25}]");
  EXPECT_EQ(modeOf(folder / "devices.json"), 0600u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (std::vector<PairedDevice>{d}));

  auto reopened = open();
  EXPECT_EQ(reopened->all(), (std::vector<PairedDevice>{d}));
}

TEST_F(Store, KnownKeyIsRenamedNotDuplicated) {
  auto store = open();
  const PairedDevice first = store->add("iPad", "key-1");
  clock.advance(hours(1));
  store->add("phone", "key-2");
  const PairedDevice renamed = store->add("iPad Pro", "key-1");
  EXPECT_EQ(renamed.id, first.id);
  EXPECT_EQ(renamed.addedAt, first.addedAt);
  EXPECT_EQ(renamed.name, "iPad Pro");
  ASSERT_EQ(store->all().size(), 2u);
  EXPECT_EQ(store->all()[0], renamed);
  EXPECT_EQ(open()->all()[0].name, "iPad Pro");
}

TEST_F(Store, FindIsExactAndRemovingAnUnknownIdStillSaves) {
  auto store = open();
  const PairedDevice d = store->add("Mac", "key");
  EXPECT_EQ(store->find(d.id), d);
  std::string upper = d.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(store->find(upper));

  fs::remove(folder / "devices.json");
  store->remove("no-such-id");
  EXPECT_TRUE(fs::exists(folder / "devices.json"));
  EXPECT_EQ(changes.size(), 2u);
  store->remove(d.id);
  EXPECT_TRUE(store->all().empty());
  EXPECT_EQ(*folders::readFile(folder / "devices.json"), "[]");
  EXPECT_TRUE(changes.back().empty());
}

TEST_F(Store, BadFilesLoadEmptyAndAreKeptAsideBeforeTheNextSave) {
  const std::string good = R"({"id":"a","name":"n","publicKey":"AAAA","addedAt":1})";
  const std::string cases[] = {
      "not json",
      "{}",
      "[" + good + ",{\"id\":\"b\",\"name\":\"n\",\"publicKey\":\"AAAA\"}]",  // no addedAt
      R"([{"id":"a","name":3,"publicKey":"AAAA","addedAt":1}])",
      R"([{"id":"a","name":"n","publicKey":"***","addedAt":1}])",
      // Times a 64-bit count of nanoseconds cannot hold.
      R"([{"id":"a","name":"n","publicKey":"AAAA","addedAt":57800000100}])",
      R"([{"id":"a","name":"n","publicKey":"AAAA","addedAt":-10300000000}])",
      R"([{"id":"a","name":"n","publicKey":"AAAA","addedAt":1e300}])",
  };
  for (const auto& bad : cases) {
    fs::remove_all(folder);
    writeFile(bad);
    auto store = open();
    EXPECT_TRUE(store->all().empty()) << bad;
    store->add("new", "key");
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().rfind("devices.json.unreadable-", 0) == 0)
        kept.push_back(*folders::readFile(entry.path()));
    EXPECT_EQ(kept, (std::vector<std::string>{bad}));
    EXPECT_EQ(open()->all().size(), 1u);
  }
  fs::remove_all(folder);
  writeFile("[]");
  EXPECT_TRUE(open()->all().empty());
  open()->add("x", "k");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u) << "a good file is replaced, not kept aside";
}

TEST_F(Store, OnChangeGoesThroughThePostFunction) {
  std::vector<std::function<void()>> posted;
  DeviceStore store(folder, [&](std::function<void()> f) { posted.push_back(std::move(f)); }, clock);
  int calls = 0;
  store.setOnChange([&](const std::vector<PairedDevice>&) { ++calls; });
  store.add("a", "k");
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_EQ(calls, 1);
}

TEST(DeviceAuth, MessageIsTagHostDeviceNonce) {
  EXPECT_EQ(DeviceStore::authMessage("", "", std::string("\x00\x01", 2)),
            std::string("KVL-AUTH-4\x00\x01", 12));
  EXPECT_EQ(DeviceStore::authMessage("h", "d", "n"), "KVL-AUTH-4hdn");
  EXPECT_EQ(DeviceStore::kAuthTag.size(), 10u);
}

TEST(DeviceAuth, SignatureCheckAcceptsOnlyTheRightP256KeyMessageAndDer) {
  const KeyPair device = makeKey();
  const std::string nonce(32, '\x5a');
  const std::string message = DeviceStore::authMessage("host-id", "device-id", nonce);
  const std::string signature = sign(device.key.get(), message);
  EXPECT_TRUE(DeviceStore::isP256PublicKey(device.spki));
  EXPECT_TRUE(DeviceStore::verifySignature(device.spki, message, signature));

  const std::string otherNonce =
      DeviceStore::authMessage("host-id", "device-id", std::string(32, '\x5b'));
  EXPECT_FALSE(DeviceStore::verifySignature(device.spki, otherNonce, signature)) << "replay";
  EXPECT_FALSE(DeviceStore::verifySignature(makeKey().spki, message, signature));
  EXPECT_FALSE(DeviceStore::verifySignature(device.spki, message, signature + "x"));
  EXPECT_FALSE(DeviceStore::verifySignature(device.spki, message, ""));
  EXPECT_FALSE(DeviceStore::verifySignature(device.spki, message, "garbage"));

  // Other key types and curves parse with d2i_PUBKEY but are not device keys.
  const KeyPair p384 = makeKey("P-384");
  EXPECT_FALSE(DeviceStore::isP256PublicKey(p384.spki));
  EXPECT_FALSE(DeviceStore::verifySignature(p384.spki, message, sign(p384.key.get(), message)));
  ossl::PKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(ed.get(), &out);
  const std::string edSpki(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  EXPECT_FALSE(DeviceStore::isP256PublicKey(edSpki));
  EXPECT_FALSE(DeviceStore::isP256PublicKey(device.spki + std::string(1, '\0')));
  EXPECT_FALSE(DeviceStore::isP256PublicKey(device.spki.substr(0, device.spki.size() - 1)));
  EXPECT_FALSE(DeviceStore::isP256PublicKey(""));
}

}  // namespace
}  // namespace tavrin
