/*
 * Compares, hashes and looks up protobuf messages through their descriptors, with no code for
 * single message types. messagesEqual() and messageHash() walk the fields in the same descriptor
 * order, descend into submessages by calling themselves, and finish with the unknown-field bytes.
 * The two must change together: whatever equality ignores, the hash must ignore too, or equal
 * messages would land in different buckets. The lookups build on one another, from name to
 * descriptor to prototype to new instance.
 */
#include "protocol/message_rules.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include <google/protobuf/unknown_field_set.h>

#include "korvel.pb.h"

namespace tavrin::protocol {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The seed and the value enter differently, so order counts: a repeated field holding 1, 2
// normally hashes unlike one holding 2, 1. Unsigned overflow simply wraps.
size_t combine(size_t seed, size_t value) {
  // 64-bit mix in the manner of boost::hash_combine, widened.
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4));
}

template <typename F>
size_t floatHash(F value) {
  if (value == 0) return 0;               // -0 and +0 are equal, so they must hash alike
  if (std::isnan(value)) return 0x7fc0;   // NaN equals nothing; any value will do
  return std::hash<F>{}(value);
}

// One field's value at `index` (or the singular value when index < 0), compared by the rules.
bool valueEqual(const Message& a, const Message& b, const FieldDescriptor* field, int index) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  const bool rep = index >= 0;
// Reflection has separate getters for repeated and singular fields, and calling the wrong kind is
// a fatal error, so the sign of `index` must match the field.
#define TAVRIN_GET(r, m, Kind) (rep ? r->GetRepeated##Kind(m, field, index) : r->Get##Kind(m, field))
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return TAVRIN_GET(ra, a, Int32) == TAVRIN_GET(rb, b, Int32);
    case FieldDescriptor::CPPTYPE_INT64: return TAVRIN_GET(ra, a, Int64) == TAVRIN_GET(rb, b, Int64);
    case FieldDescriptor::CPPTYPE_UINT32: return TAVRIN_GET(ra, a, UInt32) == TAVRIN_GET(rb, b, UInt32);
    case FieldDescriptor::CPPTYPE_UINT64: return TAVRIN_GET(ra, a, UInt64) == TAVRIN_GET(rb, b, UInt64);
    // Plain == gives the number rules: a message holding a NaN is unequal even to itself, so an
    // unordered container keyed by it never finds it again.
    case FieldDescriptor::CPPTYPE_FLOAT: return TAVRIN_GET(ra, a, Float) == TAVRIN_GET(rb, b, Float);
    case FieldDescriptor::CPPTYPE_DOUBLE: return TAVRIN_GET(ra, a, Double) == TAVRIN_GET(rb, b, Double);
    case FieldDescriptor::CPPTYPE_BOOL: return TAVRIN_GET(ra, a, Bool) == TAVRIN_GET(rb, b, Bool);
    // Read as a number, so enum values the schema does not name still compare.
    case FieldDescriptor::CPPTYPE_ENUM: return TAVRIN_GET(ra, a, EnumValue) == TAVRIN_GET(rb, b, EnumValue);
    // Covers both text and bytes fields. The returned reference may point into the message or into
    // the scratch string, so the scratch strings must outlive the comparison.
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratchA, scratchB;
      const std::string& sa = rep ? ra->GetRepeatedStringReference(a, field, index, &scratchA)
                                  : ra->GetStringReference(a, field, &scratchA);
      const std::string& sb = rep ? rb->GetRepeatedStringReference(b, field, index, &scratchB)
                                  : rb->GetStringReference(b, field, &scratchB);
      return sa == sb;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return messagesEqual(TAVRIN_GET(ra, a, Message), TAVRIN_GET(rb, b, Message));
  }
#undef TAVRIN_GET
  return false;
}

// Hash counterpart of valueEqual(): each kind of value is read the same way, so values equal there
// hash alike here.
size_t valueHash(const Message& m, const FieldDescriptor* field, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
#define TAVRIN_GET(Kind) (rep ? r->GetRepeated##Kind(m, field, index) : r->Get##Kind(m, field))
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return std::hash<int32_t>{}(TAVRIN_GET(Int32));
    case FieldDescriptor::CPPTYPE_INT64: return std::hash<int64_t>{}(TAVRIN_GET(Int64));
    case FieldDescriptor::CPPTYPE_UINT32: return std::hash<uint32_t>{}(TAVRIN_GET(UInt32));
    case FieldDescriptor::CPPTYPE_UINT64: return std::hash<uint64_t>{}(TAVRIN_GET(UInt64));
    case FieldDescriptor::CPPTYPE_FLOAT: return floatHash(TAVRIN_GET(Float));
    case FieldDescriptor::CPPTYPE_DOUBLE: return floatHash(TAVRIN_GET(Double));
    case FieldDescriptor::CPPTYPE_BOOL: return TAVRIN_GET(Bool) ? 1 : 2;
    case FieldDescriptor::CPPTYPE_ENUM: return std::hash<int>{}(TAVRIN_GET(EnumValue));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, field, index, &scratch)
                                 : r->GetStringReference(m, field, &scratch);
      return std::hash<std::string_view>{}(s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return messageHash(TAVRIN_GET(Message));
  }
