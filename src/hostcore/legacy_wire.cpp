/*
 * Builds and parses the frames of the compact format. Encoders check their ranges, lay the fields
 * out with a ByteWriter and finish with the length and type prefix; decoders get the payload
 * without that prefix and pull the fields through a ByteReader in the same order. Field order and
 * widths are therefore the format itself: a change in an encoder needs the same change in its
 * decoder.
 */
#include "hostcore/legacy_wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/utf8.h"

namespace tavrin::legacy {
namespace {

constexpr size_t kShortStringMax = 255;
constexpr uint64_t kMaxFrameLength = UINT32_MAX;
constexpr size_t kTypeAndHeader = 1 + VideoFrameHeader::kSize;

}  // namespace

std::optional<MsgType> msgTypeFromRaw(uint8_t raw) {
  // The cast is defined for every byte because the enum has a fixed underlying type. With no
  // default case, the compiler can warn when a new enumerator is not listed here; an unlisted byte
  // such as 0x93 falls out of the switch.
  switch (MsgType(raw)) {
    case MsgType::hello:
    case MsgType::helloAck:
    case MsgType::viewport:
    case MsgType::streamConfig:
    case MsgType::requestKeyframe:
    case MsgType::probe:
    case MsgType::ping:
    case MsgType::rtcStart:
    case MsgType::rtcOffer:
    case MsgType::rtcAnswer:
    case MsgType::rtcIce:
    case MsgType::mouseRel:
    case MsgType::mouseAbs:
    case MsgType::mouseButton:
    case MsgType::scroll:
    case MsgType::key:
    case MsgType::text:
    case MsgType::streamInfo:
    case MsgType::probeAck:
    case MsgType::stats:
    case MsgType::pong:
    case MsgType::notice:
    case MsgType::patchPos:
    case MsgType::videoFrame:
      return MsgType(raw);
  }
  return std::nullopt;
}

WireError WireError::tooLarge(int64_t length) {
  return WireError(Kind::tooLarge, "message too large (" + std::to_string(length) + ")", length, {});
}
WireError WireError::io(const std::string& text) {
  return WireError(Kind::io, "io error: " + text, 0, text);
}
WireError WireError::truncated() { return WireError(Kind::truncated, "truncated message", 0, {}); }
WireError WireError::closed() { return WireError(Kind::closed, "connection closed", 0, {}); }

std::optional<Role> roleFromRaw(uint8_t raw) {
  if (raw == uint8_t(Role::control) || raw == uint8_t(Role::video)) return Role(raw);
  return std::nullopt;
}

std::optional<HelloStatus> helloStatusFromRaw(uint8_t raw) {
  // One comparison is enough because the statuses run from 0 to 5 without gaps; a gap would need a
  // check like the one for roles.
  if (raw <= uint8_t(HelloStatus::noSession)) return HelloStatus(raw);
  return std::nullopt;
}

// --- ByteWriter ---

ByteWriter::ByteWriter(int64_t capacity) {
  // A negative value cast to size_t would be huge and make reserve throw, so it is skipped.
  if (capacity > 0) bytes_.reserve(size_t(capacity));
}

void ByteWriter::u16(uint16_t v) {
  // Shifting out the low byte first fixes the byte order whatever the machine: 0x1234 is written
  // as 34 12.
  for (int i = 0; i < 2; ++i) bytes_.push_back(uint8_t(v >> (8 * i)));
}
void ByteWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(uint8_t(v >> (8 * i)));
}
void ByteWriter::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(uint8_t(v >> (8 * i)));
}
void ByteWriter::f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
void ByteWriter::raw(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}
void ByteWriter::shortString(std::string_view text) {
  // Limited before the cast to one byte, so 300 bytes of text give a count of 255 rather than a
  // wrapped 44.
  const size_t count = std::min(text.size(), kShortStringMax);
  u8(uint8_t(count));
  bytes_.insert(bytes_.end(), text.begin(), text.begin() + count);
}

// --- ByteReader ---

uint64_t ByteReader::little(size_t width) {
  // Tested before anything is consumed, which keeps the position unchanged on a short read. The
  // bytes are then put together lowest first: 34 12 becomes 0x34 | 0x12 << 8 = 0x1234.
  if (remaining() < width) throw WireError::truncated();
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(bytes_[offset_ + i]) << (8 * i);
  offset_ += width;
  return v;
}

uint8_t ByteReader::u8() { return uint8_t(little(1)); }
uint16_t ByteReader::u16() { return uint16_t(little(2)); }
uint32_t ByteReader::u32() { return uint32_t(little(4)); }
uint64_t ByteReader::u64() { return little(8); }
float ByteReader::f32() { return std::bit_cast<float>(u32()); }

Bytes ByteReader::raw(size_t count) {
  if (remaining() < count) throw WireError::truncated();
  Bytes out(bytes_.begin() + offset_, bytes_.begin() + offset_ + count);
  offset_ += count;
  return out;
}

