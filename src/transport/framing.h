#pragma once
// The frame format of every control message, on the TLS stream and in each WebRTC data-channel
// message: a 4-byte little-endian body length L, then exactly one KVLEnvelope in protobuf binary
// encoding. A receiver accepts L up to 16 MiB (16,777,216) inclusive; L = 0 carries an
// envelope with no payload. No magic, version or checksum: TLS gives integrity.
//
// Framing is stateless (any thread). FrameBuffer cuts a byte stream into frame bodies; it
// belongs to one reader and is used on that reader's queue.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/messages.h"

namespace tavrin {

namespace Framing {

inline constexpr size_t kHeaderSize = 4;
inline constexpr uint32_t kMaxFrameLength = 16'777'216;

// Length header followed by the encoded envelope; empty (no header either) when the envelope
// cannot be encoded.
std::string encode(const KVLEnvelope& envelope);
// An envelope only when `bytes` is exactly one whole frame (header length = bytes - 4) whose
// body decodes. No 16 MiB limit here.
std::optional<KVLEnvelope> decode(std::string_view bytes);

std::string header(uint32_t length);
uint32_t readLength(std::string_view header);  // the first 4 bytes, little-endian

}  // namespace Framing

class FrameBuffer {
 public:
  enum class Result { frame, needMore, tooLong };

  void append(std::string_view bytes);
  // frame: `body` holds the next whole frame's body, removed from the buffer. tooLong: the
  // header announces more than `maxLength` (known as soon as the 4 header bytes are in).
  Result next(std::string& body, uint32_t maxLength = Framing::kMaxFrameLength);
  size_t size() const { return bytes_.size() - start_; }

 private:
  std::string bytes_;
  size_t start_ = 0;  // bytes before this are consumed; compacted on the next append
};

}  // namespace tavrin
