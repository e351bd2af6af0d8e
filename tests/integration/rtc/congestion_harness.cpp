/*
 * Streams the host's video to a receiver over a loopback link whose bandwidth can be changed, and
 * records what arrives. ShapedStream::start sets up the link, launches the receiver, connects the
 * host and waits for the first frames; each local UDP port the host offers is steered into the
 * limited class on the way. Statistics and frame arrivals come in through callbacks and are stored
 * with host timestamps under m_, where the waiting and query methods read them by time window.
 * NoisePainter keeps the screen changing with content that is hard to compress, so that the
 * encoder has something to send.
 */
#include "congestion_harness.h"

#include <net/if.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/linux/x_connection.h"

namespace tavrin::test {

using namespace std::chrono_literals;

namespace {

// Chromium starts slowly on a small, busy machine: every start-up wait has a generous ceiling.
constexpr auto kCeiling = 120s;
constexpr const char* kUnlimited = "10gbit";
constexpr int kPacketBytes = 1514;

// Whether this process runs in a network namespace with lo alone, like the tests' private one
// (shaping the machine's own lo would slow down everything else on it).
bool inPrivateNetns() {
  // The array ends with an entry of index 0. If it cannot be read the answer is false, so shaping
  // is refused.
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool loAlone = true;
  for (struct if_nameindex* i = names; i->if_index != 0; ++i) loAlone = loAlone && std::strcmp(i->if_name, "lo") == 0;
  if_freenameindex(names);
  return loAlone;
}

// The UDP port of an ICE candidate line ("candidate:<f> <c> UDP <prio> <addr> <port> typ ...").
std::optional<int> udpPort(const std::string& line) {
  std::istringstream in(line);
  std::string foundation, component, transport, priority, address;
  int port = 0;
  if (!(in >> foundation >> component >> transport >> priority >> address >> port)) return std::nullopt;
  for (char& c : transport) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (transport != "udp" || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

// --- ShapedLink ---

ShapedLink::~ShapedLink() {
  // installed_ is set by the root command alone, so the root is removed even when a later step of
  // install failed.
  if (installed_) tc("qdisc del dev lo root");
}

bool ShapedLink::tc(const std::string& args) {
  // Only numbers from this file go into the command line.
  FILE* p = popen(("tc " + args + " 2>&1").c_str(), "r");
  if (!p) {
    error_ = "cannot run tc";
    return false;
  }
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  if (status == 0) return true;
  error_ = "tc " + args + ": " + out;
  return false;
}

bool ShapedLink::install() {
  if (!inPrivateNetns()) {
    error_ = "not in a private network namespace (run under tests/env/with-env.sh --netns)";
    return false;
  }
  const std::string q = " quantum " + std::to_string(kPacketBytes);
  // Traffic no filter matches falls into class 1:20, which stays unlimited. Class 1:10 is the one
  // limited later and has its own byte-counted queue.
  installed_ = tc("qdisc replace dev lo root handle 1: htb default 20");
  return installed_ && tc(std::string("class add dev lo parent 1: classid 1:20 htb rate ") + kUnlimited + q) &&
         tc(std::string("class add dev lo parent 1: classid 1:10 htb rate ") + kUnlimited + q) &&
         tc("qdisc add dev lo parent 1:10 handle 10: bfifo limit 10000000");
}

bool ShapedLink::shapeSourcePort(int port) {
  // Protocol 17 is UDP. Matching the source port shapes what the host sends from it; packets
  // coming back carry the receiver's source port and stay in the default class.
  return tc("filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 17 0xff match ip sport " +
            std::to_string(port) + " 0xffff flowid 1:10");
}

bool ShapedLink::limitKbps(int kbps) {
  const std::string rate = std::to_string(kbps) + "kbit";
  // Room for half a second at the given rate, but at least four packets. 2000 kbit/s gives 125000
  // bytes; 50 kbit/s would give 3125, so the floor of 6056 applies.
  const int queueBytes = std::max(kbps * 1000 / 8 / 2, 4 * kPacketBytes);
  // The ceiling equals the rate, so the class cannot borrow bandwidth beyond the limit, and the
  // burst allows two packets at once.
  return tc("class change dev lo parent 1: classid 1:10 htb rate " + rate + " ceil " + rate + " burst " +
            std::to_string(2 * kPacketBytes) + " quantum " + std::to_string(kPacketBytes)) &&
         tc("qdisc change dev lo parent 1:10 handle 10: bfifo limit " + std::to_string(queueBytes));
}

// Puts back the rate and queue limit that install chose; the classes and port filters stay, so
// limitKbps can be called again.
bool ShapedLink::lift() {
  return tc(std::string("class change dev lo parent 1: classid 1:10 htb rate ") + kUnlimited + " quantum " +
            std::to_string(kPacketBytes)) &&
         tc("qdisc change dev lo parent 1:10 handle 10: bfifo limit 10000000");
}

// --- NoisePainter ---

struct NoisePainter::State {
  std::shared_ptr<XConnection> conn;
  std::atomic<bool> stop{false};
  std::thread thread;
};

NoisePainter::NoisePainter() : state_(std::make_unique<State>()) {
  state_->conn = XConnection::open();
  // Without a display no thread is started, which is what running() reports.
  if (!state_->conn) return;
  state_->thread = std::thread([s = state_.get()] {
    xcb_connection_t* c = s->conn->get();
    const int sw = s->conn->screen()->width_in_pixels, sh = s->conn->screen()->height_in_pixels;
    // A quarter of each side: noise fills 20 Mbit/s at 1080p, yet at the encoder's coarsest
    // quantiser it needs little more than 1 Mbit/s, so every target in between can be met.
    const int w = sw / 4, h = sh / 4, strip = 32;
    // Noise twice the painted size each way; each picture is a window of it at a random place,
    // too far from the last one for the encoder's motion search to follow.
    std::mt19937 random(1);
    // At 1920x1080 the picture is 480x270 and the noise 960x540. The offsets stay below 480 and
    // 270, so a window never reaches past the noise.
    std::vector<uint32_t> noise(size_t(2 * w) * size_t(2 * h));
    for (auto& px : noise) px = random() & 0xffffff;
    std::vector<uint32_t> rows(size_t(w) * strip);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->conn->root(), 0, nullptr);
    while (!s->stop) {
      const int ox = int(random() % unsigned(w)), oy = int(random() % unsigned(h));
      for (int y = 0; y < h; y += strip) {
        // Strips keep each request well below the X protocol's basic size limit: 480 x 32 pixels
        // of 4 bytes are 61440 bytes. The last strip may be shorter, here 14 rows, as 270 = 8 x 32
        // + 14.
        const int n = std::min(strip, h - y);
        for (int r = 0; r < n; ++r)
          std::copy_n(&noise[size_t(oy + y + r) * size_t(2 * w) + size_t(ox)], w, &rows[size_t(r) * size_t(w)]);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->conn->root(), gc, uint16_t(w), uint16_t(n),
                      int16_t((sw - w) / 2), int16_t((sh - h) / 2 + y), 0, 24, uint32_t(size_t(n) * size_t(w) * 4),
                      reinterpret_cast<const uint8_t*>(rows.data()));
      }
      // Round trip: the picture is on the server before the next one is drawn.
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      std::this_thread::sleep_for(33ms);
    }
    xcb_free_gc(c, gc);
    xcb_flush(c);
  });
}

NoisePainter::~NoisePainter() {
  // The thread uses state_ through a raw pointer, so it has to be stopped and joined before the
  // state is destroyed. It looks at the flag once per picture.
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
}

bool NoisePainter::running() const { return state_->thread.joinable(); }

// --- Figures ---

uint64_t socketOverflows() {
  // Two "Udp:" lines: the field names, then their values.
  std::ifstream in("/proc/net/snmp");
  // Values are matched to names by position, so the column order does not matter. The counter is a
  // running total for the network namespace, and 0 is also returned when the field is not found.
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // The colon and space keep the UdpLite lines out.
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    if (names.empty()) {
      for (std::string f; fields >> f;) names.push_back(f);
      continue;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < names.size() && fields >> value; ++i)
      if (names[i] == "RcvbufErrors") return value;
    break;
  }
  return 0;
}

const char* receiverName(Receiver r) { return r == Receiver::chromium ? "chromium" : "aiortc"; }

// --- ShapedStream ---

ShapedStream::ShapedStream(Options options) : options_(options) {}

ShapedStream::~ShapedStream() {
  if (host_) host_->close();
  peer_.reset();  // stops the receiver before the link goes
}

std::string ShapedStream::failure() const {
  std::lock_guard l(m_);
  return failure_;
}

void ShapedStream::addCandidate(const std::string& mid, int index, const std::string& line) {
  // The port is shaped before the candidate is passed on, so the receiver cannot connect to it
  // while it is still unlimited. A line without a colon is parsed whole, since npos + 1 is 0.
  if (auto port = udpPort(line.substr(line.find(':') + 1)); port && !link_.shapeSourcePort(*port)) {
    std::lock_guard l(m_);
    failure_ = link_.error();
  }
  // Never under m_: the peer's reading thread takes its own lock, then m_.
  signalling_.candidate(mid, index, line);
}

void ShapedStream::onReceiverMessage(const nlohmann::json& msg) {
  const auto now = Clock::now();
  const auto rtp = msg["arrival"][0].get<uint32_t>();
  const double ms = msg["arrival"][1].get<double>();
  std::lock_guard l(m_);
  // RTP timestamps wrap at 32 bits; the signed 32-bit difference carries the count on. After
  // 4294967290 a timestamp of 4 is a step of 10 and becomes 4294967300, and a slightly older one
  // steps back.
  const int64_t unwrapped = lastRtp_ ? *lastRtp_ + int32_t(rtp - uint32_t(*lastRtp_)) : int64_t(rtp);
  lastRtp_ = unwrapped;
  // Video RTP runs at 90 ticks per millisecond. Arrivals at 1000 and 1045 ms with timestamps 90000
  // and 93000 give 0 and about 11.7. The value includes an unknown clock offset, which delaysMs
  // removes.
  arrivals_.push_back({now, ms - double(unwrapped) / 90.0});
  // emplace keeps the first arrival of a timestamp, and the size check below bounds the map on
  // long runs.
  arrivalByRtp_.emplace(rtp, uint64_t(ms * 1e6));
  if (arrivalByRtp_.size() > 20000) arrivalByRtp_.erase(arrivalByRtp_.begin());
  cv_.notify_all();
}

std::optional<uint64_t> ShapedStream::arrivalNs(uint32_t rtp) const {
  std::lock_guard l(m_);
  auto it = arrivalByRtp_.find(rtp);
  if (it == arrivalByRtp_.end()) return std::nullopt;
  return it->second;
}

// Returns false so that start can leave in one expression. It locks m_ and must not be called with
// it held.
bool ShapedStream::fail(std::string why) {
  std::lock_guard l(m_);
  failure_ = std::move(why);
  return false;
}

bool ShapedStream::start() {
  // The link comes first, because the port filters added during signalling attach to its root.
  if (!link_.install()) return fail(link_.error());
  peer_ = std::make_unique<AiortcPeer>(options_.receiver == Receiver::chromium ? TAVRIN_CHROMIUM_PEER
                                                                               : TAVRIN_AIORTC_PEER);
  if (!peer_->running()) return fail("the receiver did not start");
  peer_->onEachMessage([this](const nlohmann::json& msg) {
    if (msg.contains("frame")) {
      // The callback runs on the peer's reading thread with the peer's lock held, so it must not
      // send requests to the peer.
      if (decoded_) decoded_(msg);
      return true;
    }
    if (!msg.contains("arrival")) return false;
    onReceiverMessage(msg);
    return true;
  });
  host_ = RtcSession::create("H264", options_.maxKbps, options_.fps);
  host_->offerLoopback = true;
  host_->degradation = options_.degradation;
  host_->congestionControl = options_.congestionControl;
  host_->setShowsCursor(false);
  // The callbacks are in place before the host starts, so that no early description or candidate
  // is lost.
  host_->onLocalSdp = [this](const std::string& sdp) { signalling_.offered(sdp); };
  host_->onLocalCandidate = [this](const std::string& mid, int32_t index, const std::string& line) {
    addCandidate(mid, index, line);
  };
  host_->onStats = [this](const RtcStatsSample& s) {
    std::lock_guard l(m_);
    samples_.push_back({Clock::now(), s});
    cv_.notify_all();
  };
  try {
    host_->start(0, 1920, 1080);
  } catch (const std::exception& e) {
    return fail(std::string("the stream did not start: ") + e.what());
  }
  if (signalling_.connect(*host_, kCeiling).empty())
    return fail("no answer from " + std::string(receiverName(options_.receiver)) + ": " + peer_->failure());
  peer_->request({{"arrivals", true}});
  std::unique_lock l(m_);
  // Ten arrivals show that video is flowing. A failure recorded while signalling also satisfies
  // the wait, and its reason is then kept.
  if (!cv_.wait_for(l, kCeiling, [&] { return arrivals_.size() >= 10 || !failure_.empty(); }))
    failure_ = "no video frames arrived";
  return failure_.empty();
}

std::optional<Clock::time_point> ShapedStream::waitForSample(Clock::time_point from, Clock::time_point until,
                                                             const std::function<bool(const RtcStatsSample&)>& pred) {
  std::unique_lock l(m_);
  std::optional<Clock::time_point> found;
  // Kept across wake-ups, so pred sees a sample at most once. It runs with m_ held and must not
  // call the locking methods here. Samples already recorded after `from` count too.
  size_t seen = 0;
  cv_.wait_until(l, until, [&] {
    for (; seen < samples_.size() && !found; ++seen)
      if (samples_[seen].at > from && samples_[seen].at <= until && pred(samples_[seen].stats))
        found = samples_[seen].at;
    return found.has_value();
  });
  return found;
}

bool ShapedStream::runUntil(Clock::time_point until) {
  std::unique_lock l(m_);
  // The statistics come once a second: a gap of several means the stream has stopped.
  while (Clock::now() < until) {
    // Each pass waits for one more sample, so a successful run may end up to about one sample
    // interval after `until`.
    const size_t before = samples_.size();
    if (!cv_.wait_for(l, 10s, [&] { return samples_.size() > before; })) return false;
  }
  return true;
}

std::vector<ShapedStream::Sample> ShapedStream::samples(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard l(m_);
  std::vector<Sample> out;
  for (const auto& s : samples_)
    if (s.at >= from && s.at <= to) out.push_back(s);
  return out;
}

std::vector<double> ShapedStream::delaysMs(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard l(m_);
  if (arrivals_.empty()) return {};
  // The minimum is taken over the whole run, not the window, so a window that is congested
  // throughout still shows its queueing. With a least value of -500, an arrival at -480 counts as
  // 20 ms.
  const double least =
      std::min_element(arrivals_.begin(), arrivals_.end(), [](auto& a, auto& b) { return a.delayMs < b.delayMs; })
          ->delayMs;
  std::vector<double> out;
  for (const auto& a : arrivals_)
    if (a.at >= from && a.at <= to) out.push_back(a.delayMs - least);
  return out;
}

// These are the host times at which the arrival reports were read, comparable with the sample
// times, not the receiver's own stamps.
std::vector<Clock::time_point> ShapedStream::arrivalTimes(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard l(m_);
  std::vector<Clock::time_point> out;
  for (const auto& a : arrivals_)
    if (a.at >= from && a.at <= to) out.push_back(a.at);
  return out;
}

}  // namespace tavrin::test
