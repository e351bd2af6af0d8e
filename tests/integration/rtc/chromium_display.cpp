/*
 * Measures how long a screen change takes to appear in headless Chromium. watchFrames first finds
 * the offset between the page's clock and the host's, then asks for frame reports, which the
 * peer's reading thread converts to host time and stores in shown_ under m_. The paint functions
 * colour the whole screen from a fixed palette and note the time of each paint. The match
 * functions then pair paints with shown frames by colour and turn the time differences into
 * latencies, while the probe functions read the page's statistics.
 */
#include "chromium_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "hostcore/mono_clock.h"
#include "rtc/rtc_session.h"
#include "screen_paint.h"

namespace tavrin::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A compressed flat colour comes back within this of what was painted, on every channel.
constexpr int kColourTolerance = 60;
// Clock round trips to the page; the fastest one sets the offset.
constexpr int kClockSamples = 7;

int channel(uint32_t rgb, int shift) { return int((rgb >> shift) & 0xff); }

// A missing or non-numeric counter reads as 0, so thresholds and differences work before any video
// has arrived.
double counter(const Json& video, const char* name) {
  if (video.is_null() || !video.contains(name) || !video[name].is_number()) return 0;
  return video[name].get<double>();
}

}  // namespace

ChromiumDisplay::ChromiumDisplay() : peer_(TAVRIN_CHROMIUM_PEER) {
  // Runs on the peer's reading thread; returning true keeps the frame reports out of the messages
  // that waitFor scans again on each call.
  peer_.onEachMessage([this](const Json& msg) {
    if (msg.contains("shown")) {
      const Json& v = msg["shown"];
      if (!v.is_array() || v.size() < 6) return true;
      std::lock_guard l(m_);
      // Page milliseconds to host nanoseconds. With an offset of -800, page time 205 becomes 1005
      // ms, or 1005000000 ns; 0 stays 0 because it means no time was given.
      auto toHost = [&](double pageMs) {
        return pageMs > 0 ? int64_t(std::llround((pageMs - pageOffsetMs_) * 1e6)) : int64_t(0);
      };
      ShownFrame f;
      f.receivedNs = toHost(v[1].get<double>());
      f.displayNs = toHost(v[2].get<double>());
      f.rgb = uint32_t(v[3].get<int>()) << 16 | uint32_t(v[4].get<int>()) << 8 | uint32_t(v[5].get<int>());
      shown_.push_back(f);
      return true;
    }
    return false;
  });
}

ChromiumDisplay::~ChromiumDisplay() {
  // The host is shared and may outlive this object, so it is closed while the signalling and the
  // peer it was attached to still exist.
  if (host_) host_->close();
}

void ChromiumDisplay::attach(const std::shared_ptr<RtcSession>& host) {
  host_ = host;
  signalling_.attach(*host);
}

bool ChromiumDisplay::connect(std::chrono::seconds ceiling) {
  answer_ = signalling_.connect(*host_, ceiling);
  return !answer_.empty();
}

std::string ChromiumDisplay::failure() { return peer_.failure("chromium gave no reason"); }

Json ChromiumDisplay::probe(std::chrono::seconds ceiling) { return probeChromium(peer_, probes_, ceiling); }

bool ChromiumDisplay::waitForVideo(int frames, std::chrono::seconds ceiling) {
  Json view;
  return probeChromiumUntil(
      peer_, probes_, ceiling, [&](const Json& v) { return counter(v["video"], "framesDecoded") >= frames; }, view);
}

