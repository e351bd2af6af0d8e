#pragma once
// The older compact framing for host-device messages, kept as a small self-contained library:
// a frame is a 4-byte little-endian length L (the bytes that follow, type byte included), one
// type byte and L - 1 payload bytes, with fixed layouts for the hello, viewport, stream
// configuration and video frame messages. Nothing in the host exchanges these frames; the
// plain TCP transport (hostcore/tcp_transport.h) reads them.
//
// The names live in their own namespace so they never mix with the control protocol's
// messages (this HelloStatus is not the protocol's HelloAck status).
//
// Values only: no state is shared, any thread may use them. Readers raise WireError
// `truncated`; writers refuse values outside their encodable range with std::out_of_range
// instead of wrapping or cutting them.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::legacy {

using Bytes = std::vector<uint8_t>;

// The largest L a reader accepts (16 MiB). Writers do not test it.
inline constexpr uint32_t kMaxMessageLength = 16'777'216;

enum class MsgType : uint8_t {
  hello = 0x01,
  helloAck = 0x02,
  viewport = 0x10,
  streamConfig = 0x11,
  requestKeyframe = 0x12,
  probe = 0x13,
  ping = 0x14,
  rtcStart = 0x15,
  rtcOffer = 0x30,
  rtcAnswer = 0x31,
  rtcIce = 0x32,
  mouseRel = 0x20,
  mouseAbs = 0x21,
  mouseButton = 0x22,
  scroll = 0x23,
  key = 0x24,
  text = 0x25,
  streamInfo = 0x90,
  probeAck = 0x91,
  stats = 0x92,
  pong = 0x94,
  notice = 0x95,
  patchPos = 0x96,
  videoFrame = 0xA0,
};

// The type of a raw byte; nullopt for a byte that names no type (0x93 included).
std::optional<MsgType> msgTypeFromRaw(uint8_t raw);

// The error of this format and of the plain TCP transport; what() is its description.
class WireError : public std::runtime_error {
 public:
  enum class Kind { tooLarge, io, truncated, closed };

  static WireError tooLarge(int64_t length);  // "message too large (<length>)"
  static WireError io(const std::string& text);  // "io error: <text>"
  static WireError truncated();  // "truncated message"
  static WireError closed();  // "connection closed"

  Kind kind() const { return kind_; }
  int64_t length() const { return length_; }  // tooLarge only
  const std::string& text() const { return text_; }  // io only

 private:
  WireError(Kind kind, const std::string& description, int64_t length, std::string text)
      : std::runtime_error(description), kind_(kind), length_(length), text_(std::move(text)) {}
  Kind kind_;
  int64_t length_;
  std::string text_;
};

enum class Role : uint8_t { control = 1, video = 2 };
std::optional<Role> roleFromRaw(uint8_t raw);

// No layout carries it; 6 and above are not statuses.
enum class HelloStatus : uint8_t { ok = 0, badToken = 1, badVersion = 2, busy = 3, forbidden = 4, noSession = 5 };
std::optional<HelloStatus> helloStatusFromRaw(uint8_t raw);

// Little-endian writer of payload fields.
class ByteWriter {
 public:
  // Room reserved for `capacity` bytes (a negative number counts as 0).
  explicit ByteWriter(int64_t capacity = 0);

  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void f32(float v);  // IEEE 754 single precision, little-endian
  void raw(std::span<const uint8_t> bytes);
  // A count byte and the first 255 bytes of `text` (which may cut a character in two).
  void shortString(std::string_view text);

 private:
  Bytes bytes_;
};

// Little-endian reader over a fixed byte list. A short read throws WireError::truncated() and
// leaves the position where it was (see shortString for its one exception).
class ByteReader {
 public:
  explicit ByteReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  size_t remaining() const { return bytes_.size() - offset_; }
  size_t offset() const { return offset_; }

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  float f32();
  Bytes raw(size_t count);
  Bytes rest();  // every remaining byte; the position moves to the end
  // The count byte, then that many bytes as UTF-8, each ill-formed sequence replaced by
  // U+FFFD. A missing body leaves the count byte consumed.
  std::string shortString();

 private:
  uint64_t little(size_t width);
  Bytes bytes_;
  size_t offset_ = 0;
};

// A whole frame: L = payload + 1, the type byte, the payload. Throws std::out_of_range when L
// would not fit in 32 bits.
Bytes encodeMessage(MsgType type, std::span<const uint8_t> payload);

struct Hello {
  Role role = Role::control;
  uint16_t version = 1;
  std::string token;
  uint32_t sessionId = 0;
  std::string name;

  Hello() = default;
  Hello(Role role, std::string token, uint32_t sessionId, std::string name)
      : role(role), token(std::move(token)), sessionId(sessionId), name(std::move(name)) {}

  Bytes encode() const;  // the whole frame, type hello
  // From the payload (the bytes after the type byte). A missing or incomplete name at the end
  // is an empty name; bytes after the name are ignored.
  static Hello decode(std::span<const uint8_t> payload);
  bool operator==(const Hello&) const = default;
};

struct Viewport {
  int width = 0, height = 0;  // 0...65,535 when encoded
  uint8_t posture = 0;

  Bytes encode() const;  // 5-byte payload; throws std::out_of_range for a side out of range
  static Viewport decode(std::span<const uint8_t> payload);
  bool operator==(const Viewport&) const = default;
};

struct StreamConfig {
  uint8_t codec = 0;
  int64_t bitrateKbps = 0;  // 0...4,294,967,295 when encoded
  int maxFps = 0;           // written clamped to 0...255
  uint32_t displayId = 0;

  Bytes encode() const;  // 10-byte payload; throws std::out_of_range for a bit rate out of range
  static StreamConfig decode(std::span<const uint8_t> payload);
  bool operator==(const StreamConfig&) const = default;
};

struct VideoFrameHeader {
  static constexpr size_t kSize = 25;

  uint32_t frameNo = 0;
  uint8_t flags = 0;  // bit 0: key frame
  uint32_t probeId = 0;
  uint64_t captureHostNs = 0;
  uint32_t hostLatencyUs = 0;
  uint16_t width = 0, height = 0;

  bool isKeyframe() const { return (flags & 1) != 0; }
  // The whole videoFrame frame: L = bitstream + 26, type 0xA0, the header, the bitstream.
  // Throws std::out_of_range when L would not fit in 32 bits.
  Bytes encodeMessage(std::span<const uint8_t> bitstream) const;
  // Reads the header from a reader at the start of the payload, leaving it at the bitstream.
  static VideoFrameHeader decode(ByteReader& reader);
  bool operator==(const VideoFrameHeader&) const = default;
};

}  // namespace tavrin::legacy
