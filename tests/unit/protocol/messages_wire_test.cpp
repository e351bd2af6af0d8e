// Exact wire bytes of the control messages, both directions: building the message encodes to the
// bytes, and decoding the bytes gives an equal message that encodes back to the same bytes.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protocol/envelope_codec.h"
#include "protocol/messages.h"
#include "unit/protocol/wire_bytes.h"

namespace tavrin::protocol {
namespace {

using google::protobuf::Message;
using test::bytesFromHex;
using test::hexFromBytes;

// One row of the table. The builder returns a fresh message through the base class, so rows of
// different types share one array and each test run gets its own object. The name becomes part of
// the test name, so it must be unique and made of letters, digits or underscores.
struct WireExample {
  std::string name;
  std::function<std::unique_ptr<Message>()> build;
  std::string hex;
};

// Wraps a filling function into a builder for T. T has to be named at the call, since it can't be
// deduced from a lambda; naming it also fixes the type of the lambda's auto parameter. The
// function is captured by value because the builder outlives this call.
template <typename T>
std::function<std::unique_ptr<Message>()> make(std::function<void(T&)> fill) {
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
  };
}

// Gives the 32 bytes A0 to BF. They all have the high bit set, so the example also shows that a
// bytes field accepts data that is not text.
std::string nonce32() {
  std::string nonce;
  for (int i = 0; i < 32; ++i) nonce.push_back(static_cast<char>(0xA0 + i));
  return nonce;
}

// Each tag is the field number times 8 plus the wire type, itself a varint: ping is case 30, so 30
// * 8 + 2 = 242, written F2 01. Plain proto3 fields at their default take no bytes, but a chosen
// envelope case is written even if its payload is empty, with length 00.
const WireExample kExamples[] = {
    // Envelope.
    {"EmptyEnvelope", make<KVLEnvelope>([](auto&) {}), ""},
    {"EnvelopeDefaultPing", make<KVLEnvelope>([](auto& e) { e.mutable_ping(); }), "F2 01 00"},
    {"EnvelopeRefresh", make<KVLEnvelope>([](auto& e) { e.mutable_refresh(); }), "AA 02 00"},
    {"EnvelopeRtcStop", make<KVLEnvelope>([](auto& e) { e.mutable_rtc_stop(); }), "BA 02 00"},
    {"EnvelopeHelloVersion4", make<KVLEnvelope>([](auto& e) { e.mutable_hello()->set_version(4); }),
     "0A 02 08 04"},
    {"EnvelopeShieldAwayFalse",
     make<KVLEnvelope>([](auto& e) { e.mutable_screen_shield()->set_away(false); }), "EA 02 02 10 00"},
    {"EnvelopeShieldDefault", make<KVLEnvelope>([](auto& e) { e.mutable_screen_shield(); }),
     "EA 02 00"},
    {"EnvelopeMouseMoveNegativeZero",
     make<KVLEnvelope>([](auto& e) { e.mutable_mouse_move()->set_x(-0.0f); }),
     "A2 01 05 15 00 00 00 80"},
    {"EnvelopeMouseMovePositiveZero",
     make<KVLEnvelope>([](auto& e) { e.mutable_mouse_move()->set_x(0.0f); }), "A2 01 00"},

    // Session set-up.
    {"HelloFilesIphone",
     make<KVLHello>([](auto& m) {
       // Channel is field 5 (tag 28) with FILES = 1, and device kind is field 6 (tag 30) with
       // IPHONE = 4.
       m.set_version(4);
       m.set_channel(KVLHello::FILES);
       m.set_device_kind(KVLHello::IPHONE);
     }),
     "08 04 28 01 30 04"},
    {"HelloAckNoSession", make<KVLHelloAck>([](auto& m) { m.set_status(KVLHelloAck::NO_SESSION); }),
     "08 08"},
    {"HelloAckOk", make<KVLHelloAck>([](auto& m) { m.set_status(KVLHelloAck::OK); }), ""},
    {"HelloAckUnnamedStatus12",
     make<KVLHelloAck>([](auto& m) { m.set_status(static_cast<KVLHelloAckStatus>(12)); }), "08 0C"},
    {"HelloAckOkOnFileChannel",
     make<KVLHelloAck>([](auto& m) {
       // The status is left at OK, which is 0, so the bytes begin with field 2. An ack without a
       // status on the wire therefore means success.
       m.set_host_name("Mac");
       m.set_host_id("h");
     }),
     "12 03 4D 61 63 1A 01 68"},
    {"HelloAckAddresses",
     make<KVLHelloAck>([](auto& m) {
       // Elements of a repeated field are written even when empty, as 22 00. Leaving the empty one
       // out, as happens for a single string field, would change the number of addresses on the
       // other side.
       m.add_addresses("1.2");
       m.add_addresses("");
     }),
     "22 03 31 2E 32 22 00"},
    {"PairAckPairingInvalid",
     make<KVLPairAck>([](auto& m) { m.set_status(KVLHelloAck::PAIRING_INVALID); }), "08 06"},
    {"AuthChallengeNonce", make<KVLAuthChallenge>([](auto& m) { m.set_nonce(nonce32()); }),
     "0A 20 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB BC BD "
     "BE BF"},
    {"NoticeError",
     make<KVLNotice>([](auto& m) {
       m.set_level(KVLNotice::ERROR);
       m.set_text("x");
     }),
     "08 02 12 01 78"},

    // Stream set-up and signalling.
    {"Viewport1920x1080",
     make<KVLViewport>([](auto& m) {
       // Varints carry seven bits per byte, lowest first. 1920 = 15 * 128 + 0 gives 80 0F, and
       // 1080 = 8 * 128 + 56 gives B8 08.
       m.set_width(1920);
       m.set_height(1080);
     }),
     "08 80 0F 10 B8 08"},
    {"ViewportScreenWidthNegativeZero",
     make<KVLViewport>([](auto& m) { m.set_screen_w_mm(-0.0f); }), "35 00 00 00 80"},
    {"ViewportScreenWidthPositiveZero", make<KVLViewport>([](auto& m) { m.set_screen_w_mm(0.0f); }),
     ""},
    {"ViewportUnnamedPosture9",
     make<KVLViewport>([](auto& m) { m.set_posture(static_cast<KVLPosture>(9)); }), "18 09"},
    {"RtcStartDefault", make<KVLRtcStart>([](auto&) {}), ""},
    {"SdpOfferWritesOnlyText",
     make<KVLSdp>([](auto& m) {
       // OFFER is 0, so setting it adds nothing and the bytes hold just the text in field 2. The
       // receiver gets OFFER back as the default.
       m.set_type(KVLSdp::OFFER);
       m.set_sdp("v=0");
     }),
     "12 03 76 3D 30"},
    {"IceCandidateIndexZero",
     make<KVLIceCandidate>([](auto& m) {
       // Index 0 is the default and disappears, leaving fields 1 and 3. A receiver can't tell it
       // from an index that was never set.
       m.set_mid("0");
       m.set_mline_index(0);
       m.set_candidate("c");
     }),
     "0A 01 30 1A 01 63"},

    // Input.
    {"EnvelopeMouseMoveDefault", make<KVLEnvelope>([](auto& e) { e.mutable_mouse_move(); }),
     "A2 01 00"},
    {"MouseMoveRelative",
     make<KVLMouseMove>([](auto& m) {
       // Floats take four bytes, lowest first, after a tag with wire type 5. 1.5 is 3FC00000 and
       // becomes 00 00 C0 3F; -2.0 is C0000000.
       m.set_relative(true);
       m.set_x(1.5f);
       m.set_y(-2.0f);
     }),
     "08 01 15 00 00 C0 3F 1D 00 00 00 C0"},
    {"EnvelopeMouseMoveRelative",
     make<KVLEnvelope>([](auto& e) {
       // Repeated calls to the mutable accessor return the same payload, so the three values
       // gather in one message. Its length is 2 + 5 + 5 = 12, written 0C.
       e.mutable_mouse_move()->set_relative(true);
       e.mutable_mouse_move()->set_x(1.5f);
       e.mutable_mouse_move()->set_y(-2.0f);
     }),
     "A2 01 0C 08 01 15 00 00 C0 3F 1D 00 00 00 C0"},
    {"MouseButtonDoubleClick",
     make<KVLMouseButton>([](auto& m) {
       // The flag value 0x100000 is bit 20. The first two varint bytes cover bits 0 to 13 and are
       // empty apart from their continuation bits, and bit 20 is bit 6 of the third byte, hence 80
       // 80 40.
       m.set_button(1);
       m.set_down(true);
       m.set_click_count(2);
       m.set_flags(0x100000);
     }),
     "08 01 10 01 18 02 20 80 80 40"},
    {"TextPaste",
     make<KVLText>([](auto& m) {
       m.set_text("abc");
       m.set_paste(true);
     }),
     "0A 03 61 62 63 10 01"},
    {"TextTyped", make<KVLText>([](auto& m) { m.set_text("abc"); }), "0A 03 61 62 63"},
    {"KeyMapWithoutLabels",
     make<KVLKeyMap>([](auto& m) {
       // With no labels added, field 4 is absent altogether; an empty list leaves no trace on the
       // wire.
       m.set_source_id("x");
       m.set_jis(true);
     }),
     "0A 01 78 18 01"},
    {"KeyMapLabelsInOrderDefaultElementEmpty",
     make<KVLKeyMap>([](auto& m) {
       // The first element stays entirely default but is still written as 22 00, so the label
       // after it keeps its position as the second.
       m.add_keys();
       m.add_keys()->set_normal("a");
     }),
     "22 00 22 03 12 01 61"},
    {"KeyLabelCodeZero",
     make<KVLKeyLabel>([](auto& m) {
       // Key code 0 is the default and takes no bytes, so a label without a code on the wire has
       // to be read as code 0 and not as missing data.
       m.set_key_code(0);
       m.set_normal("a");
     }),
     "12 01 61"},
    {"KeyWithFlags",
     make<KVLKey>([](auto& m) {
       m.set_key_code(36);
       m.set_down(true);
       m.set_flags(0x100000);
     }),
     "08 24 10 01 18 80 80 40"},

    // Liveness, measurement and stream control.
    {"PingOneSecond", make<KVLPing>([](auto& m) { m.set_client_time_ns(1000000000); }),
     "08 80 94 EB DC 03"},
    {"EnvelopePongOneSecond",
     make<KVLEnvelope>([](auto& e) { e.mutable_pong()->set_client_time_ns(1000000000); }),
     "FA 01 06 08 80 94 EB DC 03"},
    {"EnvelopePongZero", make<KVLEnvelope>([](auto& e) { e.mutable_pong(); }), "FA 01 00"},
    {"PatchPos",
     make<KVLPatchPos>([](auto& m) {
       // 0.5 is 3F000000 and 0.25 is 3E800000, both exact in binary, so the expected bytes involve
       // no rounding.
       m.set_x(0.5f);
       m.set_y(0.25f);
     }),
     "0D 00 00 00 3F 15 00 00 80 3E"},
    {"StatsZeroBitrateLeftOut",
     make<KVLStats>([](auto& m) {
       // Setting a plain field to zero is the same as not setting it: just the codec in field 5 is
       // written.
       m.set_bitrate_kbps(0);
       m.set_codec("?");
     }),
     "2A 01 3F"},
    {"ByeNoReconnect",
     make<KVLBye>([](auto& m) {
       m.set_reason("r");
       m.set_no_reconnect(true);
     }),
     "0A 01 72 10 01"},

    // Displays, pointer and cursor.
    {"PointerPosAtTopLeft",
     make<KVLPointerPos>([](auto& m) {
       // The sizes here are floats, unlike the varint sizes of the viewport: 1920 is 44F00000 and
       // 1080 is 44870000. No field below number 3 is set, so the bytes start at tag 18.
       m.set_visible(true);
       m.set_display_w_pt(1920);
       m.set_display_h_pt(1080);
     }),
     "18 01 25 00 00 F0 44 2D 00 00 87 44"},
    {"DisplayListVirtualEntry",
     make<KVLDisplayList>([](auto& m) {
       // The entry belongs to the list and is filled in place through the returned pointer. Its
       // length 0F is 9 bytes for the uuid plus 3 each for width and height: 1092 gives C4 08 and
       // 984 gives D8 07.
       auto* info = m.add_displays();
       info->set_uuid("virtual");
       info->set_width_pt(1092);
       info->set_height_pt(984);
     }),
     "0A 0F 0A 07 76 69 72 74 75 61 6C 18 C4 08 20 D8 07"},

    // Clipboard and capture region.
    {"ClipboardAbc", make<KVLClipboard>([](auto& m) { m.set_text("abc"); }), "0A 03 61 62 63"},
    {"EnvelopeClipboardAbc", make<KVLEnvelope>([](auto& e) { e.mutable_clipboard()->set_text("abc"); }),
     "CA 02 05 0A 03 61 62 63"},
    {"EnvelopeClipboardEmpty", make<KVLEnvelope>([](auto& e) { e.mutable_clipboard(); }), "CA 02 00"},
    {"ClipboardSettingsOn", make<KVLClipboardSettings>([](auto& m) { m.set_enabled(true); }), "08 01"},
    {"EnvelopeClipboardSettingsOn",
     make<KVLEnvelope>([](auto& e) { e.mutable_clipboard_settings()->set_enabled(true); }),
     "D2 02 02 08 01"},
    {"EnvelopeClipboardSettingsOff",
     make<KVLEnvelope>([](auto& e) { e.mutable_clipboard_settings()->set_enabled(false); }),
     "D2 02 00"},
    {"ZoomRequestQuarter",
     make<KVLZoomRequest>([](auto& m) {
       m.set_x(0.25f);
       m.set_y(0.25f);
       m.set_w(0.5f);
       m.set_h(0.5f);
     }),
     "0D 00 00 80 3E 15 00 00 80 3E 1D 00 00 00 3F 25 00 00 00 3F"},
    {"EnvelopeZoomRequestQuarter",
     make<KVLEnvelope>([](auto& e) {
       // Four floats of one tag byte and four value bytes each make the payload length 20, written
       // 14.
       auto* zoom = e.mutable_zoom_request();
       zoom->set_x(0.25f);
       zoom->set_y(0.25f);
       zoom->set_w(0.5f);
       zoom->set_h(0.5f);
     }),
     "DA 02 14 0D 00 00 80 3E 15 00 00 80 3E 1D 00 00 00 3F 25 00 00 00 3F"},
    {"ZoomRequestWhole",
     make<KVLZoomRequest>([](auto& m) {
       // A region that starts at the origin has x and y at zero, so the bytes begin with the width
       // in field 3.
       m.set_w(1.0f);
       m.set_h(1.0f);
     }),
     "1D 00 00 80 3F 25 00 00 80 3F"},
    {"CaptureRegionWhole",
     make<KVLCaptureRegion>([](auto& m) {
       m.set_w(1.0f);
       m.set_h(1.0f);
       m.set_width(1920);
       m.set_height(1080);
     }),
     "1D 00 00 80 3F 25 00 00 80 3F 28 80 0F 30 B8 08"},
    {"EnvelopeCaptureRegionWhole",
     make<KVLEnvelope>([](auto& e) {
       // The length is 5 + 5 for the two floats and 3 + 3 for the two varints, which makes 16,
       // written 10.
       auto* region = e.mutable_capture_region();
       region->set_w(1.0f);
       region->set_h(1.0f);
       region->set_width(1920);
       region->set_height(1080);
     }),
     "E2 02 10 1D 00 00 80 3F 25 00 00 80 3F 28 80 0F 30 B8 08"},

    // File transfer.
    {"FileAcceptFromStart", make<KVLFileAccept>([](auto& m) { m.set_id("a"); }), "0A 01 61"},
    {"EnvelopeFileAcceptFromStart",
     make<KVLEnvelope>([](auto& e) { e.mutable_file_accept()->set_id("a"); }), "9A 03 03 0A 01 61"},
    {"FileAcceptResume",
     make<KVLFileAccept>([](auto& m) {
       // 65536 is bit 16, which falls in the third varint byte as 04. An offset of zero would be
       // left out, as in the accept from the start above.
       m.set_id("a");
       m.set_offset(65536);
     }),
     "0A 01 61 10 80 80 04"},
    {"EnvelopeFileEnd", make<KVLEnvelope>([](auto& e) { e.mutable_file_end()->set_id("a"); }),
     "AA 03 03 0A 01 61"},
    {"EnvelopeFileCancel", make<KVLEnvelope>([](auto& e) { e.mutable_file_cancel()->set_id("a"); }),
     "BA 03 03 0A 01 61"},
    {"FileChunk",
     make<KVLFileChunk>([](auto& m) {
       m.set_id("a");
       m.set_data(std::string("\x01\x02\x03", 3));
     }),
     "0A 01 61 1A 03 01 02 03"},
    {"EnvelopeFileChunk",
     make<KVLEnvelope>([](auto& e) {
       e.mutable_file_chunk()->set_id("a");
       e.mutable_file_chunk()->set_data(std::string("\x01\x02\x03", 3));
     }),
     "A2 03 08 0A 01 61 1A 03 01 02 03"},
    {"FileResultSaved",
     make<KVLFileResult>([](auto& m) {
       // Field 3 stays unset, so the bytes go straight from ok in field 2 to the saved name in
       // field 4.
       m.set_id("a");
       m.set_ok(true);
       m.set_saved_name("a.txt");
     }),
     "0A 01 61 10 01 22 05 61 2E 74 78 74"},
    {"EnvelopeFileResultSaved",
     make<KVLEnvelope>([](auto& e) {
       e.mutable_file_result()->set_id("a");
       e.mutable_file_result()->set_ok(true);
       e.mutable_file_result()->set_saved_name("a.txt");
     }),
     "B2 03 0C 0A 01 61 10 01 22 05 61 2E 74 78 74"},
    {"FileOfferClipboardImage",
     make<KVLFileOffer>([](auto& m) {
       // 300 = 2 * 128 + 44 is written AC 02.
       m.set_id("i");
       m.set_size(300);
       // A single zero byte is not the default of a bytes field, which is empty, so it is written
       // as 22 01 00. The count constructor is used because a string built from a plain literal
       // would end at the zero.
       m.set_sha256(std::string(1, '\x00'));
       m.set_clipboard(true);
     }),
     "0A 01 69 18 AC 02 22 01 00 30 01"},

    // Screen shield, voice and screen lock.
    {"ShieldAutoAwayFalse",
     make<KVLScreenShield>([](auto& m) {
       // Away is written as 10 00 even though it is false, because it tracks presence. Compare the
       // row for AUTO with away absent, which ends after 08 02.
       m.set_mode(KVLScreenShield::AUTO);
       m.set_away(false);
     }),
     "08 02 10 00"},
    {"EnvelopeShieldAutoAwayFalse",
     make<KVLEnvelope>([](auto& e) {
       e.mutable_screen_shield()->set_mode(KVLScreenShield::AUTO);
       e.mutable_screen_shield()->set_away(false);
     }),
     "EA 02 04 08 02 10 00"},
    {"ShieldAutoAwayAbsent", make<KVLScreenShield>([](auto& m) { m.set_mode(KVLScreenShield::AUTO); }),
     "08 02"},
    {"ShieldOffAwayTrue", make<KVLScreenShield>([](auto& m) { m.set_away(true); }), "10 01"},
    {"ShieldAwayFalseOnly", make<KVLScreenShield>([](auto& m) { m.set_away(false); }), "10 00"},
    {"ShieldUnnamedMode7",
     make<KVLScreenShield>([](auto& m) { m.set_mode(static_cast<KVLScreenShieldMode>(7)); }), "08 07"},
    {"ShieldStateOn", make<KVLScreenShieldState>([](auto& m) { m.set_on(true); }), "08 01"},
    {"EnvelopeShieldStateOn",
     make<KVLEnvelope>([](auto& e) { e.mutable_screen_shield_state()->set_on(true); }),
     "F2 02 02 08 01"},
    {"EnvelopeShieldStateOff", make<KVLEnvelope>([](auto& e) { e.mutable_screen_shield_state(); }),
     "F2 02 00"},
    {"VoicePttDown",
     make<KVLVoicePtt>([](auto& m) {
       // DOWN is 0 and takes no bytes, so the message starts with the sequence number. 16000 = 125
       // * 128 is written 80 7D.
       m.set_action(KVLVoicePtt::DOWN);
       m.set_seq(7);
       m.set_sample_rate(16000);
     }),
     "10 07 18 80 7D"},
    {"EnvelopeVoicePttDown",
     make<KVLEnvelope>([](auto& e) {
       // The action is not set here, yet the payload bytes match those of the row above, since
       // DOWN and unset look the same on the wire.
       e.mutable_voice_ptt()->set_seq(7);
       e.mutable_voice_ptt()->set_sample_rate(16000);
     }),
     "E2 03 05 10 07 18 80 7D"},
    {"VoicePttUpLastIndexZero",
     make<KVLVoicePtt>([](auto& m) {
       // UP is 1 and is written, but a last index of 0 is not, so the receiver sees the same bytes
       // whether it was set to 0 or never set.
       m.set_action(KVLVoicePtt::UP);
       m.set_seq(7);
       m.set_last_index(0);
     }),
     "08 01 10 07"},
    {"VoicePttCancel",
     make<KVLVoicePtt>([](auto& m) {
       m.set_action(KVLVoicePtt::CANCEL);
       m.set_seq(7);
     }),
     "08 02 10 07"},
    {"VoiceChunkTwoSamples",
     make<KVLVoiceChunk>([](auto& m) {
       m.set_seq(7);
       m.set_index(0);
       // The explicit length is needed: the data has a zero as its second byte, and without the
       // count the string would be cut to one byte.
       m.set_pcm(std::string("\x01\x00\xFF\xFF", 4));
     }),
     "08 07 1A 04 01 00 FF FF"},
    {"EnvelopeVoiceChunkTwoSamples",
     make<KVLEnvelope>([](auto& e) {
       // The length 8 is two bytes for the sequence number plus six for the data with its tag and
       // length. The index, left unset here, gives the same bytes as the explicit 0 above.
       e.mutable_voice_chunk()->set_seq(7);
       e.mutable_voice_chunk()->set_pcm(std::string("\x01\x00\xFF\xFF", 4));
     }),
     "EA 03 08 08 07 1A 04 01 00 FF FF"},
    {"VoiceStateActive",
     make<KVLVoiceState>([](auto& m) {
       m.set_active(true);
       m.set_seq(7);
     }),
     "08 01 10 07"},
    {"EnvelopeVoiceStateActive",
     make<KVLEnvelope>([](auto& e) {
       e.mutable_voice_state()->set_active(true);
       e.mutable_voice_state()->set_seq(7);
     }),
     "F2 03 04 08 01 10 07"},
    {"ScreenLockStateLocked", make<KVLScreenLockState>([](auto& m) { m.set_locked(true); }), "08 01"},
    {"EnvelopeScreenLockStateLocked",
     make<KVLEnvelope>([](auto& e) { e.mutable_screen_lock_state()->set_locked(true); }),
     "FA 03 02 08 01"},
    {"EnvelopeScreenLockStateUnlocked",
     make<KVLEnvelope>([](auto& e) { e.mutable_screen_lock_state()->set_locked(false); }),
     "FA 03 00"},
    {"EnvelopeScreenUnlockEmpty", make<KVLEnvelope>([](auto& e) { e.mutable_screen_unlock(); }),
     "82 04 00"},
};

// The fixture holds no state; it ties the two parameterised tests below to the rows of the table.
class MessageWire : public ::testing::TestWithParam<WireExample> {};

TEST_P(MessageWire, EncodesToExactBytes) {
  const auto message = GetParam().build();
  // Both sides go through the same formatter, so spacing or letter case in the table can't cause a
  // mismatch, and a failure prints readable hex.
  EXPECT_EQ(hexFromBytes(encodeMessage(*message)), hexFromBytes(bytesFromHex(GetParam().hex)));
}

TEST_P(MessageWire, DecodesToEqualMessageAndEncodesBack) {
  const auto expected = GetParam().build();
  const std::string bytes = bytesFromHex(GetParam().hex);
  // New gives an empty message of the same concrete type as the expected one, which lets one test
  // body serve all the types. The caller owns it, hence the unique_ptr.
  std::unique_ptr<Message> decoded(expected->New());
  ASSERT_TRUE(decodeInto(*decoded, bytes));
  EXPECT_TRUE(messagesEqual(*decoded, *expected)) << decoded->ShortDebugString();
  EXPECT_EQ(messageHash(*decoded), messageHash(*expected));
  // Equality alone is too lenient here, since it treats -0.0 and 0.0 as the same. Encoding again
  // and comparing bytes shows that the sign survived decoding.
  EXPECT_EQ(hexFromBytes(encodeMessage(*decoded)), hexFromBytes(bytes));
}

// The suffix of each test is the row's name instead of an index, so a failure names its example.
INSTANTIATE_TEST_SUITE_P(Examples, MessageWire, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return info.param.name; });

