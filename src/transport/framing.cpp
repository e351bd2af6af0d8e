/*
 * Puts a little-endian length before each encoded envelope and cuts a byte stream back into
 * bodies.
 */
#include "transport/framing.h"

#include <stdexcept>

#include "protocol/envelope_codec.h"

namespace tavrin {

namespace Framing {

std::string header(uint32_t length) {
  std::string h(kHeaderSize, '\0');
  // Lowest byte first: 258 gives the bytes 2 and 1, then zeros.
  for (size_t i = 0; i < kHeaderSize; ++i) h[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

uint32_t readLength(std::string_view h) {
  uint32_t length = 0;
  // Needs at least kHeaderSize bytes. The uint8_t cast stops bytes above 127 from being
  // sign-extended.
  for (size_t i = 0; i < kHeaderSize; ++i) length |= uint32_t(uint8_t(h[i])) << (8 * i);
  return length;
}

std::string encode(const KVLEnvelope& envelope) {
  std::string body;
  try {
    body = protocol::encodeEnvelope(envelope);
  } catch (const std::exception&) {
    // Empty means failure; a real frame has at least its header.
    return {};
  }
  if (body.size() > UINT32_MAX) return {};
  return header(static_cast<uint32_t>(body.size())) + body;
}

std::optional<KVLEnvelope> decode(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  if (readLength(bytes) != bytes.size() - kHeaderSize) return std::nullopt;
  return protocol::decodeEnvelope(bytes.substr(kHeaderSize));
}

}  // namespace Framing

void FrameBuffer::append(std::string_view bytes) {
  // Consumed bytes are removed here, once per append, while next() only advances start_.
  if (start_ > 0) {
    bytes_.erase(0, start_);
    start_ = 0;
  }
  bytes_.append(bytes);
}

FrameBuffer::Result FrameBuffer::next(std::string& body, uint32_t maxLength) {
  const std::string_view pending = std::string_view(bytes_).substr(start_);
  if (pending.size() < Framing::kHeaderSize) return Result::needMore;
  const uint32_t length = Framing::readLength(pending);
  // Checked before the body arrives, so an oversized frame is not waited for. Nothing is consumed.
  if (length > maxLength) return Result::tooLong;
  if (pending.size() - Framing::kHeaderSize < length) return Result::needMore;
  body.assign(pending.substr(Framing::kHeaderSize, length));
  start_ += Framing::kHeaderSize + length;
  return Result::frame;
}

}  // namespace tavrin
