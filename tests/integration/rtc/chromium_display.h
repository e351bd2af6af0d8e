#pragma once
// How soon a change on the screen is on a libwebrtc device's display: headless Chromium
// (chromium_peer.py) receives the host's stream, and every frame it presents is reported with
// the time it was received and the time it is expected on the display, on the host's monotonic
// clock. The screen is painted in whole-screen colours, so each presented frame tells which
// paint it shows.
//
// Used by the stream tests and by rtc_latency_bench; one thread drives it, the peer's reading
// thread collects the frames.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aiortc_peer.h"
#include "offer_answer.h"
#include "quantile.h"

namespace tavrin::test {

// A presented frame, in host MonoClock nanoseconds (0: Chromium did not say).
struct ShownFrame {
  int64_t receivedNs = 0;
  int64_t displayNs = 0;
  uint32_t rgb = 0;
};

// A paint of the whole screen.
struct Paint {
  int64_t atNs = 0;
  uint32_t rgb = 0;
};

// Per change that reached the display: paint -> received and paint -> displayed.
struct ChangeLatency {
  std::vector<double> receivedMs, displayedMs;
  size_t changes = 0;  // paints
  size_t missed = 0;   // paints never seen on the display
};

// Chromium's own counters over a span (the difference of two probes).
struct ReceiverFigures {
  double freezes = 0;
  double jitterBufferMs = 0;  // mean jitter-buffer delay per frame
  double targetDelayMs = 0;   // mean jitter-buffer target delay per frame
  double framesDecoded = 0;
  double fps = 0;  // Chromium's framesPerSecond at the end
};

class ChromiumDisplay {
 public:
  ChromiumDisplay();
  ~ChromiumDisplay();
  bool running() const { return peer_.running(); }

  // Wires the host's offer and candidates to Chromium; call before host.start().
  void attach(const std::shared_ptr<RtcSession>& host);
  // After host.start(): Chromium answers and the answer is applied. False (with failure())
  // when no answer came.
  bool connect(std::chrono::seconds ceiling);
  const std::string& answerSdp() const { return answer_; }
  std::string failure();

  // Chromium's inbound statistics and picture now ("video", "audio", "size", "colours").
  nlohmann::json probe(std::chrono::seconds ceiling);
  // Waits for `frames` decoded video frames.
  bool waitForVideo(int frames, std::chrono::seconds ceiling);
  // Measures the page clock against the host's and reports every presented frame from now on.
  void watchFrames();
  std::vector<ShownFrame> shown();

 private:
  AiortcPeer peer_;
  OfferAnswer signalling_{peer_};
  std::shared_ptr<RtcSession> host_;
  std::string answer_;
  std::mutex m_;
  std::vector<ShownFrame> shown_;
  double pageOffsetMs_ = 0;  // page clock minus host clock
  std::vector<double> clockReplies_;
  int probes_ = 0;
};

// The whole-screen colours the patterns paint: far enough apart that a compressed picture
// still tells them apart.
const std::vector<uint32_t>& paintPalette();
// The palette entry a presented colour shows, if any.
int paletteIndex(uint32_t rgb);

// Sparse changes: `count` paints, each after a still period of 300 to 500 ms; then waits for
// the last one to be shown.
std::vector<Paint> paintSparse(int count, uint32_t seed);
// Continuous change: a new colour every `period` for `seconds`, on absolute deadlines.
std::vector<Paint> paintContinuous(std::chrono::microseconds period, int seconds);

// Each paint matched to the first presented frame of its colour after it (sparse changes).
ChangeLatency matchSparse(const std::vector<Paint>& paints, const std::vector<ShownFrame>& shown);
// Each presented frame whose colour differs from the one before, matched to the latest paint of
// that colour before it (continuous change; the palette repeats far less often than any delay).
ChangeLatency matchContinuous(const std::vector<Paint>& paints, const std::vector<ShownFrame>& shown);
// Chromium's counters between two probes.
ReceiverFigures receiverFigures(const nlohmann::json& before, const nlohmann::json& after);

// Chromium's view from a peer running chromium_peer.py: the answer to its next probe request
// (`probes` counts the requests made so far; the n-th answer belongs to the n-th request).
nlohmann::json probeChromium(AiortcPeer& peer, int& probes, std::chrono::seconds ceiling);
// Probes until Chromium's view satisfies `pred` (polled, each probe an answered request), for
// `ceiling` at the most; `last` is the last view read.
bool probeChromiumUntil(AiortcPeer& peer, int& probes, std::chrono::seconds ceiling,
                        const std::function<bool(const nlohmann::json&)>& pred, nlohmann::json& last);

// "p50 12.3 p95 45.6 max 78.9 ms (n)".
std::string describe(const std::vector<double>& ms);

}  // namespace tavrin::test
