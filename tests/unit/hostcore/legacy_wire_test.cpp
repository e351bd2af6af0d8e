/*
 * Fixes the byte layout of a message format: a 4-byte little-endian length, a type byte and a
 * payload, where the length counts the type byte but not itself. The tests encode a message,
 * compare bytes or sizes, and decode the payload back. They also pin down what happens to bad
 * input: data that ends too early raises a WireError of kind truncated, while extra bytes after a
 * complete message body are ignored.
 */
#include "hostcore/legacy_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tavrin::legacy {
namespace {

// Skips the 4 length bytes and the type byte; the frame has to be at least 5 bytes long.
Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + 5, frame.end()); }

uint32_t lengthOf(const Bytes& frame) {
  ByteReader r(Bytes(frame.begin(), frame.begin() + 4));
  return r.u32();
}

// Takes the read as a function so that it runs inside the try block. Only a WireError is caught,
// so another exception type fails the calling test.
void expectTruncated(const std::function<void()>& read, const std::string& name) {
  try {
    read();
    ADD_FAILURE() << name << ": no error";
  } catch (const WireError& e) {
    EXPECT_EQ(e.kind(), WireError::Kind::truncated) << name;
    EXPECT_STREQ(e.what(), "truncated message") << name;
  }
}

TEST(LegacyWire, TypeCodesAndEnumerations) {
  EXPECT_EQ(msgTypeFromRaw(0x01), MsgType::hello);
  EXPECT_EQ(msgTypeFromRaw(0x96), MsgType::patchPos);
  EXPECT_EQ(msgTypeFromRaw(0xA0), MsgType::videoFrame);
  int known = 0;
  // Goes through the whole byte range: a value either is unknown or converts back to itself. The
  // count of 24 after the loop has to be raised when a type is added.
  for (int raw = 0; raw < 256; ++raw) {
    const auto type = msgTypeFromRaw(uint8_t(raw));
    if (type) {
      EXPECT_EQ(uint8_t(*type), raw);
      ++known;
    }
  }
  EXPECT_EQ(known, 24);
  EXPECT_FALSE(msgTypeFromRaw(0x93));
  EXPECT_FALSE(msgTypeFromRaw(0x00));

  EXPECT_EQ(roleFromRaw(1), Role::control);
  EXPECT_EQ(roleFromRaw(2), Role::video);
  EXPECT_FALSE(roleFromRaw(0));
  EXPECT_FALSE(roleFromRaw(3));
  EXPECT_EQ(helloStatusFromRaw(5), HelloStatus::noSession);
  EXPECT_FALSE(helloStatusFromRaw(6));
}

TEST(LegacyWire, ErrorDescriptions) {
  EXPECT_STREQ(WireError::tooLarge(16777217).what(), "message too large (16777217)");
  // The length is signed, so a negative one is kept and reported as it was read.
  EXPECT_EQ(WireError::tooLarge(-3).length(), -3);
  EXPECT_STREQ(WireError::io("bind: Address already in use").what(),
               "io error: bind: Address already in use");
  EXPECT_STREQ(WireError::truncated().what(), "truncated message");
  EXPECT_STREQ(WireError::closed().what(), "connection closed");
}

TEST(LegacyWire, WriterAndReaderAreLittleEndian) {
  // The negative argument must leave no trace in the output, which starts directly with 0xAB.
  ByteWriter w(-5);
  w.u8(0xAB);
  w.u16(0x1234);
  w.u32(0xDEADBEEF);
  w.u64(0x0102030405060708ull);
  // 1.5 is 0x3FC00000 as a 32-bit float, written lowest byte first as 00 00 C0 3F.
  w.f32(1.5f);
  w.raw(Bytes{9, 8});
  EXPECT_EQ(w.bytes(), (Bytes{0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 8, 7, 6, 5, 4, 3, 2, 1,
                              0x00, 0x00, 0xC0, 0x3F, 9, 8}));

  ByteReader r(w.bytes());
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  EXPECT_EQ(r.f32(), 1.5f);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(r.rest(), (Bytes{9, 8}));
  EXPECT_EQ(r.remaining(), 0u);
  // Asking for the rest at the end gives an empty result, not an error.
  EXPECT_EQ(r.rest(), Bytes{});
}

