#pragma once
// The offer and answer between a stream (RtcSession, always the offerer) and a test's receiving
// peer, with the stream's trickled candidates: a candidate that comes before the answer waits
// here, and applying the answer sends the waiting ones to the peer in their order; each later one
// goes to the peer as it comes. The peer's own candidates, where it trickles any, are the
// caller's to hand to the stream.
//
// Used by the stream tests and the benchmarks. The stream's callbacks call in on its threads;
// connect() runs on the test's thread. The peer is called under this object's lock (which keeps
// the candidates in their order), so nothing the peer runs may call back into this object.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace tavrin {
class RtcSession;
}

namespace tavrin::test {

class AiortcPeer;

class OfferAnswer {
 public:
  // The peer's answer to an offer ("" when it gave none within the timeout).
  using Answer = std::function<std::string(const std::string& offer, std::chrono::milliseconds timeout)>;
  // Hands one of the stream's candidates to the peer: mid, m-line index, candidate line.
  using Candidate = std::function<void(const std::string& mid, int index, const std::string& line)>;

  OfferAnswer(Answer answer, Candidate toPeer);
  // An aiortc or Chromium peer.
  explicit OfferAnswer(AiortcPeer& peer);

  // Sets the stream's onLocalSdp and onLocalCandidate; call before host.start(). A test that
  // hears those callbacks itself sets its own and calls offered() and candidate() from them.
  void attach(RtcSession& host);
  void offered(const std::string& sdp);
  void candidate(const std::string& mid, int index, const std::string& line);

  // After host.start(): the peer answers the offer, the answer is applied to the stream and the
  // waiting candidates go to the peer. The answer; "" when the peer gave none within `timeout`
  // (nothing applied).
  std::string connect(RtcSession& host, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string offer() const;

 private:
  const Answer answer_;
  const Candidate toPeer_;
  mutable std::mutex m_;
  std::string offer_;
  bool answered_ = false;
  std::vector<std::tuple<std::string, int, std::string>> early_;
};

}  // namespace tavrin::test
