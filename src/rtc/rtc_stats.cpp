/*
 * Turns running totals into per-interval figures and lays them out as a table row. Each collect()
 * subtracts the totals kept from the call before and stores its input and result, which row() then
 * formats, so collect() has to run before row(). No elapsed time is divided out: the rates are per
 * second only if collect() is called once a second.
 */
#include "rtc/rtc_stats.h"

#include <algorithm>

#include "platform/text_format.h"

namespace tavrin {

// The order here must match the order of the values in row(), which are paired with these names by
// position alone.
const std::vector<std::string>& rtcStatsHeader() {
  static const std::vector<std::string> header{
      "t", "capturedFps", "framesSentPerSec", "kbps", "encodeMs", "targetKbps", "availableOutKbps",
      "rttMs", "qualityLimitation", "width", "height", "encoder", "codec", "captureToWireP50Ms",
      "captureToWireMaxMs"};
  return header;
}

// The first value seen under a name gives 0 and only sets the baseline; after that 100 then 130
// gives 30.
double RtcStatsComputer::delta(const std::string& name, double value) {
  auto it = last_.find(name);
  double d = it == last_.end() ? 0 : value - it->second;
  last_[name] = value;
  return d;
}

RtcStatsSample RtcStatsComputer::collect(const RtcStatsInput& in) {
  input_ = in;
  RtcStatsSample s;
  s.sentFps = delta("framesSent", double(in.framesSent));
  // Before webrtcbin reports the stream the byte count stays at its last value, so the interval
  // shows no traffic rather than a jump.
  double bytes = in.bytesSent ? double(*in.bytesSent) : (last_.count("bytesSent") ? last_["bytesSent"] : 0);
  s.kbps = delta("bytesSent", bytes) * 8 / 1000;
  double encodeSec = delta("totalEncodeTime", in.totalEncodeSec);
  double encoded = delta("framesEncoded", double(in.framesEncoded));
  // Mean over the frames encoded in this interval: 0.12 s over 30 frames gives 4 ms.
  s.encodeMs = encoded > 0 ? 1000 * encodeSec / encoded : 0;
  s.capturedFps = int(in.capturedFrames);
  s.targetKbps = in.targetBitrateBps / 1000;
  s.rttMs = in.roundTripSec ? *in.roundTripSec * 1000 : -1;
  s.codec = in.codecMime.empty() ? "?" : in.codecMime;
  s.width = in.frameWidth;
  s.height = in.frameHeight;
  if (!in.captureToWireMs.empty()) {
    std::vector<double> ms = in.captureToWireMs;
    std::sort(ms.begin(), ms.end());
    // The lower middle on an even count: of 2, 3, 9, 40 it takes index 1, so 3.
    s.captureToWireP50Ms = ms[(ms.size() - 1) / 2];
    s.captureToWireMaxMs = ms.back();
  }
  if (!codecLogged_ && s.codec != "?") {
    codecLogged_ = true;
    codecPending_ = true;
  }
  sample_ = s;
  return s;
}

// Returns true once, after the first collect() that saw a codec; reading clears it.
bool RtcStatsComputer::takeCodecFirstKnown() {
  bool pending = codecPending_;
  codecPending_ = false;
  return pending;
}

std::vector<std::string> RtcStatsComputer::row(double unixSeconds) const {
  std::string encoder = input_.encoderName;
  // A comma in the encoder name would read as a column break.
  for (char& c : encoder)
    if (c == ',') c = ';';
  double availableKbps = input_.availableOutBps ? *input_.availableOutBps / 1000 : -1;
  return {formatFixed(unixSeconds, 0),
          std::to_string(sample_.capturedFps),
          formatFixed(sample_.sentFps, 0),
          formatFixed(sample_.kbps, 0),
          formatFixed(sample_.encodeMs, 2),
          formatFixed(sample_.targetKbps, 0),
          formatFixed(availableKbps, 0),
          formatFixed(sample_.rttMs, 1),
          input_.qualityLimitation,
          formatFixed(double(sample_.width), 0),
          formatFixed(double(sample_.height), 0),
          encoder,
          sample_.codec,
          formatFixed(sample_.captureToWireP50Ms, 1),
          formatFixed(sample_.captureToWireMaxMs, 1)};
}

}  // namespace tavrin