// A read that doesn't fit throws before it moves, so a smaller one can still succeed: after three
// failures, u16 takes bytes 1 and 2 as 0x0201 and leaves one.
TEST(LegacyWire, ShortReadsLeaveThePosition) {
  ByteReader r(Bytes{1, 2, 3});
  expectTruncated([&] { r.u32(); }, "u32 with 3 left");
  EXPECT_EQ(r.offset(), 0u);
  expectTruncated([&] { r.raw(4); }, "raw(4) with 3 left");
  EXPECT_EQ(r.offset(), 0u);
  expectTruncated([&] { r.u64(); }, "u64");
  EXPECT_EQ(r.u16(), 0x0201);
  expectTruncated([&] { r.u16(); }, "u16 with 1 left");
  EXPECT_EQ(r.remaining(), 1u);

  // A missing string body leaves its count byte consumed.
  ByteReader s(Bytes{5, 'a', 'b'});
  expectTruncated([&] { s.shortString(); }, "short string body");
  EXPECT_EQ(s.offset(), 1u);
  ByteReader empty(Bytes{});
  expectTruncated([&] { empty.shortString(); }, "short string count");
}

TEST(LegacyWire, ShortStringsKeep255BytesAndRepairUtf8) {
  ByteWriter w;
  // The count is a single byte, so 300 characters are cut to 255, and with the count the string
  // takes 256 bytes.
  w.shortString(std::string(300, 'x'));
  ASSERT_EQ(w.bytes().size(), 256u);
  EXPECT_EQ(w.bytes()[0], 255);
  ByteReader r(w.bytes());
  EXPECT_EQ(r.shortString(), std::string(255, 'x'));

  // 253 ASCII bytes and a 3-byte character: the cut keeps 2 of its bytes, read back as one U+FFFD.
  const std::string text = std::string(253, 'a') + "あ";
  ByteWriter cut;
  cut.shortString(text);
  ASSERT_EQ(cut.bytes().size(), 256u);
  ByteReader back(cut.bytes());
  EXPECT_EQ(back.shortString(), std::string(253, 'a') + "\xEF\xBF\xBD");

  ByteWriter japanese;
  japanese.shortString("端末");
  ByteReader same(japanese.bytes());
  EXPECT_EQ(same.shortString(), "端末");
}

TEST(LegacyWire, FrameLayout) {
  // No payload still gives length 1, for the type byte; three payload bytes give 4.
  const Bytes empty = encodeMessage(MsgType::ping, {});
  EXPECT_EQ(empty, (Bytes{1, 0, 0, 0, 0x14}));
  const Bytes three = encodeMessage(MsgType::notice, Bytes{7, 8, 9});
  EXPECT_EQ(three, (Bytes{4, 0, 0, 0, 0x95, 7, 8, 9}));
}

TEST(LegacyWire, HelloRoundTripsAndDecodesLeniently) {
  const Hello hello(Role::video, "トークン", 0xCAFEBABE, "iPad");
  const Bytes frame = hello.encode();
  EXPECT_EQ(frame[4], 0x01);
  EXPECT_EQ(lengthOf(frame), frame.size() - 4);
  EXPECT_EQ(hello.version, 1);
  EXPECT_EQ(Hello::decode(payloadOf(frame)), hello);

  // Multi-byte fields are little-endian: 1, 0 is version 1, and the last four bytes read as
  // 0x0BADF00D.
  Bytes head{2, 1, 0, 1, 't', 0x0D, 0xF0, 0xAD, 0x0B};  // role, version, "t", session id
  // The name at the end may be missing. If its count promises more bytes than there are, the name
  // is empty and the message still decodes.
  struct Case {
    const char* name;
    Bytes tail;
    std::string expectedName;
  } cases[] = {
      {"ends after the session id", {}, ""},
      {"name count 10 with 3 bytes left", {10, 'a', 'b', 'c'}, ""},
      {"complete name, trailing byte ignored", {2, 'o', 'k', 0xFF}, "ok"},
  };
  for (const auto& c : cases) {
    Bytes payload = head;
    payload.insert(payload.end(), c.tail.begin(), c.tail.end());
    const Hello h = Hello::decode(payload);
    EXPECT_EQ(h.role, Role::video) << c.name;
    EXPECT_EQ(h.token, "t") << c.name;
    EXPECT_EQ(h.sessionId, 0x0BADF00Du) << c.name;
    EXPECT_EQ(h.name, c.expectedName) << c.name;
  }

  // Up to and including the session ID the fields are required. An unknown role is reported as
  // truncated as well, although the payload is long enough.
  struct Bad {
    const char* name;
    Bytes payload;
  } bad[] = {
      {"empty", {}},
      {"role 3", {3, 1, 0, 0, 0, 0, 0, 0}},
      {"role 0", {0, 1, 0, 0, 0, 0, 0, 0}},
      {"three bytes", {1, 1, 0}},
      {"token shorter than its count", {1, 1, 0, 4, 'a', 'b'}},
      {"session id cut", {1, 1, 0, 0, 1, 2, 3}},
  };
  for (const auto& b : bad) expectTruncated([&] { Hello::decode(b.payload); }, b.name);
}

