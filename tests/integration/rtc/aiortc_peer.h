#pragma once
// A device's WebRTC side as a child process driven with JSON lines: the aiortc receiver
// (aiortc_peer.py) or, with its script, headless Chromium (chromium_peer.py).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {

class AiortcPeer {
 public:
  // Starts /usr/bin/python3 with the script.
  explicit AiortcPeer(const char* script = TAVRIN_AIORTC_PEER);
  ~AiortcPeer();
  bool running() const { return pid_ > 0; }

  // Applies the offer; the answer SDP ("" when none came within the timeout).
  std::string answer(const std::string& offer, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void addCandidate(const std::string& mid, int index, const std::string& line);
  void send(const std::string& text);
  // Any other request the script understands.
  void request(const nlohmann::json& msg) { write(msg); }
  // Closes the peer connection the way a device app does (pc.close()).
  void quit();

  // Waits until a received message satisfies `pred` (all messages so far are offered to it).
  bool waitFor(std::chrono::milliseconds timeout, const std::function<bool(const nlohmann::json&)>& pred);
  // The reason of the last failure the script reported ({"failed": reason}), `none` without one.
  std::string failure(const std::string& none = "no reason given");
  // Offers each later message to `take` as it comes, on the reading thread; a message it takes
  // (returns true for) is not kept for waitFor.
  void onEachMessage(std::function<bool(const nlohmann::json&)> take);

 private:
  void write(const nlohmann::json& msg);
  void readLoop();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> received_;
  std::function<bool(const nlohmann::json&)> take_;
};

}  // namespace tavrin::test
