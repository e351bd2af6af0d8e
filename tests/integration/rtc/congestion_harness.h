#pragma once
// A 1080p stream through a rate-limited link, for the congestion control test and benchmark.
// Runs inside a private network namespace (tests/env/with-env.sh --x --netns): the UDP packets
// the host sends from its candidate ports pass an htb class on lo whose rate the caller sets,
// everything else (the receiver's feedback, DevTools) goes unshaped. The screen shows moving
// noise in its middle, so the encoder has a picture that fills any rate it is given.
//
// The receiver is headless Chromium (transport-wide feedback) or aiortc (RTCP reports only).
// It reports each video frame's RTP timestamp and its arrival on its own monotonic clock; the
// frame delay is arrival minus RTP time, relative to its smallest value over the run, which
// needs no shared clock and no clock offset.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aiortc_peer.h"
#include "offer_answer.h"
#include "quantile.h"
#include "rtc/rtc_session.h"

namespace tavrin::test {

using Clock = std::chrono::steady_clock;

// The shaped link: a root htb qdisc on lo with one class for the host's media. Each call
// returns false with the reason in error() when tc refuses.
class ShapedLink {
 public:
  ~ShapedLink();
  // Installs the qdisc with the media class unlimited.
  bool install();
  // Sends the UDP packets leaving `port` through the media class.
  bool shapeSourcePort(int port);
  // The media class's rate; its queue holds half a second at that rate (a drop-tail router).
  bool limitKbps(int kbps);
  bool lift();
  const std::string& error() const { return error_; }

 private:
  bool tc(const std::string& args);
  bool installed_ = false;
  std::string error_;
};

// Moving noise over the middle of the root window (a quarter of each side), about 30 pictures
// a second, until destroyed.
class NoisePainter {
 public:
  NoisePainter();
  ~NoisePainter();
  bool running() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// UDP datagrams the kernel dropped in this network namespace because the receiving socket was
// full ("RcvbufErrors"): a reader that fell behind, such as a receiver on a computer too busy
// to run it in time. Its loss reads to the sender like a lossy link.
uint64_t socketOverflows();

enum class Receiver { chromium, aiortc };
const char* receiverName(Receiver r);

class ShapedStream {
 public:
  struct Options {
    Receiver receiver = Receiver::chromium;
    bool congestionControl = true;
    RtcSession::Degradation degradation = RtcSession::Degradation::maintainResolution;
    int maxKbps = 20000;
    int fps = 30;
  };
  struct Sample {
    Clock::time_point at;
    RtcStatsSample stats;
  };
  struct Arrival {
    Clock::time_point at;  // when the test heard of it
    double delayMs;        // arrival minus RTP time, on the receiver's clock (any offset)
  };

  explicit ShapedStream(Options options);
  ~ShapedStream();

  // Each frame the receiver decoded (aiortc only), as the receiver's "frame" message, on the
  // receiver's reading thread. Set before start().
  void onDecoded(std::function<void(const nlohmann::json&)> decoded) { decoded_ = std::move(decoded); }
  // When the receiver's last packet of the frame with this RTP timestamp arrived, on its
  // CLOCK_MONOTONIC in ns (the receiver's arrival reports); nothing when none came.
  std::optional<uint64_t> arrivalNs(uint32_t rtp) const;

  // Shapes the link (unlimited), starts the stream at 1920x1080, connects the receiver and
  // waits until video frames arrive. False with the reason in failure() otherwise.
  bool start();
  std::string failure() const;
  ShapedLink& link() { return link_; }

  // Waits until a statistics sample after `from` satisfies `pred`; its time, or nothing when
  // none did by `until`.
  std::optional<Clock::time_point> waitForSample(Clock::time_point from, Clock::time_point until,
                                                 const std::function<bool(const RtcStatsSample&)>& pred);
  // Waits until the stream has reported statistics up to `until` (the receiver's frames keep
  // coming meanwhile); false when the stream stopped reporting.
  bool runUntil(Clock::time_point until);

  std::vector<Sample> samples(Clock::time_point from, Clock::time_point to) const;
  // Frame delays of the frames heard of in [from, to], relative to the smallest of the run.
  std::vector<double> delaysMs(Clock::time_point from, Clock::time_point to) const;
  std::vector<Clock::time_point> arrivalTimes(Clock::time_point from, Clock::time_point to) const;

 private:
  void onReceiverMessage(const nlohmann::json& msg);
  void addCandidate(const std::string& mid, int index, const std::string& line);
  bool fail(std::string why);

  const Options options_;
  ShapedLink link_;
  std::unique_ptr<AiortcPeer> peer_;
  std::shared_ptr<RtcSession> host_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string failure_;
  // The receiver is made in start(), before the stream.
  OfferAnswer signalling_{
      [this](const std::string& offer, std::chrono::milliseconds timeout) { return peer_->answer(offer, timeout); },
      [this](const std::string& mid, int index, const std::string& line) { peer_->addCandidate(mid, index, line); }};
  std::vector<Sample> samples_;
  std::vector<Arrival> arrivals_;
  std::optional<int64_t> lastRtp_;  // unwrapped
  std::map<uint32_t, uint64_t> arrivalByRtp_;  // the receiver's clock, ns
  std::function<void(const nlohmann::json&)> decoded_;
};

}  // namespace tavrin::test