void ChromiumDisplay::watchFrames() {
  // The page's clock (performance.now(), monotonic) against MonoClock: the reply to the
  // fastest round trip was read half way through it.
  double bestRtt = 1e9, offset = 0;
  for (int i = 0, seen = 0; i < kClockSamples; ++i) {
    const double sentMs = double(MonoClock::nowNs()) / 1e6;
    peer_.request({{"clock", true}});
    double pageMs = 0;
    int n = 0;
    if (!peer_.waitFor(30s, [&](const Json& msg) {
          // Earlier replies are still in the peer's list and are offered again, so the first
          // `seen` of them are skipped to reach this round's reply.
          if (!msg.contains("clock") || ++n <= seen) return false;
          pageMs = msg["clock"].get<double>();
          return true;
        }))
      continue;
    seen = n;
    const double backMs = double(MonoClock::nowNs()) / 1e6;
    if (backMs - sentMs < bestRtt) {
      bestRtt = backMs - sentMs;
      // Sent at 1000, back at 1010 and a page time of 205 give 205 - 1005 = -800. A shorter round
      // trip leaves less room for error in the half-way assumption.
      offset = pageMs - (sentMs + backMs) / 2;
    }
  }
  {
    // The offset is stored before frames are requested, since the reading thread uses it to
    // convert each report as it comes.
    std::lock_guard l(m_);
    pageOffsetMs_ = offset;
  }
  peer_.request({{"frames", true}});
}

std::vector<ShownFrame> ChromiumDisplay::shown() {
  std::lock_guard l(m_);
  return shown_;
}

const std::vector<uint32_t>& paintPalette() {
  static const std::vector<uint32_t> palette = [] {
    // Levels 0, 128 and 255 per channel, grey and the near-black/white ends left out so the
    // picture's own rounding never moves a colour next to another.
    std::vector<uint32_t> p;
    const uint32_t levels[] = {0x00, 0x80, 0xff};
    for (uint32_t r : levels)
      for (uint32_t g : levels)
        for (uint32_t b : levels)
          if (!(r == g && g == b)) p.push_back(r << 16 | g << 8 | b);
    return p;
  }();
  return palette;
}

// Levels lie at least 127 apart and the tolerance is 60 each way, so the ranges 0-60, 68-188 and
// 195-255 never overlap and at most one entry can match. For example, (16, 144, 240) is read as
// (0, 128, 255); a channel at 64 matches nothing and gives -1.
int paletteIndex(uint32_t rgb) {
  const auto& palette = paintPalette();
  for (size_t i = 0; i < palette.size(); ++i) {
    bool near = true;
    for (int shift : {16, 8, 0})
      near = near && std::abs(channel(rgb, shift) - channel(palette[i], shift)) <= kColourTolerance;
    if (near) return int(i);
  }
  return -1;
}

std::vector<Paint> paintSparse(int count, uint32_t seed) {
  // The seed fixes the sequence of still periods, so a run can be repeated with the same gaps.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> stillMs(300, 500);
  const auto& palette = paintPalette();
  std::vector<Paint> paints;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(stillMs(random)));
    const uint32_t rgb = palette[size_t(i) % palette.size()];
    paints.push_back({int64_t(paintAll(rgb)), rgb});
  }
  std::this_thread::sleep_for(500ms);
  return paints;
}

std::vector<Paint> paintContinuous(std::chrono::microseconds period, int seconds) {
  const auto& palette = paintPalette();
  std::vector<Paint> paints;
  auto due = std::chrono::steady_clock::now();
  const auto end = due + std::chrono::seconds(seconds);
  for (size_t i = 0; due < end; ++i) {
    const uint32_t rgb = palette[i % palette.size()];
    paints.push_back({int64_t(paintAll(rgb)), rgb});
    // The deadline advances by the period whatever the paint took, so delays do not add up; after
    // a slow paint the sleep returns at once until the schedule is caught up.
    due += period;
    std::this_thread::sleep_until(due);
  }
  std::this_thread::sleep_for(500ms);
  return paints;
}

ChangeLatency matchSparse(const std::vector<Paint>& paints, const std::vector<ShownFrame>& shown) {
  ChangeLatency out;
  out.changes = paints.size();
  for (size_t i = 0; i < paints.size(); ++i) {
    const int want = paletteIndex(paints[i].rgb);
    // A frame counts only until the next paint; the last paint has no such end. With paints at
    // 1000 and 1400 ms, the first colour shown at 1050 gives 50 ms, but first shown at 1450 it is
    // a miss.
    const int64_t until = i + 1 < paints.size() ? paints[i + 1].atNs : INT64_MAX;
    auto it = std::find_if(shown.begin(), shown.end(), [&](const ShownFrame& f) {
      return f.displayNs >= paints[i].atNs && f.displayNs < until && paletteIndex(f.rgb) == want;
    });
    if (it == shown.end()) {
      ++out.missed;
      continue;
    }
    out.displayedMs.push_back(double(it->displayNs - paints[i].atNs) / 1e6);
    if (it->receivedNs > 0) out.receivedMs.push_back(double(it->receivedNs - paints[i].atNs) / 1e6);
  }
  return out;
}