// Readings the round trip alone does not show.

TEST(MessageWireReading, AbsentFieldsReadAsDefaults) {
  KVLHello hello;
  ASSERT_TRUE(decodeInto(hello, ""));
  EXPECT_EQ(hello.version(), 0u);  // the host refuses this with BAD_VERSION

  // OK is the zero value, so an ack with no bytes at all reads as success.
  KVLHelloAck ack;
  ASSERT_TRUE(decodeInto(ack, ""));
  EXPECT_EQ(ack.status(), KVLHelloAck::OK);

  KVLIceCandidate ice;
  // These bytes hold the mid alone, and the missing index reads as 0.
  ASSERT_TRUE(decodeInto(ice, bytesFromHex("0A 01 30")));
  EXPECT_EQ(ice.mline_index(), 0u);
}

// The enumerations are open: 12 lies beyond the highest named status, 8, yet decoding succeeds and
// the field keeps the number. Code that switches on such a field must handle values with no name.
TEST(MessageWireReading, UnnamedEnumValuesKeepTheirNumber) {
  KVLHelloAck ack;
  ASSERT_TRUE(decodeInto(ack, bytesFromHex("08 0C")));
  EXPECT_EQ(static_cast<int>(ack.status()), 12);
  EXPECT_FALSE(KVLHelloAck::Status_IsValid(ack.status()));

  KVLViewport viewport;
  ASSERT_TRUE(decodeInto(viewport, bytesFromHex("18 09")));
  EXPECT_EQ(static_cast<int>(viewport.posture()), 9);

  KVLScreenShield shield;
  ASSERT_TRUE(decodeInto(shield, bytesFromHex("08 07")));
  EXPECT_EQ(static_cast<int>(shield.mode()), 7);
}

