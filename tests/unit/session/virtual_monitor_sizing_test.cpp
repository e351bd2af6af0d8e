#include "session/virtual_monitor_sizing.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

namespace sizing = virtual_monitor_sizing;
using Sizes = std::vector<PointSize>;

KVLViewport viewport(uint32_t w, uint32_t h, KVLPosture posture = KVLPosture::POSTURE_UNKNOWN) {
  KVLViewport v;
  v.set_width(w);
  v.set_height(h);
  v.set_posture(posture);
  return v;
}

TEST(VirtualMonitorSizing, IpadSize) {
  const struct {
    int64_t pw, ph, percent;
    std::optional<PointSize> want;
  } cases[] = {
      {2360, 1640, 100, PointSize{1180, 820}},
      {1080, 2400, 100, PointSize{600, 1333}},
      {1080, 2400, 150, PointSize{900, 2000}},
      {2880, 1800, 120, PointSize{1728, 1080}},
      {0, 5, 100, std::nullopt},
      {5, -1, 100, std::nullopt},
      // Sizes a device may send: no overflow, at most 16384 per side, shape kept.
      {4294967295, 2147483647, 150, PointSize{16384, 8192}},
      {1, 4294967295, 150, PointSize{1, 16384}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sizing::ipadSize(c.pw, c.ph, c.percent), c.want) << c.pw << "x" << c.ph << "@" << c.percent;
}

TEST(VirtualMonitorSizing, RegisterSizesByDeviceKind) {
  auto mac = viewport(2880, 1800);
  mac.set_full_width(3456);
  mac.set_full_height(2234);
  const struct {
    const char* name;
    KVLViewport v;
    int kind, scale;
    std::optional<Sizes> want;
  } cases[] = {
      {"iPad", viewport(2360, 1640), KVLHello::IPAD, 100,
       Sizes{{1180, 820}, {820, 1180}, {1416, 984}, {984, 1416}, {1652, 1148}, {1148, 1652}}},
      {"iPad 130", viewport(2360, 1640), KVLHello::IPAD, 130,
       Sizes{{1180, 820}, {820, 1180}, {1416, 984}, {984, 1416}, {1652, 1148}, {1148, 1652},
             {1534, 1066}, {1066, 1534}}},
      {"Android phone", viewport(1080, 2400), KVLHello::ANDROID_PHONE, 100,
       Sizes{{1333, 600}, {600, 1333}, {1600, 720}, {720, 1600}, {1867, 840}, {840, 1867}}},
      {"Mac", mac, KVLHello::MAC, 100, Sizes{{1440, 900}, {1728, 1117}, {2074, 1340}, {2419, 1564}}},
      {"iPhone", viewport(1179, 2556), KVLHello::IPHONE, 100,
       Sizes{{1301, 600}, {600, 1301}, {1561, 720}, {720, 1561}, {1821, 840}, {840, 1821}}},
      {"Fold", viewport(2176, 1812), KVLHello::ANDROID, 100, std::nullopt},
      {"unknown kind", viewport(2176, 1812), 42, 100, std::nullopt},
      {"no size", viewport(0, 1812), KVLHello::IPAD, 100, Sizes{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sizing::ipadRegisterSizes(c.v, c.kind, c.scale), c.want) << c.name;
}

TEST(VirtualMonitorSizing, PresetFromPostureAndDevice) {
  using P = VirtualMonitorPreset;
  auto monitorOnly = viewport(1200, 2000);
  monitorOnly.set_monitor_width(1600);
  const struct {
    const char* name;
    KVLViewport v;
    int kind;
    P want;
  } cases[] = {
      {"tabletop", viewport(2176, 1812, KVLPosture::TABLETOP), KVLHello::IPAD, P::top(2)},
      {"book", viewport(2176, 1812, KVLPosture::BOOK), KVLHello::ANDROID, P::book()},
      {"cover wide", viewport(2176, 1812, KVLPosture::COVER), KVLHello::ANDROID, P::cover(true)},
      {"cover tall", viewport(904, 2316, KVLPosture::COVER), KVLHello::ANDROID, P::cover(false)},
      {"android phone", viewport(1080, 2400, KVLPosture::FLAT), KVLHello::ANDROID_PHONE, P::flat(600, 1333)},
      {"fold flat", viewport(2048, 1536, KVLPosture::FLAT), KVLHello::ANDROID, P::flat(1024, 768)},
      {"monitor width only", monitorOnly, KVLHello::ANDROID, P::flatFitting(1600, 2000)},
      {"ipad without a size", viewport(0, 0), KVLHello::IPAD, P::flat(1092, 984)},
  };
  for (const auto& c : cases) EXPECT_TRUE(sizing::virtualPreset(c.v, c.kind, 2, 100) == c.want) << c.name;
  EXPECT_TRUE(sizing::virtualPreset(viewport(1080, 2400), KVLHello::ANDROID_PHONE, 0, 150) ==
              P::flat(900, 2000));
}

TEST(VirtualMonitorSizing, IdentityNamesTheDeviceAndItsScreen) {
  auto withMm = viewport(2360, 1640);
  withMm.set_screen_w_mm(247.6f);
  withMm.set_screen_h_mm(178.5f);
  auto id = sizing::virtualMonitorIdentity(withMm, KVLHello::IPAD);
  EXPECT_EQ(id.name, "iPad（Tavrin）");
  EXPECT_FLOAT_EQ(float(id.sizeMm.width), 247.6f);

  const std::pair<int, std::string> labels[] = {{KVLHello::MAC, "Mac（Tavrin）"},
                                                {KVLHello::ANDROID, "Fold7（Tavrin）"},
                                                {KVLHello::ANDROID_PHONE, "Android（Tavrin）"},
                                                {KVLHello::IPHONE, "iPhone（Tavrin）"},
                                                {99, "Fold7（Tavrin）"}};
  for (const auto& [kind, name] : labels) {
    id = sizing::virtualMonitorIdentity(viewport(1, 1), kind);
    EXPECT_EQ(id.name, name);
    EXPECT_EQ(id.sizeMm, (SizeMm{151, 136}));
  }
  auto broken = viewport(1, 1);
  broken.set_screen_w_mm(std::numeric_limits<float>::infinity());
  broken.set_screen_h_mm(100);
  EXPECT_EQ(sizing::virtualMonitorIdentity(broken, KVLHello::MAC).sizeMm, (SizeMm{151, 136}));
}

}  // namespace
}  // namespace tavrin
