/*
 * Checks the codec choices made around a WebRTC negotiation: the order in which codecs are
 * preferred, what this host can send, the H.264 level a picture size and rate need, and the codec
 * read back from an SDP answer. Apart from the host's capabilities, which depend on the installed
 * GStreamer plugins, the cases are plain tables of input and result.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "rtc/rtc_codecs.h"

namespace tavrin {
namespace {

using rtc_codecs::Codec;

// Writes the mode after a slash only when the parameter is present, so "H264" and "H264/0" stay
// distinct and the order of entries that rank the same can be checked.
std::string describe(const std::vector<Codec>& codecs) {
  std::string out;
  for (const Codec& c : codecs) {
    const std::string* mode = c.param("packetization-mode");
    out += (out.empty() ? "" : " ") + c.name + (mode ? "/" + *mode : "");
  }
  return out;
}

TEST(RtcCodecs, TheAskedCodecGroupComesFirstByPacketizationModeThenTheRest) {
  const std::vector<Codec> factory = {
      {"VP8", {}},
      {"H264", {{"packetization-mode", "0"}}},
      {"H265", {}},
      {"H264", {{"profile-level-id", "42e01f"}}},  // no mode: counts as "0", keeps its place
      {"H264", {{"packetization-mode", "1"}}},
  };
  const struct {
    const char* asked;
    const char* order;
  } cases[] = {
      {"H265", "H265 VP8 H264/0 H264 H264/1"},
      {"h265", "H265 VP8 H264/0 H264 H264/1"},  // any case
      {"H264", "H264/1 H264/0 H264 VP8 H265"},
      {"vp8", "VP8 H264/0 H265 H264 H264/1"},
  };
  for (const auto& c : cases) {
    const auto prefs = rtc_codecs::preferences(factory, c.asked);
    ASSERT_TRUE(prefs) << c.asked;
    EXPECT_EQ(describe(*prefs), c.order) << c.asked;
  }
  // A codec that is not in the list gives no preferences at all, rather than the list in its old
  // order.
  EXPECT_FALSE(rtc_codecs::preferences(factory, "AV1"));
  EXPECT_FALSE(rtc_codecs::preferences({}, "H265"));
  EXPECT_EQ(rtc_codecs::names(factory), "VP8,H264,H265,H264,H264");
}

TEST(RtcCodecs, TheHostOffersHevcAndH264WhenBothCanBeSent) {
  // The build machine and CI install both encoders and both payloaders.
  gst_init(nullptr, nullptr);
  const auto caps = rtc_codecs::senderCapabilities();
  // Stops the test unless there are exactly two entries, which makes caps[1] below valid.
  ASSERT_EQ(rtc_codecs::names(caps), "H265,H264");
  ASSERT_NE(caps[1].param("packetization-mode"), nullptr);
  EXPECT_EQ(*caps[1].param("packetization-mode"), "1");
}

// Levels are written times ten, so 31 is level 3.1. Both limits count: 2560x1600 is 16000
// macroblocks, too large a frame for 4.2 although its rate at 30 fps would fit, so it needs 5.0.
TEST(RtcCodecs, H264LevelHoldsTheFrameSizeAndRate) {
  const struct {
    int w, h, fps, level;
  } cases[] = {
      {176, 144, 15, 10}, {640, 400, 30, 30}, {1280, 720, 30, 31}, {1280, 720, 60, 32},
      {1920, 1080, 30, 40}, {1920, 1080, 60, 42}, {2560, 1600, 30, 50}, {3840, 2160, 30, 51},
      {3840, 2160, 60, 52}, {7680, 4320, 60, 52},  // beyond every level: the largest
  };
  for (const auto& c : cases) EXPECT_EQ(rtc_codecs::h264LevelFor(c.w, c.h, c.fps), c.level) << c.w << "x" << c.h << "@" << c.fps;
}

// The order on the m= line decides, not that of the rtpmap lines: "96 97" gives 96 even though 97
// is mapped first. The name comes back in upper case.
TEST(RtcCodecs, TheAnswersCodecIsItsFirstVideoPayloadType) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const struct {
    std::string sdp;
    std::optional<std::string> codec;
  } cases[] = {
      {head + "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=rtpmap:97 H264/90000\r\n", "H264"},
      {head + "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:97 H264/90000\r\na=rtpmap:96 h265/90000\r\n", "H265"},
      // An audio section's payload type of the same number does not count.
      {head + "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 opus/48000/2\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", {}},
      {head + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H265/90000\r\n", {}},  // rejected
      {head + "m=video 9 UDP/TLS/RTP/SAVPF\r\n", {}},
      {head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc_codecs::answeredVideoCodec(c.sdp), c.codec) << c.sdp;
}

}  // namespace
}  // namespace tavrin
