// Value rules of control messages: equality and hashing, retained unknown-field bytes, lookup by
// full name, and the schema's envelope case table and enumeration numbers.

#include "protocol/message_rules.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/envelope_codec.h"
#include "protocol/messages.h"
#include "unit/protocol/wire_bytes.h"

namespace tavrin::protocol {
namespace {

using test::bytesFromHex;
using test::hexFromBytes;

// Turns hex text into a T. A failed decode is recorded with EXPECT, not ASSERT, so the caller
// still receives a message and carries on with whatever the decode left in it; the hex is printed
// to show which input failed.
template <typename T>
T decoded(const std::string& hex) {
  T message;
  EXPECT_TRUE(decodeInto(message, bytesFromHex(hex))) << hex;
  return message;
}

// The bytes 10 07 are a tag for field 2 (0x10 = 2 << 3, varint) with value 7. Number 2 is reserved
// in this message, so the decoder has no field to put it in and retains the bytes, and they then
// count as content.
TEST(MessageEquality, RetainedBytesTakePart) {
  const auto plain = decoded<KVLHello>("08 04");
  const auto withUnknown = decoded<KVLHello>("08 04 10 07");
  const auto otherUnknown = decoded<KVLHello>("08 04 10 08");
  EXPECT_FALSE(messagesEqual(plain, withUnknown));
  EXPECT_FALSE(messagesEqual(withUnknown, otherUnknown));
  // Here the unknown field arrives before the known one. Equality must still hold, because
  // retained bytes are kept apart from the typed fields and their position relative to those
  // fields carries no meaning.
  EXPECT_TRUE(messagesEqual(withUnknown, decoded<KVLHello>("10 07 08 04")));
  EXPECT_EQ(messageHash(withUnknown), messageHash(decoded<KVLHello>("10 07 08 04")));

  // Retained bytes of a payload count for the envelope as well.
  EXPECT_FALSE(messagesEqual(decoded<KVLEnvelope>("0A 02 08 04"), decoded<KVLEnvelope>("0A 04 08 04 10 07")));
}

// Negative zero has its sign bit set, so proto3 writes it, while positive zero is the default and
// is left out. The two therefore encode differently yet must be equal, which means neither
// equality nor the hash can be built on the encoded bytes.
TEST(MessageEquality, FloatsCompareAsNumbers) {
  KVLMouseMove negativeZero, positiveZero;
  negativeZero.set_x(-0.0f);
  positiveZero.set_x(0.0f);
  EXPECT_NE(encodeMessage(negativeZero), encodeMessage(positiveZero));
  EXPECT_TRUE(messagesEqual(negativeZero, positiveZero));
  EXPECT_TRUE(messagesEqual(negativeZero, KVLMouseMove()));
  // Equal messages must hash alike, so the hash has to treat both zeros as one value.
  EXPECT_EQ(messageHash(negativeZero), messageHash(positiveZero));

  // NaN is unequal to itself, and the rule holds even when both arguments are the same object. A
  // shortcut that returns true for identical addresses would break this check.
  KVLMouseMove nan;
  nan.set_y(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(messagesEqual(nan, nan));

  KVLEnvelope nanInEnvelope;
  *nanInEnvelope.mutable_mouse_move() = nan;
  // The number rule reaches into nested payloads, so an envelope holding a NaN is not equal to
  // itself either.
  EXPECT_FALSE(messagesEqual(nanInEnvelope, nanInEnvelope));
}

// The away field tracks presence, so unset and explicitly false are two distinct values although
// the getter returns false for both.
TEST(MessageEquality, AwayComparesByPresence) {
  KVLScreenShield absent, presentFalse, presentTrue;
  presentFalse.set_away(false);
  presentTrue.set_away(true);
  EXPECT_FALSE(messagesEqual(absent, presentFalse));
  EXPECT_FALSE(messagesEqual(presentFalse, presentTrue));
  // Unequal messages may share a hash in general; this asks for more, namely that presence itself
  // feeds the hash and not just the value.
  EXPECT_NE(messageHash(absent), messageHash(presentFalse));
  KVLScreenShield alsoFalse;
  alsoFalse.set_away(false);
  EXPECT_TRUE(messagesEqual(presentFalse, alsoFalse));
}

// Calling a mutable accessor selects the case even if no field of the payload is set. An envelope
// with an empty hello is thus different from one with no case, and two empty payloads differ when
// their cases do.
TEST(MessageEquality, EnvelopesCompareByCaseThenPayload) {
  KVLEnvelope none, ping, pong, refresh, rtcStop, emptyHello;
  ping.mutable_ping();
  pong.mutable_pong();
  refresh.mutable_refresh();
  rtcStop.mutable_rtc_stop();
  emptyHello.mutable_hello();
  EXPECT_TRUE(messagesEqual(none, KVLEnvelope()));
  EXPECT_FALSE(messagesEqual(none, emptyHello));
  EXPECT_FALSE(messagesEqual(ping, pong));
  EXPECT_FALSE(messagesEqual(refresh, rtcStop));
  EXPECT_NE(messageHash(ping), messageHash(pong));

  // With the case equal, the payload decides: versions 4 and 4 match, 4 and 5 do not.
  KVLEnvelope hello4a, hello4b, hello5;
  hello4a.mutable_hello()->set_version(4);
  hello4b.mutable_hello()->set_version(4);
  hello5.mutable_hello()->set_version(5);
  EXPECT_TRUE(messagesEqual(hello4a, hello4b));
  EXPECT_EQ(messageHash(hello4a), messageHash(hello4b));
  EXPECT_FALSE(messagesEqual(hello4a, hello5));
}

// Both messages hold the same value in the same field number and so encode to the same bytes. Only
// the message type tells them apart, so the comparison has to look at the type before the fields.
TEST(MessageEquality, DifferentTypesWithTheSameContentDiffer) {
  KVLPing ping;
  KVLPong pong;
  ping.set_client_time_ns(1);
  pong.set_client_time_ns(1);
  EXPECT_FALSE(messagesEqual(ping, pong));
}

// Repeated elements are compared position by position, so a, b differs from b, a.
TEST(MessageEquality, RepeatedFieldsCompareInOrder) {
  KVLKeyMap ab, ba, a;
  ab.add_keys()->set_normal("a");
  ab.add_keys()->set_normal("b");
  ba.add_keys()->set_normal("b");
  ba.add_keys()->set_normal("a");
  a.add_keys()->set_normal("a");
  EXPECT_FALSE(messagesEqual(ab, ba));
  // The shorter list is a prefix of the longer one, which fails unless the element counts are
  // compared too.
  EXPECT_FALSE(messagesEqual(ab, a));
  KVLKeyMap abAgain = ab;
  EXPECT_TRUE(messagesEqual(ab, abAgain));
  EXPECT_EQ(messageHash(ab), messageHash(abAgain));

  KVLHelloAck addresses;
  addresses.add_addresses("10.0.0.1");
  KVLHelloAck other;
  other.add_addresses("10.0.0.2");
  EXPECT_FALSE(messagesEqual(addresses, other));
}

// The copy is changed through its nested list element, the deepest level here, to show that
// copying duplicates submessages and does not share them.
TEST(MessageEquality, CopiesShareNothing) {
  KVLEnvelope original;
  original.mutable_key_map()->add_keys()->set_normal("a");
  KVLEnvelope copy = original;
  copy.mutable_key_map()->mutable_keys(0)->set_normal("b");
  EXPECT_EQ(original.key_map().keys(0).normal(), "a");
  EXPECT_FALSE(messagesEqual(original, copy));
}

// An unordered set needs the hash and the equality to agree. The second insert of the same value
// must land in the same bucket and be recognised as a duplicate, which leaves two entries from
// three inserts.
TEST(MessageHashing, WorksAsAnUnorderedKey) {
  std::unordered_set<KVLDisplayInfo, MessageHash, MessageEqual> seen;
  KVLDisplayInfo a, b;
  a.set_uuid("virtual");
  b.set_uuid("virtual-mirror");
  seen.insert(a);
  seen.insert(b);
  seen.insert(a);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(UnknownFieldBytes, ReadAndWrite) {
  // Known and unknown fields are interleaved: 10 07 is field 2, 08 04 is the version, and A2 06 01
  // 7A is field 100 with one byte of data. The version is taken out and the other two stay joined
  // in arrival order.
  auto hello = decoded<KVLHello>("10 07 08 04 A2 06 01 7A");
  EXPECT_EQ(hexFromBytes(unknownFieldBytes(hello)), "10 07 A2 06 01 7A");

  // Setting replaces the earlier retained bytes and does not append to them. On encoding they
  // follow the known fields, so 40 01 comes after 08 04.
  ASSERT_TRUE(setUnknownFieldBytes(hello, bytesFromHex("40 01")));
  EXPECT_EQ(hexFromBytes(encodeMessage(hello)), "08 04 40 01");

  // Malformed bytes are refused and change nothing.
  EXPECT_FALSE(setUnknownFieldBytes(hello, bytesFromHex("0A 05 08")));
  // The refused input announces five bytes of data but supplies one. The earlier 40 01 must
  // survive, so the new bytes have to be checked before the old ones are dropped.
  EXPECT_EQ(hexFromBytes(unknownFieldBytes(hello)), "40 01");

  ASSERT_TRUE(setUnknownFieldBytes(hello, ""));
  EXPECT_EQ(hexFromBytes(encodeMessage(hello)), "08 04");
  // Once the retained bytes are gone, the message equals one that never had any.
  EXPECT_TRUE(messagesEqual(hello, decoded<KVLHello>("08 04")));
}

// The length 04 puts 08 04 10 07 inside the hello, so field 2 is unknown there. The trailing 40 01
// lies outside it as field 8, a number the envelope has no case for, and each level reports only
// its own bytes.
TEST(UnknownFieldBytes, EnvelopeAndPayloadKeepTheirOwn) {
  const auto envelope = decoded<KVLEnvelope>("0A 04 08 04 10 07 40 01");
  EXPECT_EQ(hexFromBytes(unknownFieldBytes(envelope)), "40 01");
  EXPECT_EQ(hexFromBytes(unknownFieldBytes(envelope.hello())), "10 07");
}

TEST(FullNames, LookupGivesDefaultsOfTheNamedType) {
  EXPECT_EQ(fullName(KVLEnvelope()), "korvel.Envelope");
  EXPECT_EQ(fullName(KVLKeyLabel()), "korvel.KeyLabel");

  const auto* prototype = defaultInstance("korvel.Hello");
  ASSERT_NE(prototype, nullptr);
  // The addresses are compared, not the contents: the lookup returns the shared default instance
  // of the generated class, not a copy of it.
  EXPECT_EQ(prototype, &KVLHello::default_instance());

  auto message = newMessage("korvel.ScreenShield");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(messagesEqual(*message, KVLScreenShield()));

  // Lookup needs the exact name with its package prefix. An unknown name and a bare type name both
  // give null, so callers must test the result before using it.
  EXPECT_EQ(defaultInstance("korvel.Nothing"), nullptr);
  EXPECT_EQ(newMessage("Hello"), nullptr);
  EXPECT_EQ(findMessageType("korvel.Posture"), nullptr);  // an enumeration, not a message
}

// The envelope's cases: number, field name and payload type, in number order.
TEST(Schema, EnvelopeCaseTable) {
  const std::vector<std::tuple<int, std::string, std::string>> kCases = {
      {1, "hello", "Hello"},
      {2, "hello_ack", "HelloAck"},
      {3, "notice", "Notice"},
      {4, "auth_challenge", "AuthChallenge"},
      {5, "auth_response", "AuthResponse"},
      {6, "pair_request", "PairRequest"},
      {7, "pair_ack", "PairAck"},
      {10, "viewport", "Viewport"},
      {11, "rtc_start", "RtcStart"},
      {12, "sdp", "Sdp"},
      {13, "ice", "IceCandidate"},
      {20, "mouse_move", "MouseMove"},
      {21, "mouse_button", "MouseButton"},
      {22, "scroll", "Scroll"},
      {23, "key", "Key"},
      {24, "text", "Text"},
      {25, "key_map", "KeyMap"},
      {30, "ping", "Ping"},
      {31, "pong", "Pong"},
      {32, "stats", "Stats"},
      {33, "probe", "Probe"},
      {34, "patch_pos", "PatchPos"},
      {35, "bye", "Bye"},
      {36, "pointer_pos", "PointerPos"},
      {37, "refresh", "RefreshRequest"},
      {38, "display_list", "DisplayList"},
      {39, "rtc_stop", "RtcStop"},
      {40, "cursor_image", "CursorImage"},
      {41, "clipboard", "Clipboard"},
      {42, "clipboard_settings", "ClipboardSettings"},
      {43, "zoom_request", "ZoomRequest"},
      {44, "capture_region", "CaptureRegion"},
      {45, "screen_shield", "ScreenShield"},
      {46, "screen_shield_state", "ScreenShieldState"},
      {50, "file_offer", "FileOffer"},
      {51, "file_accept", "FileAccept"},
      {52, "file_chunk", "FileChunk"},
      {53, "file_end", "FileEnd"},
      {54, "file_result", "FileResult"},
      {55, "file_cancel", "FileCancel"},
      {60, "voice_ptt", "VoicePtt"},
      {61, "voice_chunk", "VoiceChunk"},
      {62, "voice_state", "VoiceState"},
      {63, "screen_lock_state", "ScreenLockState"},
      {64, "screen_unlock", "ScreenUnlock"},
  };
  const auto* envelope = KVLEnvelope::descriptor();
  // The table's numbers are distinct, so an equal count plus a successful lookup of each row makes
  // the match exact. A case added to the schema without a row here fails on the count.
  ASSERT_EQ(envelope->field_count(), static_cast<int>(kCases.size()));
  ASSERT_EQ(envelope->oneof_decl_count(), 1);
  EXPECT_EQ(envelope->oneof_decl(0)->name(), "msg");
  for (const auto& [number, name, payload] : kCases) {
    const auto* field = envelope->FindFieldByNumber(number);
    ASSERT_NE(field, nullptr) << number;
    EXPECT_EQ(field->name(), name);
    // Descriptors are unique within their pool, so comparing pointers is enough to prove that the
    // field belongs to the msg oneof.
    EXPECT_EQ(field->containing_oneof(), envelope->oneof_decl(0)) << name;
    ASSERT_NE(field->message_type(), nullptr) << name;
    EXPECT_EQ(field->message_type()->full_name(), "korvel." + payload);
    EXPECT_NE(defaultInstance("korvel." + payload), nullptr);
  }
}

TEST(Schema, EnumerationNumbers) {
  // A name's position in its list is its expected number, so for example PAIRING_INVALID must be 6
  // and NO_SESSION 8. Inserting a name in the middle of a list would shift the numbers expected
  // after it.
  const std::vector<std::pair<const google::protobuf::EnumDescriptor*, std::vector<std::string>>> kEnums = {
      {korvel::Posture_descriptor(), {"POSTURE_UNKNOWN", "FLAT", "TABLETOP", "BOOK", "COVER"}},
      {KVLHello::Channel_descriptor(), {"CONTROL", "FILES"}},
      {KVLHello::DeviceKind_descriptor(), {"ANDROID", "IPAD", "ANDROID_PHONE", "MAC", "IPHONE"}},
      {KVLHelloAck::Status_descriptor(),
       {"OK", "BAD_TOKEN", "BAD_VERSION", "FORBIDDEN", "UNKNOWN_DEVICE", "AUTH_FAILED",
        "PAIRING_INVALID", "RATE_LIMITED", "NO_SESSION"}},
      {KVLNotice::Level_descriptor(), {"INFO", "WARN", "ERROR"}},
      {KVLSdp::Type_descriptor(), {"OFFER", "ANSWER"}},
      {KVLScreenShield::Mode_descriptor(), {"OFF", "ON", "AUTO"}},
      {KVLVoicePtt::Action_descriptor(), {"DOWN", "UP", "CANCEL"}},
  };
  for (const auto& [descriptor, names] : kEnums) {
    // This has to stop the test on a mismatch, because the loop below indexes names by the
    // descriptor's count.
    ASSERT_EQ(descriptor->value_count(), static_cast<int>(names.size())) << descriptor->full_name();
    for (int i = 0; i < descriptor->value_count(); ++i) {
      EXPECT_EQ(descriptor->value(i)->name(), names[i]);
      EXPECT_EQ(descriptor->value(i)->number(), i);
    }
  }
  // proto3: every enumeration is open.
  EXPECT_EQ(KVLEnvelope::descriptor()->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // PairAck uses HelloAck's status enumeration and has none of its own, so a change to those
  // values affects both messages.
  EXPECT_EQ(KVLPairAck::descriptor()->FindFieldByName("status")->enum_type(),
            KVLHelloAck::Status_descriptor());
}

TEST(Schema, HelloReservesNumberTwoAndAwayIsTheOnlyExplicitField) {
  // The reservation keeps number 2 from being given to a new field, and it is what lets the tests
  // above use 10 07 as an unknown field.
  EXPECT_TRUE(KVLHello::descriptor()->IsReservedNumber(2));
  EXPECT_EQ(KVLHello::descriptor()->FindFieldByNumber(2), nullptr);
  const auto* away = KVLScreenShield::descriptor()->FindFieldByName("away");
  ASSERT_NE(away, nullptr);
  EXPECT_TRUE(away->has_presence());
  // Presence alone would also be true of a submessage field; the keyword check shows that away has
  // it through an explicit optional.
  EXPECT_TRUE(away->has_optional_keyword());
}

}  // namespace
}  // namespace tavrin::protocol