TEST(LegacyWire, ViewportLayout) {
  const Viewport v{1180, 820, 3};
  const Bytes frame = v.encode();
  // Length 6 is the type byte, two 16-bit sizes and one more byte: 1180 is 0x049C and 820 is
  // 0x0334.
  EXPECT_EQ(frame, (Bytes{6, 0, 0, 0, 0x10, 0x9C, 0x04, 0x34, 0x03, 3}));
  EXPECT_EQ(Viewport::decode(payloadOf(frame)), v);
  EXPECT_EQ(Viewport::decode(Bytes{1, 0, 2, 0, 3, 0xEE}), (Viewport{1, 2, 3}));
  expectTruncated([] { Viewport::decode(Bytes{1, 0, 2, 0}); }, "4-byte viewport");
  EXPECT_EQ(Viewport::decode(payloadOf(Viewport{65535, 0, 0}.encode())).width, 65535);

  // The fields can hold more than the 16 bits sent. Encoding throws when a size doesn't fit, as
  // 65536 would otherwise arrive as 0.
  for (const Viewport& outside : {Viewport{65536, 1, 0}, Viewport{-1, 1, 0}, Viewport{1, 70000, 0}})
    EXPECT_THROW(outside.encode(), std::out_of_range);
}

TEST(LegacyWire, StreamConfigLayoutAndFpsClamp) {
  const StreamConfig c{2, 4294967295, 60, 0x01020304};
  const Bytes frame = c.encode();
  EXPECT_EQ(frame, (Bytes{11, 0, 0, 0, 0x11, 2, 0xFF, 0xFF, 0xFF, 0xFF, 60, 4, 3, 2, 1}));
  EXPECT_EQ(StreamConfig::decode(payloadOf(frame)), c);

  // The frame rate has one byte and is held to 0 to 255, so 300 arrives as 255. The second field
  // behaves differently: outside 32 bits it throws.
  struct Case {
    int fps;
    int written;
  } cases[] = {{300, 255}, {-1, 0}, {255, 255}, {0, 0}};
  for (const auto& k : cases) {
    const Bytes f = StreamConfig{1, 8000, k.fps, 0}.encode();
    // Offset 10 is 5 bytes of frame head, the first field's byte and the 4 bytes of the second.
    EXPECT_EQ(f[10], k.written) << k.fps;
    EXPECT_EQ(StreamConfig::decode(payloadOf(f)).maxFps, k.written) << k.fps;
  }
  EXPECT_THROW((StreamConfig{1, -1, 60, 0}.encode()), std::out_of_range);
  EXPECT_THROW((StreamConfig{1, 4294967296, 60, 0}.encode()), std::out_of_range);

  expectTruncated([] { StreamConfig::decode(Bytes{}); }, "empty config");
  expectTruncated([] { StreamConfig::decode(Bytes{1, 0, 0, 0, 0, 60, 1, 2}); }, "display id cut");
  EXPECT_EQ(StreamConfig::decode(Bytes{1, 1, 0, 0, 0, 2, 3, 0, 0, 0, 0xAA}), (StreamConfig{1, 1, 2, 3}));
}

TEST(LegacyWire, VideoFrameLayout) {
  VideoFrameHeader h;
  h.frameNo = 7;
  h.flags = 1;
  h.probeId = 3;
  h.captureHostNs = 0x1122334455667788ull;
  h.hostLatencyUs = 900;
  h.width = 1920;
  h.height = 1080;
  const Bytes bitstream(1000, 0x5A);
  const Bytes frame = h.encodeMessage(bitstream);
  // 5 bytes of frame head, a 25-byte video header and the 1000 bytes of bitstream; the length
  // field leaves out its own 4 bytes and so holds 1026.
  EXPECT_EQ(frame.size(), 1030u);
  EXPECT_EQ(lengthOf(frame), 1026u);
  EXPECT_EQ(frame[4], 0xA0);
  EXPECT_EQ(frame[9], 1);  // flags at payload offset 4
  EXPECT_EQ(frame[26], 0x80);  // width low byte at payload offset 21
  EXPECT_EQ(frame[27], 0x07);

  // The header is decoded through a reader, which then stands right behind it, so rest() returns
  // exactly the bitstream.
  ByteReader r(payloadOf(frame));
  const VideoFrameHeader back = VideoFrameHeader::decode(r);
  EXPECT_EQ(back, h);
  EXPECT_TRUE(back.isKeyframe());
  EXPECT_EQ(r.rest(), bitstream);

  EXPECT_EQ(h.encodeMessage({}).size(), 30u);
  // 24 bytes, one short of the full header.
  ByteReader cut(Bytes(frame.begin() + 5, frame.begin() + 5 + 24));
  expectTruncated([&] { VideoFrameHeader::decode(cut); }, "24-byte header");
}

}  // namespace
}  // namespace tavrin::legacy
