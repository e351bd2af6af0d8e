#include "transport/framing.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

KVLEnvelope ping(uint64_t t) {
  KVLEnvelope e;
  e.mutable_ping()->set_client_time_ns(t);
  return e;
}

TEST(Framing, EncodeWritesLittleEndianLengthThenBodyAndDecodesBack) {
  const std::string frame = Framing::encode(ping(300));
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(Framing::readLength(frame), frame.size() - 4);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x06\x00\x00\x00", 4));  // ping{300}: f2 01 03 08 ac 02
  auto back = Framing::decode(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ping().client_time_ns(), 300u);

  EXPECT_EQ(Framing::encode(KVLEnvelope()), std::string(4, '\0'));
  auto empty = Framing::decode(std::string(4, '\0'));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->msg_case(), KVLEnvelope::MSG_NOT_SET);
  EXPECT_EQ(Framing::header(0x01020304), std::string("\x04\x03\x02\x01", 4));
}

TEST(Framing, DecodeRefusesAnythingButExactlyOneWholeFrame) {
  const std::string frame = Framing::encode(ping(7));
  std::string longHeader = frame;
  longHeader[0] = static_cast<char>(longHeader[0] + 1);
  const std::string cases[] = {
      std::string("\x00\x00\x00", 3),           // shorter than a header
      frame + "x",                               // one trailing byte
      frame.substr(0, frame.size() - 1),         // short body
      longHeader,                                // L one more than the body
      Framing::header(2) + std::string("\xff\xff", 2),  // body is not an envelope
  };
  for (const auto& bytes : cases) EXPECT_FALSE(Framing::decode(bytes)) << bytes.size();
}

TEST(FrameBuffer, CutsFramesSplitAnywhereAndSeveralInOneAppend) {
  const std::string a = Framing::encode(ping(1)), b = Framing::encode(ping(2)),
                    c = Framing::encode(KVLEnvelope());
  const std::string stream = a + b + c;
  for (size_t split = 0; split <= stream.size(); ++split) {
    FrameBuffer buffer;
    std::vector<std::string> bodies;
    std::string body;
    for (std::string_view part : {std::string_view(stream).substr(0, split),
                                  std::string_view(stream).substr(split)}) {
      buffer.append(part);
      while (buffer.next(body) == FrameBuffer::Result::frame) bodies.push_back(body);
    }
    ASSERT_EQ(bodies.size(), 3u) << split;
    EXPECT_EQ(bodies[0], a.substr(4));
    EXPECT_EQ(bodies[1], b.substr(4));
    EXPECT_EQ(bodies[2], "");
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(FrameBuffer, LengthLimitIsCheckedAsSoonAsTheHeaderIsIn) {
  std::string body;
  FrameBuffer atLimit;
  atLimit.append(Framing::header(Framing::kMaxFrameLength));
  EXPECT_EQ(atLimit.next(body), FrameBuffer::Result::needMore);
  atLimit.append(std::string(Framing::kMaxFrameLength - 1, '\0'));
  EXPECT_EQ(atLimit.next(body), FrameBuffer::Result::needMore);
  atLimit.append(std::string(1, '\0'));
  EXPECT_EQ(atLimit.next(body), FrameBuffer::Result::frame);
  EXPECT_EQ(body.size(), Framing::kMaxFrameLength);

  FrameBuffer overLimit;
  overLimit.append(Framing::header(Framing::kMaxFrameLength + 1).substr(0, 3));
  EXPECT_EQ(overLimit.next(body), FrameBuffer::Result::needMore);
  overLimit.append(Framing::header(Framing::kMaxFrameLength + 1).substr(3));
  EXPECT_EQ(overLimit.next(body), FrameBuffer::Result::tooLong);

  FrameBuffer ownLimit;
  ownLimit.append(Framing::header(100) + std::string(100, 'x') + Framing::header(101));
  EXPECT_EQ(ownLimit.next(body, 100), FrameBuffer::Result::frame);
  EXPECT_EQ(ownLimit.next(body, 100), FrameBuffer::Result::tooLong);
}

}  // namespace
}  // namespace tavrin