// The getter returns false both when away is absent and when it is present and false, so has_away
// must be asked first wherever the difference matters.
TEST(MessageWireReading, AwayHasThreeStates) {
  KVLScreenShield absent;
  ASSERT_TRUE(decodeInto(absent, ""));
  EXPECT_FALSE(absent.has_away());
  EXPECT_FALSE(absent.away());

  KVLScreenShield presentFalse;
  ASSERT_TRUE(decodeInto(presentFalse, bytesFromHex("10 00")));
  EXPECT_TRUE(presentFalse.has_away());
  EXPECT_FALSE(presentFalse.away());
  EXPECT_FALSE(messagesEqual(presentFalse, KVLScreenShield()));

  // Clearing removes the presence as well as the value, unlike setting the field to false, so the
  // message goes back to equalling a new one and encodes to nothing.
  presentFalse.clear_away();
  EXPECT_FALSE(presentFalse.has_away());
  EXPECT_TRUE(messagesEqual(presentFalse, KVLScreenShield()));
  EXPECT_EQ(encodeMessage(presentFalse), "");
}

TEST(MessageWireReading, SamePayloadUnderDifferentCasesIsToldApartByTheCase) {
  // FileEnd and FileCancel with an empty reason share their payload bytes.
  const auto end = decodeEnvelope(bytesFromHex("AA 03 03 0A 01 61"));
  const auto cancel = decodeEnvelope(bytesFromHex("BA 03 03 0A 01 61"));
  // Both results have to hold an envelope before they are dereferenced below, so a failed decode
  // stops the test here.
  ASSERT_TRUE(end && cancel);
  // The first two bytes alone differ: AA 03 is 53 * 8 + 2 and BA 03 is 55 * 8 + 2, which selects
  // the case. The payload bytes that follow are identical, so a payload separated from its
  // envelope no longer tells an end from a cancel.
  EXPECT_EQ(end->msg_case(), KVLEnvelope::kFileEnd);
  EXPECT_EQ(cancel->msg_case(), KVLEnvelope::kFileCancel);
  EXPECT_EQ(encodeMessage(end->file_end()), encodeMessage(cancel->file_cancel()));
  EXPECT_FALSE(messagesEqual(*end, *cancel));
}

}  // namespace
}  // namespace tavrin::protocol