ChangeLatency matchContinuous(const std::vector<Paint>& paints, const std::vector<ShownFrame>& shown) {
  ChangeLatency out;
  out.changes = paints.size();
  if (paints.empty()) return out;
  int previous = -1;
  for (const ShownFrame& f : shown) {
    const int index = paletteIndex(f.rgb);
    // An unrecognised colour does not reset `previous`, so a blurred frame between two of the same
    // colour does not count as a change.
    if (index < 0 || index == previous) continue;
    previous = index;
    // Checked after `previous` is updated, so a colour already on display before the first paint
    // is not taken for a new change when it is repeated.
    if (f.displayNs < paints.front().atNs) continue;
    // The latest paint of this colour before the frame was shown.
    for (size_t i = paints.size(); i-- > 0;) {
      if (paints[i].atNs > f.displayNs || paletteIndex(paints[i].rgb) != index) continue;
      out.displayedMs.push_back(double(f.displayNs - paints[i].atNs) / 1e6);
      if (f.receivedNs > 0) out.receivedMs.push_back(double(f.receivedNs - paints[i].atNs) / 1e6);
      break;
    }
  }
  // The sizes are unsigned, so the comparison keeps the difference from wrapping when more changes
  // matched than there were paints.
  out.missed = paints.size() > out.displayedMs.size() ? paints.size() - out.displayedMs.size() : 0;
  return out;
}

ReceiverFigures receiverFigures(const Json& before, const Json& after) {
  const Json a = before.is_null() ? Json() : before["video"];
  const Json b = after.is_null() ? Json() : after["video"];
  ReceiverFigures r;
  r.freezes = counter(b, "freezeCount") - counter(a, "freezeCount");
  const double emitted = counter(b, "jitterBufferEmittedCount") - counter(a, "jitterBufferEmittedCount");
  if (emitted > 0) {
    // Both delays are running totals in seconds over all emitted frames. A growth of 3 s across 60
    // frames is a mean of 50 ms; with no new frames the means stay 0.
    r.jitterBufferMs = (counter(b, "jitterBufferDelay") - counter(a, "jitterBufferDelay")) / emitted * 1000;
    r.targetDelayMs = (counter(b, "jitterBufferTargetDelay") - counter(a, "jitterBufferTargetDelay")) / emitted * 1000;
  }
  r.framesDecoded = counter(b, "framesDecoded") - counter(a, "framesDecoded");
  // Already a rate, so it is read from the later probe instead of being subtracted.
  r.fps = counter(b, "framesPerSecond");
  return r;
}

Json probeChromium(AiortcPeer& peer, int& probes, std::chrono::seconds ceiling) {
  // The request is counted even if its answer times out. A late answer to request 2 is therefore
  // still skipped as the second when request 3 looks for the third. A timeout returns null.
  const int mine = ++probes;
  peer.request({{"probe", true}});
  Json result;
  int seen = 0;
  peer.waitFor(ceiling, [&](const Json& msg) {
    if (!msg.contains("probe") || ++seen < mine) return false;
    result = msg["probe"];
    return true;
  });
  return result;
}

bool probeChromiumUntil(AiortcPeer& peer, int& probes, std::chrono::seconds ceiling,
                        const std::function<bool(const Json&)>& pred, Json& last) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  while (std::chrono::steady_clock::now() < deadline) {
    last = probeChromium(peer, probes, ceiling);
    if (!last.is_null() && pred(last)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string describe(const std::vector<double>& ms) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "p50 %6.1f p95 %6.1f max %6.1f ms (%zu)", quantile(ms, 0.5), quantile(ms, 0.95),
                quantile(ms, 1.0), ms.size());
  return buf;
}

}  // namespace tavrin::test
