#pragma once
// Binary encoding and decoding of control messages.
//
// Decoding follows the wire rules every peer shares: fields arrive in any order, the last
// occurrence of a scalar wins, a repeated case of the envelope merges into the selected payload
// and a different case replaces it, and fields the schema does not define (unknown numbers, or
// known numbers with a foreign wire type) are kept and written back after the known fields.
// A decode fails as a whole on truncated or malformed input, on invalid UTF-8 in a string field
// and on nesting deeper than the limit.
//
// Stateless; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/messages.h"

namespace tavrin::protocol {

// Nesting limit for every decode of a frame: messages and groups below the top-level message.
inline constexpr int kNestingLimit = 100;

struct DecodeOptions {
  int nestingLimit = kNestingLimit;
  // false: fields the schema does not define are dropped (throughout the message tree).
  bool retainUnknownFields = true;
};

// Merges `bytes` into `message` (fields already set stay unless the input overwrites them).
// Returns false on malformed input; `message` is then partly merged and must be discarded.
bool decodeInto(google::protobuf::Message& message, std::string_view bytes,
                const DecodeOptions& options = {});

// Decodes one envelope into a freshly created one. Empty input gives an envelope with no case.
// nullopt on any malformed input.
std::optional<KVLEnvelope> decodeEnvelope(std::string_view bytes);

// Complete-message encoding: known fields in field-number order, then the retained unknown fields.
// Throws std::length_error only for a message of 2 GiB or more, which the protobuf format cannot hold.
std::string encodeMessage(const google::protobuf::Message& message);
std::string encodeEnvelope(const KVLEnvelope& envelope);

}  // namespace tavrin::protocol