#undef TAVRIN_GET
  return 0;
}

bool fieldEqual(const Message& a, const Message& b, const FieldDescriptor* field) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  if (field->is_repeated()) {
    const int n = ra->FieldSize(a, field);
    // Sizes must match before the loop, which reads both messages at the same index.
    if (n != rb->FieldSize(b, field)) return false;
    for (int i = 0; i < n; ++i) {
      if (!valueEqual(a, b, field, i)) return false;
    }
    return true;
  }
  if (field->has_presence()) {
    const bool hasA = ra->HasField(a, field);
    if (hasA != rb->HasField(b, field)) return false;
    // Both absent counts as equal without reading the value. Reading an absent submessage would
    // give its default instance, and for a type that contains itself the descent would never end.
    if (!hasA) return true;
  }
  // Implicit presence: an absent field reads as its default, so values compare directly (HasField
  // would tell -0.0 from +0.0 apart, which must compare equal).
  return valueEqual(a, b, field, -1);
}

}  // namespace

bool messagesEqual(const Message& a, const Message& b) {
  const Descriptor* descriptor = a.GetDescriptor();
  // Both messages are then read with a's field descriptors, which reflection accepts only for a
  // message of that very type.
  if (descriptor != b.GetDescriptor()) return false;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    if (!fieldEqual(a, b, descriptor->field(i))) return false;
  }
  // Covers this level only; unknown fields inside submessages were compared when valueEqual()
  // descended into them.
  return unknownFieldBytes(a) == unknownFieldBytes(b);
}

size_t messageHash(const Message& message) {
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  // std::hash is only consistent within one run of the program, so the result must not be stored
  // or sent.
  size_t seed = std::hash<std::string_view>{}(descriptor->full_name());
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    seed = combine(seed, static_cast<size_t>(field->number()));
    if (field->is_repeated()) {
      const int n = r->FieldSize(message, field);
      // The count marks where a repeated field ends, so its elements do not run into the values of
      // the next field.
      seed = combine(seed, static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) seed = combine(seed, valueHash(message, field, k));
      continue;
    }
    if (field->has_presence()) {
      const bool present = r->HasField(message, field);
      // Keeps an absent field apart from one present with its default: absent mixes in 0 and
      // stops, present false mixes in 1 and then the value's hash.
      seed = combine(seed, present ? 1 : 0);
      if (!present) continue;
    }
    // Fields without presence are hashed even at their default, just as fieldEqual() compares
    // them.
    seed = combine(seed, valueHash(message, field, -1));
  }
  return combine(seed, std::hash<std::string>{}(unknownFieldBytes(message)));
}

std::string unknownFieldBytes(const Message& message) {
  const auto& unknown = message.GetReflection()->GetUnknownFields(message);
  // Most messages carry no unknown fields, and the empty result equals what serializing an empty
  // set gives.
  if (unknown.empty()) return {};
  std::string bytes;
  unknown.SerializeToString(&bytes);
  return bytes;
}

bool setUnknownFieldBytes(Message& message, std::string_view bytes) {
  // Parsing goes into a local set first, so malformed input leaves the message as it was. Empty
  // input skips the parse and ends up clearing the retained fields.
  google::protobuf::UnknownFieldSet parsed;
  if (!bytes.empty() && !parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return false;
  }
  auto* unknown = message.GetReflection()->MutableUnknownFields(&message);
  // MergeFrom appends, so without the Clear the old fields would stay in front of the new ones.
  unknown->Clear();
  unknown->MergeFrom(parsed);
  return true;
}

// The reference belongs to the type's descriptor, not to the message, so it stays valid after the
// message is gone.
const std::string& fullName(const Message& message) { return message.GetDescriptor()->full_name(); }

const Descriptor* findMessageType(std::string_view name) {
  // Going through a generated descriptor keeps the schema linked in and its descriptors built.
  const auto* pool = korvel::Envelope::descriptor()->file()->pool();
  return pool->FindMessageTypeByName(std::string(name));
}

// The prototype is shared and owned by the factory: callers must neither delete nor change it, and
// take newMessage() for one of their own.
const Message* defaultInstance(std::string_view name) {
  const Descriptor* descriptor = findMessageType(name);
  if (descriptor == nullptr) return nullptr;
  return google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
}

std::unique_ptr<Message> newMessage(std::string_view name) {
  const Message* prototype = defaultInstance(name);
  if (prototype == nullptr) return nullptr;
  // New() allocates an empty message of the prototype's type on the heap; the unique_ptr takes
  // ownership at once.
  return std::unique_ptr<Message>(prototype->New());
}

}  // namespace tavrin::protocol
