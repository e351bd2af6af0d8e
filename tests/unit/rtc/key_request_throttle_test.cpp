#include "rtc/key_request_throttle.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(KeyRequestThrottle, ServesOneRequestEach300MsAndTheFirstAtOnce) {
  constexpr uint64_t ms = 1'000'000;
  struct Step {
    uint64_t atMs;
    bool served;
  } steps[] = {
      {5000, true},   // the first request, whenever it comes
      {5033, false},  // one a frame while the key frame is on its way
      {5066, false},
      {5299, false},
      {5300, true},   // the receiver still asks: served again
      {5400, false},
      {9000, true},   // a later loss
  };
  KeyRequestThrottle throttle;
  for (const Step& s : steps) EXPECT_EQ(throttle.admit(s.atMs * ms), s.served) << "at " << s.atMs << " ms";
}

}  // namespace
}  // namespace tavrin
