/*
 * Feeds short hand-written session descriptions to the sdp_rewrite functions and compares the text
 * that comes back, so a change to any other line fails a test too. The functions under test take
 * the description as a string and return a new string or an optional id, so the cases share no
 * state apart from the constant offer. Where a rewrite or lookup can give up, the captured log is
 * checked as well, because the returned value alone does not tell why nothing was done.
 */
#include <gtest/gtest.h>

#include <optional>

#include "rtc/sdp_rewrite.h"
#include "unit/hostcore/log_capture.h"

namespace tavrin {
namespace {

// Ends every line with CR LF, the last one included, so results can be joined to form a longer
// description and a search framed by CR LF also matches the final line.
std::string sdp(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) out += std::string(l) + "\r\n";
  return out;
}

// Holds two H265 payload types, 98 and 100, of which only 100 has packetization-mode=1. The rtx
// entries name their partner through apt: 97 repairs 96, 99 repairs 98 and 101 repairs 100. That
// makes each step of the ordering visible in the result.
const std::string kOffer = sdp({
    "v=0",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111",
    "a=rtpmap:111 opus/48000/2",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101",
    "a=rtpmap:96 VP8/90000",
    "a=rtpmap:97 rtx/90000",
    "a=fmtp:97 apt=96",
    "a=rtpmap:98 H265/90000",
    "a=rtpmap:99 rtx/90000",
    "a=fmtp:99 apt=98",
    "a=rtpmap:100 H265/90000",
    "a=fmtp:100 packetization-mode=1",
    "a=rtpmap:101 rtx/90000",
    "a=fmtp:101 apt=100",
});

TEST(PreferCodec, MovesTheCodecWithPacketizationModeFirstThenItsRtxThenTheRest) {
  test::LogCapture log;
  const std::string out = sdp_rewrite::preferCodec(kOffer, "h265");
  // The expected order is built in groups: 100 (H265 with packetization-mode=1), then 98 (the
  // other H265), then their rtx types 99 and 101, then 96 and 97 as they were offered. The codec
  // is asked for as "h265" while the offer says "H265", so the name has to match without regard to
  // case. The CR LF on both sides pins the whole line.
  EXPECT_NE(out.find("\r\nm=video 9 UDP/TLS/RTP/SAVPF 100 98 99 101 96 97\r\n"), std::string::npos) << out;
  // Only the m line changed.
  std::string expected = kOffer;
  // 19 is the length of "96 97 98 99 100 101". The replacement holds the same six numbers and is
  // equally long, so nothing after it shifts.
  expected.replace(expected.find("96 97 98 99 100 101"), 19, "100 98 99 101 96 97");
  EXPECT_EQ(out, expected);
  EXPECT_NE(log.text().find("rtc m=video: m=video 9 UDP/TLS/RTP/SAVPF 100 98 99 101 96 97 / first=100 "
                            "packetization-mode=1"),
            std::string::npos);
}

TEST(PreferCodec, LeavesTheTextUnchangedWhenItCannotApply) {
  // A missing video line or an m line with too few pieces is passed over silently. A usable video
  // line that lacks the wanted codec is logged under "preferCodec: ", and warns tells the two
  // outcomes apart.
  struct Case {
    const char* name;
    std::string input;
    const char* codec;
    bool warns;
  } cases[] = {
      {"codec not offered", kOffer, "AV1", true},
      {"no video line", sdp({"v=0", "m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2"}), "H265", false},
      {"m line of three pieces", sdp({"m=video 9 RTP/AVP", "a=rtpmap:96 H265/90000"}), "H265", false},
      {"last line without CR LF", "m=video 9 RTP/AVP 96 98\r\na=rtpmap:98 VP8/90000", "H265", true},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the warning of one case from counting in the next, which
    // may expect silence.
    test::LogCapture log;
    EXPECT_EQ(sdp_rewrite::preferCodec(c.input, c.codec), c.input) << c.name;
    EXPECT_EQ(log.text().find("preferCodec: ") != std::string::npos, c.warns) << c.name;
  }
}

TEST(PreferCodec, KeepsALastLineWithoutLineEnd) {
  // The wanted codec is named only on the unterminated last line, so that line must be read like
  // the others, and the result must not gain a CR LF at its end.
  const std::string in = "m=video 9 RTP/AVP 96 98\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:98 H264/90000";
  EXPECT_EQ(sdp_rewrite::preferCodec(in, "H264"), "m=video 9 RTP/AVP 98 96\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:98 H264/90000");
}

TEST(OpusStereo, AddsOnlyTheParametersNotThereYet) {
  // With receiver false only sprop-stereo=1 is added. With receiver true stereo=1 and
  // maxaveragebitrate=64000 are added, each judged on its own, so a line that already has stereo=1
  // still gets the bitrate.
  struct Case {
    const char* name;
    std::string fmtp;
    bool receiver;
    std::string expected;
  } cases[] = {
      {"offer", "a=fmtp:111 minptime=10;useinbandfec=1", false, "a=fmtp:111 minptime=10;useinbandfec=1;sprop-stereo=1"},
      {"offer again", "a=fmtp:111 minptime=10;sprop-stereo=1", false, "a=fmtp:111 minptime=10;sprop-stereo=1"},
      {"answer", "a=fmtp:111 minptime=10", true, "a=fmtp:111 minptime=10;stereo=1;maxaveragebitrate=64000"},
      {"answer with stereo", "a=fmtp:111 stereo=1", true, "a=fmtp:111 stereo=1;maxaveragebitrate=64000"},
      // "sprop-stereo=" contains "stereo=" (plain text containment).
      {"answer with sprop-stereo", "a=fmtp:111 sprop-stereo=1", true, "a=fmtp:111 sprop-stereo=1;maxaveragebitrate=64000"},
  };
  for (const Case& c : cases) {
    // The codec name is in capitals here and in small letters in the next test's first input, so
    // the lookup of the Opus payload type must ignore case.
    const std::string in = sdp({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 OPUS/48000/2", c.fmtp.c_str()});
    const std::string want = sdp({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 OPUS/48000/2", c.expected.c_str()});
    EXPECT_EQ(sdp_rewrite::opusStereo(in, c.receiver), want) << c.name;
  }
}

TEST(OpusStereo, WithoutAFormatLineOrOpusNothingChanges) {
  // The only format line belongs to payload type 112, not to Opus at 111. The function neither
  // edits a foreign line nor creates a new one for 111.
  const std::string noFmtp = sdp({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:112 x=1"});
  EXPECT_EQ(sdp_rewrite::opusStereo(noFmtp, false), noFmtp);
  const std::string noOpus = sdp({"m=audio 9 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=fmtp:0 x=1"});
  EXPECT_EQ(sdp_rewrite::opusStereo(noOpus, true), noOpus);
}

TEST(H264ProfileLevelId, AddedToEveryH264FormatLineThatHasNone) {
  // Both payload types are H264. 96 gets the id appended after a semicolon, while 98 keeps its own
  // 640c1f instead of being overwritten with 42e01f.
  const std::string in = sdp({"m=video 9 RTP/AVP 96 98", "a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=1",
                              "a=rtpmap:98 H264/90000", "a=fmtp:98 profile-level-id=640c1f"});
  const std::string want = sdp({"m=video 9 RTP/AVP 96 98", "a=rtpmap:96 H264/90000",
                                "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f", "a=rtpmap:98 H264/90000",
                                "a=fmtp:98 profile-level-id=640c1f"});
  EXPECT_EQ(sdp_rewrite::setH264ProfileLevelId(in, "42e01f"), want);
  const std::string hevc = sdp({"m=video 9 RTP/AVP 96", "a=rtpmap:96 H265/90000", "a=fmtp:96 x=1"});
  EXPECT_EQ(sdp_rewrite::setH264ProfileLevelId(hevc, "42e01f"), hevc);
}

TEST(SdpRewrite, TheAnswersIdOfAHeaderExtensionComesFromItsFirstSectionOfThatMedia) {
// A macro, because the table below joins the URI to its neighbours as adjacent string literals,
// which a constexpr pointer cannot do. Macros ignore scopes, so it is undefined again at the end
// of the test.
#define PLAYOUT_DELAY_URI "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"
  constexpr const char* kUri = PLAYOUT_DELAY_URI;
  // Used for two opposite checks: a search under video must not pick up the id 5 that stands under
  // audio, and a search under audio must find it.
  const std::string audioFirst = sdp({"v=0", "m=audio 9 UDP/TLS/RTP/SAVPF 111",
                                      "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"});
  // An empty id stands for every kind of miss: no such URI, the URI in the wrong section, an id
  // such as 256 or x4 that is not accepted, or a URI that merely begins with the wanted one.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<int> id;
  } cases[] = {
      {"as offered", sdp({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=extmap:3 http://other", "a=extmap:4 " PLAYOUT_DELAY_URI}), 4},
      {"another id, with a direction", sdp({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=extmap:12/sendrecv " PLAYOUT_DELAY_URI}), 12},
      {"left out", sdp({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=extmap:3 http://other"}), std::nullopt},
      {"only under audio", audioFirst + sdp({"m=video 9 UDP/TLS/RTP/SAVPF 96"}), std::nullopt},
      {"only in a later video section",
       sdp({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 9 UDP/TLS/RTP/SAVPF 97", "a=extmap:4 " PLAYOUT_DELAY_URI}),
       std::nullopt},
      {"id out of range", sdp({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=extmap:256 " PLAYOUT_DELAY_URI}), std::nullopt},
      {"id not a number", sdp({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=extmap:x4 " PLAYOUT_DELAY_URI}), std::nullopt},
      {"a longer uri", sdp({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=extmap:4 " PLAYOUT_DELAY_URI "-2"}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sdp_rewrite::extmapId(c.answer, "video", kUri), c.id) << c.name;
  EXPECT_EQ(sdp_rewrite::extmapId(audioFirst, "audio", kUri), 5);
#undef PLAYOUT_DELAY_URI
}

// The answer's id is used only where the extension fits the one-byte header form beside the
// others: the payloader cannot mix forms, and an id given twice has one extension overwrite the
// other.
TEST(SdpRewrite, AnExtensionIsUsedOnlyWithAFreeOneByteId) {
#define PLAYOUT_DELAY_URI "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"
#define TWCC_URI "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
  // The accepted ids run from 1 to 14. 15 and 200 are refused for the header form, and a shared id
  // is refused whether the other extension stands before or after.
  struct Case {
    const char* name;
    std::vector<const char*> videoLines;
    std::optional<int> id;
    const char* logged;  // why it was left out
  } cases[] = {
      {"a free id", {"a=extmap:3 " TWCC_URI, "a=extmap:4 " PLAYOUT_DELAY_URI}, 4, ""},
      {"the lowest id", {"a=extmap:3 " TWCC_URI, "a=extmap:1/sendonly " PLAYOUT_DELAY_URI}, 1, ""},
      {"the highest one-byte id", {"a=extmap:3 " TWCC_URI, "a=extmap:14 " PLAYOUT_DELAY_URI}, 14, ""},
      {"an id that needs two bytes", {"a=extmap:3 " TWCC_URI, "a=extmap:15 " PLAYOUT_DELAY_URI}, std::nullopt,
       "id 15 needs the two-byte header form"},
      {"a large id", {"a=extmap:200 " PLAYOUT_DELAY_URI}, std::nullopt, "id 200 needs the two-byte header form"},
      {"the transport-cc id", {"a=extmap:3 " TWCC_URI, "a=extmap:3 " PLAYOUT_DELAY_URI}, std::nullopt,
       "id 3 belongs to another extension too"},
      {"the id of a later extension", {"a=extmap:5 " PLAYOUT_DELAY_URI, "a=extmap:5/recvonly http://other"}, std::nullopt,
       "id 5 belongs to another extension too"},
      {"the same id under audio",
       {"a=extmap:3 " TWCC_URI, "a=extmap:4 " PLAYOUT_DELAY_URI, "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=extmap:4 http://other"},
       4, ""},
      {"left out", {"a=extmap:3 " TWCC_URI}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The case's lines follow the video m line, so a case can open an audio section of its own. Id
    // 4 used again there does not clash, since only ids within the video section are compared.
    std::string answer = sdp({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96"});
    for (const char* l : c.videoLines) answer += std::string(l) + "\r\n";
    test::LogCapture log;
    EXPECT_EQ(sdp_rewrite::oneByteExtmapId(answer, "video", PLAYOUT_DELAY_URI), c.id) << c.name;
    // An empty text means that no complaint is expected. This includes the case where the answer
    // simply lacks the extension: the id is empty, but nothing is logged.
    if (*c.logged)
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
    else
      EXPECT_EQ(log.text().find("left out"), std::string::npos) << c.name << ": " << log.text();
  }
#undef TWCC_URI
#undef PLAYOUT_DELAY_URI
}

}  // namespace
}  // namespace tavrin
