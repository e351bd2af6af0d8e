#pragma once
// Value rules shared by every control message, built on protobuf reflection so they hold for each
// message type of the schema (and any other generated message).
//
// Equality: two messages are equal when they are of the same type, every field is equal and their
// retained unknown-field bytes are equal byte for byte. Floats compare as numbers (-0 equals +0,
// NaN equals nothing, itself included); repeated fields compare element by element in order;
// fields with explicit presence (the envelope's cases, `ScreenShield.away`) compare presence
// first, so an absent `away` differs from a present false. Hashing agrees with equality.
//
// Stateless; callable from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace tavrin::protocol {

bool messagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b);
size_t messageHash(const google::protobuf::Message& message);

// Functors for unordered containers keyed by a message type.
struct MessageEqual {
  bool operator()(const google::protobuf::Message& a, const google::protobuf::Message& b) const {
    return messagesEqual(a, b);
  }
};
struct MessageHash {
  size_t operator()(const google::protobuf::Message& message) const { return messageHash(message); }
};

// The retained bytes of fields the schema does not define (key and value of each, in arrival
// order), exactly as encoding writes them after the known fields. Only the message's own fields;
// a payload's retained bytes belong to the payload.
std::string unknownFieldBytes(const google::protobuf::Message& message);

// Replaces the retained bytes. `bytes` must be a sequence of well-formed fields; when it is not,
// nothing changes and false is returned.
bool setUnknownFieldBytes(google::protobuf::Message& message, std::string_view bytes);

// The full name of a message's type ("korvel.Hello").
const std::string& fullName(const google::protobuf::Message& message);

// Lookup by full name among the schema's messages; nullptr when no message has that name.
const google::protobuf::Descriptor* findMessageType(std::string_view fullName);
const google::protobuf::Message* defaultInstance(std::string_view fullName);
// A new message with every field at its default; nullptr for an unknown name.
std::unique_ptr<google::protobuf::Message> newMessage(std::string_view fullName);

}  // namespace tavrin::protocol
