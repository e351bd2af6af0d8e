/*
 * Feeds hand-made stream totals to RtcStatsComputer and checks the per-second sample and the CSV
 * row made from them. Byte, frame and encode-time inputs are running totals, so a result depends
 * on the collect() call before it; captured frames and wire delays are given for one second at a
 * time. row() formats what the latest collect() found, so it is called after collect(). The last
 * test also writes such a row through CSVWriter and reads the file back.
 */
#include <gtest/gtest.h>

#include "hostcore/csv_writer.h"
#include "platform/folders.h"
#include "rtc/rtc_stats.h"
#include "support/decimal_comma_locale.h"
#include "support/temp_home.h"

namespace tavrin {
namespace {

// The four arguments are running totals since the stream began, not amounts per second. Captured
// frames, round trip, available bitrate, encoder name and wire delays keep their defaults until a
// test sets them.
RtcStatsInput input(uint64_t bytes, uint64_t sent, uint64_t encoded, double encodeSec) {
  RtcStatsInput in;
  in.bytesSent = bytes;
  in.framesSent = sent;
  in.framesEncoded = encoded;
  in.totalEncodeSec = encodeSec;
  in.codecMime = "video/H265";
  in.frameWidth = 1920;
  in.frameHeight = 1080;
  in.targetBitrateBps = 20'000'000;
  return in;
}

TEST(RtcStats, DifferencesStartFromTheFirstValuesSeen) {
  RtcStatsComputer c;
  RtcStatsInput first = input(500'000, 100, 100, 0.5);
  first.capturedFrames = 7;
  RtcStatsSample s = c.collect(first);
  EXPECT_EQ(s.sentFps, 0);
  EXPECT_EQ(s.kbps, 0);
  EXPECT_EQ(s.encodeMs, 0);
  // The captured count is passed through even on the first call, because it is not a difference of
  // totals.
  EXPECT_EQ(s.capturedFps, 7);

  // Against the first totals: 160 - 100 = 60 frames, 1,562,500 bytes * 8 / 1000 = 12500 kbit, and
  // 0.24 s of encoding over 60 frames = 4 ms each.
  RtcStatsInput second = input(500'000 + 1'562'500, 160, 160, 0.5 + 60 * 0.004);
  second.capturedFrames = 60;
  s = c.collect(second);
  EXPECT_EQ(s.sentFps, 60);
  EXPECT_DOUBLE_EQ(s.kbps, 12500);
  EXPECT_NEAR(s.encodeMs, 4.0, 1e-9);
  EXPECT_EQ(s.capturedFps, 60);
  EXPECT_EQ(s.targetKbps, 20000);
  EXPECT_EQ(s.codec, "video/H265");
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);
}

TEST(RtcStats, UnknownValuesBeforeTheStreamIsReported) {
  RtcStatsComputer c;
  RtcStatsInput in;  // no outbound entry, no round trip, no codec yet
  RtcStatsSample s = c.collect(in);
  EXPECT_EQ(s.rttMs, -1);
  EXPECT_EQ(s.codec, "?");
  EXPECT_FALSE(c.takeCodecFirstKnown());
  const auto row = c.row(1700000000.4);
  ASSERT_EQ(row.size(), 15u);
  // Unknown numbers are written as -1 and an unknown codec as "?", while the encoder and quality
  // limitation stay empty; the time loses its fraction.
  EXPECT_EQ(row, (std::vector<std::string>{"1700000000", "0", "0", "0", "0.00", "0", "-1", "-1.0", "", "0", "0", "",
                                           "?", "-1.0", "-1.0"}));
  // A missing byte count read as 0: the entry's first appearance counts from there.
  s = c.collect(input(9'000'000, 500, 500, 2.0));
  EXPECT_EQ(s.kbps, 9'000'000.0 * 8 / 1000);
}

TEST(RtcStats, RowFormatsAndTheCodecIsReportedOnce) {
  RtcStatsComputer c;
  c.collect(input(0, 0, 0, 0));
  EXPECT_TRUE(c.takeCodecFirstKnown());
  EXPECT_FALSE(c.takeCodecFirstKnown());
  RtcStatsInput in = input(125'000, 30, 30, 0.0765);
  in.roundTripSec = 0.00812;
  in.availableOutBps = 31'250'000;
  // The comma in the name must come out as a semicolon, or it would split the cell in two.
  in.encoderName = "libx265,main";
  c.collect(in);
  EXPECT_FALSE(c.takeCodecFirstKnown());
  // 125,000 bytes give 1000 kbit, 76.5 ms over 30 frames gives 2.55, and 0.00812 s gives 8.1 ms.
  EXPECT_EQ(c.row(12.0), (std::vector<std::string>{"12", "0", "30", "1000", "2.55", "20000", "31250", "8.1", "", "1920",
                                                   "1080", "libx265;main", "video/H265", "-1.0", "-1.0"}));
}

// The columns readers of older files know keep their places; new ones come after them.
TEST(RtcStats, HeaderKeepsItsFirstThirteenColumnsAndAddsTheWireDelay) {
  EXPECT_EQ(rtcStatsHeader(), (std::vector<std::string>{"t", "capturedFps", "framesSentPerSec", "kbps", "encodeMs",
                                                        "targetKbps", "availableOutKbps", "rttMs", "qualityLimitation",
                                                        "width", "height", "encoder", "codec", "captureToWireP50Ms",
                                                        "captureToWireMaxMs"}));
}

// Capture to first packet on the wire: the median and the largest of the frames of each second,
// each second on its own.
TEST(RtcStats, CaptureToWireIsTheMedianAndMaximumOfEachSecondsFrames) {
  struct Case {
    std::vector<double> ms;
    double p50, max;
  } cases[] = {{{12.0}, 12, 12},
               {{30.0, 10.0, 20.0}, 20, 30},
               {{5.0, 250.0, 7.0, 6.0}, 6, 250},  // one frame held behind a key frame
               {{}, -1, -1}};
  // One computer serves all cases, so the last, empty one also shows that no delay carries over
  // from the second before.
  RtcStatsComputer c;
  for (const Case& k : cases) {
    RtcStatsInput in = input(0, 0, 0, 0);
    in.captureToWireMs = k.ms;
    const RtcStatsSample s = c.collect(in);
    EXPECT_EQ(s.captureToWireP50Ms, k.p50) << k.ms.size();
    EXPECT_EQ(s.captureToWireMaxMs, k.max) << k.ms.size();
  }
  RtcStatsInput in = input(0, 0, 0, 0);
  // With an even count the median is the lower middle value, not an average: 3.04 here, and 6 of
  // 5, 6, 7, 250 above.
  in.captureToWireMs = {41.26, 3.04};
  c.collect(in);
  const auto row = c.row(1.0);
  EXPECT_EQ(std::vector<std::string>(row.end() - 2, row.end()), (std::vector<std::string>{"3.0", "41.3"}));
}

// The desktop application runs under the user's locale; a decimal comma must not add columns.
TEST(RtcStats, FileRowsKeepTheirColumnsUnderADecimalCommaLocale) {
  test::DecimalCommaLocale locale;
  RtcStatsComputer c;
  c.collect(input(0, 0, 0, 0));
  RtcStatsInput in = input(125'000, 30, 30, 0.1);
  in.roundTripSec = 0.0333;
  c.collect(in);
  const auto path = test::freshFolder("stats") / "rtc-stats.csv";
  {
    // The inner block destroys the writer before the file is read back.
    CSVWriter writer(path, rtcStatsHeader());
    writer.write(c.row(1700000000.4));
  }
  const std::string text = *folders::readFile(path);
  const std::string row = text.substr(text.find('\n') + 1);
  EXPECT_EQ(row, "1700000000,0,30,1000,3.33,20000,-1,33.3,,1920,1080,,video/H265,-1.0,-1.0\n");
}

}  // namespace
}  // namespace tavrin