Bytes ByteReader::rest() { return raw(remaining()); }

std::string ByteReader::shortString() {
  const size_t count = u8();
  const Bytes body = raw(count);
  return Utf8::repaired(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// --- Messages ---

Bytes encodeMessage(MsgType type, std::span<const uint8_t> payload) {
  // The type byte counts towards the length, so the payload may have at most 4294967294 bytes. A
  // 3-byte payload gets length 4 and makes a frame of 8 bytes.
  if (payload.size() > kMaxFrameLength - 1) throw std::out_of_range("legacy frame: payload too long");
  ByteWriter w(int64_t(payload.size()) + 5);
  w.u32(uint32_t(payload.size() + 1));
  w.u8(uint8_t(type));
  w.raw(payload);
  return w.take();
}

Bytes Hello::encode() const {
  ByteWriter w;
  w.u8(uint8_t(role));
  w.u16(version);
  w.shortString(token);
  w.u32(sessionId);
  w.shortString(name);
  return encodeMessage(MsgType::hello, w.bytes());
}

Hello Hello::decode(std::span<const uint8_t> payload) {
  // The reader covers the whole payload, so its offset also indexes `payload`. The name check
  // below relies on this to peek at the count byte without consuming it: with 3 bytes left and a
  // count of 5, only 2 can follow, and the name stays empty.
  ByteReader r(payload);
  Hello hello;
  const auto role = roleFromRaw(r.u8());
  // An unknown role raises the same error as a short payload.
  if (!role) throw WireError::truncated();
  hello.role = *role;
  hello.version = r.u16();
  hello.token = r.shortString();
  hello.sessionId = r.u32();
  // An absent or incomplete name at the end is no error.
  if (r.remaining() > 0 && r.remaining() - 1 >= payload[r.offset()]) hello.name = r.shortString();
  return hello;
}

Bytes Viewport::encode() const {
  // Checked while the sides are still ints, since the cast below would turn 70000 into 4464.
  if (width < 0 || width > UINT16_MAX || height < 0 || height > UINT16_MAX)
    throw std::out_of_range("legacy viewport: side outside 0...65535");
  ByteWriter w(5);
  w.u16(uint16_t(width));
  w.u16(uint16_t(height));
  w.u8(posture);
  return encodeMessage(MsgType::viewport, w.bytes());
}

Viewport Viewport::decode(std::span<const uint8_t> payload) {
  // Must come before first(5), which is undefined on a shorter span. Bytes after the fifth are
  // ignored.
  if (payload.size() < 5) throw WireError::truncated();
  ByteReader r(payload.first(5));
  Viewport v;
  v.width = r.u16();
  v.height = r.u16();
  v.posture = r.u8();
  return v;
}

Bytes StreamConfig::encode() const {
  if (bitrateKbps < 0 || bitrateKbps > int64_t(UINT32_MAX))
    throw std::out_of_range("legacy stream config: bit rate outside 0...4294967295");
  ByteWriter w(10);
  w.u8(codec);
  w.u32(uint32_t(bitrateKbps));
  // The frame rate is limited instead of refused, so 300 is read back as 255 and a negative value
  // as 0.
  w.u8(uint8_t(std::clamp(maxFps, 0, 255)));
  w.u32(displayId);
  return encodeMessage(MsgType::streamConfig, w.bytes());
}

StreamConfig StreamConfig::decode(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  StreamConfig c;
  c.codec = r.u8();
  c.bitrateKbps = r.u32();
  c.maxFps = r.u8();
  c.displayId = r.u32();
  return c;
}

Bytes VideoFrameHeader::encodeMessage(std::span<const uint8_t> bitstream) const {
  if (bitstream.size() > kMaxFrameLength - kTypeAndHeader)
    throw std::out_of_range("legacy video frame: bitstream too long");
  // The extra 4 bytes are the length field, which does not count itself: a 1000-byte bitstream has
  // length 1026 and fills 1030 bytes.
  ByteWriter w(int64_t(bitstream.size() + kTypeAndHeader + 4));
  w.u32(uint32_t(bitstream.size() + kTypeAndHeader));
  w.u8(uint8_t(MsgType::videoFrame));
  w.u32(frameNo);
  w.u8(flags);
  w.u32(probeId);
  w.u64(captureHostNs);
  w.u32(hostLatencyUs);
  w.u16(width);
  w.u16(height);
  w.raw(bitstream);
  return w.take();
}

// A short read throws part way, leaving the caller's reader after the last complete field.
VideoFrameHeader VideoFrameHeader::decode(ByteReader& r) {
  VideoFrameHeader h;
  h.frameNo = r.u32();
  h.flags = r.u8();
  h.probeId = r.u32();
  h.captureHostNs = r.u64();
  h.hostLatencyUs = r.u32();
  h.width = r.u16();
  h.height = r.u16();
  return h;
}

}  // namespace tavrin::legacy
