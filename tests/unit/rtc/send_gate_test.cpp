#include "rtc/send_gate.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(SendGate, DropsWhileAUnitWaitsAndResumesOnlyFromAKeyFrame) {
  using V = SendGate::Verdict;
  struct Step {
    bool key;
    size_t waiting;
    V expected;
  } steps[] = {
      {true, 0, V::send},                // the stream starts
      {false, 0, V::send},               // the sender keeps up
      {false, 1, V::dropAndRequestKey},  // the sender is busy: drop, ask for a key frame
      {false, 1, V::drop},               // still busy: the key frame is already asked for
      {false, 0, V::drop},               // free again, but a delta frame cannot be decoded now
      {true, 1, V::dropAndRequestKey},   // the key frame came while busy: ask again
      {false, 0, V::drop},
      {true, 0, V::send},                // the stream resumes
      {false, 0, V::send},
  };
  SendGate gate;
  int n = 0;
  for (const Step& s : steps) EXPECT_EQ(gate.admit(s.key, s.waiting), s.expected) << "step " << n++;
}

TEST(SendGate, AfterUnitsHeldBackOnlyAKeyFrameGoesThrough) {
  using V = SendGate::Verdict;
  SendGate gate;
  EXPECT_EQ(gate.admit(false, 0), V::send);
  gate.heldBack();  // held back while the connection was down
  EXPECT_EQ(gate.admit(false, 0), V::drop) << "the key frame is asked for by whoever held units back";
  EXPECT_EQ(gate.admit(true, 0), V::send);
  EXPECT_EQ(gate.admit(false, 0), V::send);
}

}  // namespace
}  // namespace tavrin
