#include "protocol/envelope_codec.h"

#include <climits>
#include <stdexcept>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

namespace tavrin::protocol {

bool decodeInto(google::protobuf::Message& message, std::string_view bytes,
                const DecodeOptions& options) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
  input.SetRecursionLimit(options.nestingLimit);
  // A peer's bad string field makes libprotobuf print an error line of its own; the caller learns
  // of the failure from the result and reports it in its own words.
  google::protobuf::LogSilencer quiet;
  if (!message.MergePartialFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    return false;
  }
  if (!options.retainUnknownFields) message.DiscardUnknownFields();
  return true;
}

std::optional<KVLEnvelope> decodeEnvelope(std::string_view bytes) {
  KVLEnvelope envelope;
  if (!decodeInto(envelope, bytes)) return std::nullopt;
  return envelope;
}

std::string encodeMessage(const google::protobuf::Message& message) {
  std::string out;
  // proto3 has no required fields, so the partial form is the complete form; it also skips the
  // initialisation check and its log line.
  if (!message.SerializePartialToString(&out)) {
    throw std::length_error("message too large to encode: " + message.GetTypeName());
  }
  return out;
}

std::string encodeEnvelope(const KVLEnvelope& envelope) { return encodeMessage(envelope); }

}  // namespace tavrin::protocol
