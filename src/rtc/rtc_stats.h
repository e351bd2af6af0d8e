#pragma once
// Streaming statistics: the once-a-second sample a stream reports, the statistics file row, and
// the computation that turns webrtcbin's report plus the stream's own counters into them.
// webrtcbin reports no frame counts, encode times or usable candidate pairs, so those come from
// our encoder bridge and capture; the outbound video entry is the one with our video SSRC, and
// the round trip comes from the receiver report of that SSRC. Plain values; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct RtcStatsSample {
  int capturedFps = 0;     // frames captured since the previous sample
  double sentFps = 0;      // frames sent since the previous sample
  double kbps = 0;         // kilobits sent since the previous sample
  double encodeMs = 0;     // average encode time per frame over the interval; 0 without frames
  double targetKbps = 0;   // the encoder's target rate
  double rttMs = -1;       // round trip in ms; -1 when unknown
  std::string codec = "?"; // negotiated MIME type ("video/H265"); "?" when unknown
  int width = 0;           // size of the frames being sent; 0 when unknown
  int height = 0;
  // From a frame's capture to its first RTP packet leaving for the network (after pacing), over
  // the frames whose first packet left since the previous sample; -1 without such frames.
  double captureToWireP50Ms = -1;
  double captureToWireMaxMs = -1;
  bool operator==(const RtcStatsSample&) const = default;
};

// One collection: what webrtcbin's report says about our video SSRC, and our own counters
// (running totals since the stream started).
struct RtcStatsInput {
  // From webrtcbin (absent when the report has no such entry yet).
  std::optional<uint64_t> bytesSent;       // outbound-rtp of our SSRC
  std::optional<uint64_t> packetsSent;     // the same entry's packets
  std::optional<double> roundTripSec;      // remote-inbound-rtp of our SSRC
  std::optional<double> availableOutBps;   // never reported by webrtcbin today
  std::string codecMime;                   // "" when the codec is not negotiated yet
  // From the encoder bridge and the capture.
  uint64_t framesSent = 0;       // video frames that left while the peer was connected
  uint64_t framesEncoded = 0;
  double totalEncodeSec = 0;
  uint64_t capturedFrames = 0;   // taken and reset by the caller: frames since the last sample
  std::vector<double> captureToWireMs;  // taken and reset by the caller: one per frame since then
  double targetBitrateBps = 0;
  int frameWidth = 0, frameHeight = 0;
  std::string qualityLimitation;  // none on this platform: ""
  std::string encoderName;        // e.g. "libx265"
};

// The column names of "rtc-stats-<stamp>.csv", 15 in all; later columns are added at the end.
const std::vector<std::string>& rtcStatsHeader();

class RtcStatsComputer {
 public:
  // One sample from the totals; differences start from the first values seen, so the first
  // sample reports 0 sent frames, 0 kbps and 0 encode time.
  RtcStatsSample collect(const RtcStatsInput& in);
  // The file row of the last collect() (15 fields, C-locale numbers, commas in the encoder name
  // written as ";"), with `unixSeconds` in the first column.
  std::vector<std::string> row(double unixSeconds) const;
  // True exactly once: the first time a sample knows its codec (for the one "rtc negotiated
  // codec: " log line).
  bool takeCodecFirstKnown();

 private:
  double delta(const std::string& name, double value);
  std::map<std::string, double> last_;
  RtcStatsSample sample_;
  RtcStatsInput input_;
  bool codecLogged_ = false;
  bool codecPending_ = false;
};

}  // namespace tavrin
