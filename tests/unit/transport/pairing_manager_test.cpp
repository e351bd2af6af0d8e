/*
 * Checks the life of a one-time pairing token and the image that carries a pairing link. The
 * manager holds a single token with a wall-clock expiry: set stores it, replacing the one before,
 * consume spends it on a match, and invalidate drops it. A fake clock lets the tests step to
 * either side of the expiry without waiting.
 */
#include "transport/pairing_manager.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "platform/fake/fake_clock.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

struct Pairing : testing::Test {
  FakeClock clock;
  PairingManager pairing{clock};
  const std::string token = "Ab3_-x9QrStUvWxYz01234";
};

TEST_F(Pairing, MintedTokensAreSixteenRandomBytesUrlSafeWithoutPadding) {
  const std::string a = PairingManager::mintToken(), b = PairingManager::mintToken();
  // Sixteen bytes are 128 bits; at 6 bits a character that takes 22 characters, the last only
  // partly used.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(base64::decodeUrlSafe(a)->size(), 16u);
}

TEST_F(Pairing, RightTokenSucceedsOnceAndOnlyBeforeExpiry) {
  EXPECT_FALSE(pairing.consume(token)) << "nothing stored yet";
  pairing.set(token, clock.wallNow() + 10s);
  // The expiry instant itself is already too late: after 9.999 s the token still works, after 10 s
  // it does not.
  clock.advance(10s - 1ms);
  EXPECT_TRUE(pairing.consume(token));
  EXPECT_FALSE(pairing.consume(token));

  pairing.set(token, clock.wallNow() + 10s);
  clock.advance(10s);
  EXPECT_FALSE(pairing.consume(token)) << "at expiry";
}

TEST_F(Pairing, WrongCandidatesFailAndLeaveTheTokenUsable) {
  pairing.set(token, clock.wallNow() + 60s);
  for (const std::string& wrong :
       {std::string(), token.substr(0, token.size() - 1), token + "A", std::string("x") + token.substr(1),
        std::string(token.size(), 'A')})
    EXPECT_FALSE(pairing.consume(wrong)) << wrong;
  EXPECT_TRUE(pairing.consume(token));
}

TEST_F(Pairing, NewTokenOrInvalidateEndsThePreviousOne) {
  pairing.set(token, clock.wallNow() + 60s);
  pairing.set("second-token", clock.wallNow() + 60s);
  EXPECT_FALSE(pairing.consume(token));
  pairing.invalidate();
  EXPECT_FALSE(pairing.consume("second-token"));
  // With nothing stored, an empty candidate must not match the cleared state.
  EXPECT_FALSE(pairing.consume(""));
}

TEST(PairingQr, ModulesBecomeScaleSquaresInsideAFourModuleQuietZone) {
  auto image = PairingManager::qrImage("korvel://pair?h=studio&t=abc", 10);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, image->height);
  EXPECT_EQ(image->width % 10, 0);
  const int modules = image->width / 10;
  // The smallest QR code is 21 modules wide, so with the quiet zone the image has at least 29.
  EXPECT_GE(modules, 21 + 2 * 4);
  EXPECT_EQ(image->pixels.size(), size_t(image->width) * image->height);
  auto at = [&](int x, int y) { return image->pixels[size_t(y) * image->width + x]; };
  // The quiet zone: four modules of white on every side.
  const int zone = 4 * 10;
  int darkInZone = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      const bool inZone = x < zone || y < zone || x >= image->width - zone || y >= image->height - zone;
      if (inZone && at(x, y) != 255) ++darkInZone;
    }
  EXPECT_EQ(darkInZone, 0);
  EXPECT_EQ(at(zone, zone), 0);            // top-left finder pattern corner
  // The finder's outer ring is one module, 10 pixels, thick: offset 9 is still dark, while offset
  // 15 falls in the white ring.
  EXPECT_EQ(at(zone + 9, zone + 9), 0);
  EXPECT_EQ(at(zone + 15, zone + 15), 255);  // white ring inside the finder
  // 8000 bytes exceed what the largest QR code can hold, so no image comes back.
  EXPECT_FALSE(PairingManager::qrImage(std::string(8000, 'x'), 10));
}

}  // namespace
}  // namespace tavrin
