// What a stream leaves behind once it is closed and dropped: nothing. Streams to an aiortc
// receiver (a process of its own, so every descriptor and thread of this process is the
// host's) are started, shown and ended, again and again; afterwards no stream pipeline is alive
// (GStreamer has finalized every one) and the descriptors and threads of the process come back
// to where they were after the first stream.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "aiortc_peer.h"
#include "eventually.h"
#include "offer_answer.h"
#include "rtc/rtc_session.h"
#include "screen_paint.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Entries of a /proc/self folder.
int countEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}
int descriptors() { return countEntries("/proc/self/fd") - 1; }  // less the listing's own
int threads() { return countEntries("/proc/self/task"); }

// How long a wait may take before it fails the test (bounded only to end a failing test).
constexpr auto kWait = 60s;

// How a stream ends: `ended` tells whether the pipeline reported the stream's end.
using Ending = std::function<void(std::shared_ptr<RtcSession>& host, test::AiortcPeer& peer,
                                  const std::function<bool()>& ended)>;

// One stream to a fresh aiortc receiver until it shows a frame, then ended by `end`.
void streamOnce(bool audio, const Ending& end) {
  test::AiortcPeer peer;
  ASSERT_TRUE(peer.running());
  test::OfferAnswer signalling(peer);  // outlives the stream, whose callbacks it takes
  auto host = RtcSession::create("H264", 4000, 30);
  host->offerLoopback = true;
  host->audioEnabled = audio;
  std::atomic<bool> streamEnded{false};
  signalling.attach(*host);
  host->onStats = [](const RtcStatsSample&) {};
  host->onStreamEnded = [&](const std::string&) { streamEnded = true; };
  host->start(0, 800, 600);
  ASSERT_FALSE(signalling.connect(*host).empty());
  ASSERT_TRUE(peer.waitFor(60s, [](const nlohmann::json& msg) { return msg.contains("frame"); }))
      << "no decoded frame at aiortc";
  end(host, peer, [&] { return streamEnded.load(); });
  if (host) host->close();
  host.reset();
}

// Descriptors and threads once they stay the same for a second (bounded).
std::pair<int, int> settled() {
  std::pair<int, int> last{-1, -1};
  int same = 0;
  test::eventually(
      [&] {
        const std::pair<int, int> now{descriptors(), threads()};
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 10;
      },
      kWait);
  return last;
}

class RtcLifetimeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { test::paintQuadrants(); }
};

TEST_F(RtcLifetimeTest, TenStreamsLeaveNoPipelineDescriptorOrThreadBehind) {
  const Ending closeIt = [](std::shared_ptr<RtcSession>& host, test::AiortcPeer&, const std::function<bool()>&) {
    host->close();
  };
  // The first stream loads what lives for the whole process (plugins, the encoder's libraries).
  ASSERT_NO_FATAL_FAILURE(streamOnce(true, closeIt));
  ASSERT_TRUE(test::eventually([] { return RtcSession::livePipelines() == 0; }, kWait))
      << RtcSession::livePipelines() << " pipelines alive";
  const auto before = settled();
  const int fds = before.first, tasks = before.second;

  // Closed by the owner, with and without audio; the device leaving first; dropped without
  // close() (the last reference closes it).
  const std::vector<Ending> ends = {
      closeIt,
      [](std::shared_ptr<RtcSession>& host, test::AiortcPeer& peer, const std::function<bool()>& ended) {
        peer.quit();
        EXPECT_TRUE(test::eventually(ended, kWait)) << "the device's leaving did not end the stream";
        host->close();
      },
      [](std::shared_ptr<RtcSession>& host, test::AiortcPeer&, const std::function<bool()>&) { host.reset(); },
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(streamOnce(i % 2 == 0, ends[size_t(i) % ends.size()]));
  }
  // Closed while starting (from the start's own callback), and a start that fails.
  for (int i = 0; i < 2; ++i) {
    auto host = RtcSession::create("H264", 4000, 30);
    host->audioEnabled = true;
    host->onCaptureConfigured = [&host](uint32_t, int, int) { host->close(); };
    EXPECT_THROW(host->start(0, 800, 600), RtcSession::Cancelled);
    host.reset();
    auto failing = RtcSession::create("H264", 4000, 30);
    EXPECT_ANY_THROW(failing->start(0xFFFFFFF0u, 800, 600)) << "a display that does not exist";
    failing->close();
  }

  EXPECT_TRUE(test::eventually([] { return RtcSession::livePipelines() == 0; }, kWait))
      << RtcSession::livePipelines() << " pipelines alive";
  // The descriptors and threads of a stream go as its pipeline and threads wind down.
  EXPECT_TRUE(test::eventually([&] { return descriptors() <= fds + 2; }, kWait))
      << descriptors() << " descriptors, " << fds << " after the first stream";
  EXPECT_TRUE(test::eventually([&] { return threads() <= tasks + 2; }, kWait))
      << threads() << " threads, " << tasks << " after the first stream";
}

}  // namespace
}  // namespace tavrin
