/*
 * Keeps the stream's latest offer and passes its candidates on, queueing them until connect() has
 * applied the peer's answer. One mutex guards the offer, the queue and the flag that ends the
 * queueing.
 */
#include "offer_answer.h"

#include "aiortc_peer.h"
#include "rtc/rtc_session.h"

namespace tavrin::test {

OfferAnswer::OfferAnswer(Answer answer, Candidate toPeer) : answer_(std::move(answer)), toPeer_(std::move(toPeer)) {}

OfferAnswer::OfferAnswer(AiortcPeer& peer)
    : OfferAnswer([&peer](const std::string& offer, std::chrono::milliseconds timeout) {
                    return peer.answer(offer, timeout);
                  },
                  [&peer](const std::string& mid, int index, const std::string& line) {
                    peer.addCandidate(mid, index, line);
                  }) {}

void OfferAnswer::attach(RtcSession& host) {
  host.onLocalSdp = [this](const std::string& sdp) { offered(sdp); };
  host.onLocalCandidate = [this](const std::string& mid, int32_t index, const std::string& line) {
    candidate(mid, index, line);
  };
}

void OfferAnswer::offered(const std::string& sdp) {
  std::lock_guard l(m_);
  offer_ = sdp;
}

void OfferAnswer::candidate(const std::string& mid, int index, const std::string& line) {
  std::lock_guard l(m_);
  if (answered_) toPeer_(mid, index, line);
  else early_.emplace_back(mid, index, line);
}

std::string OfferAnswer::connect(RtcSession& host, std::chrono::milliseconds timeout) {
  // offer() returns a copy and releases the lock, so candidates can still be queued while the peer
  // works on its answer.
  const std::string answer = answer_(offer(), timeout);
  if (answer.empty()) return answer;
  host.setAnswer(answer);
  // Held over both the flag and the flush: a candidate arriving meanwhile waits for the lock and
  // so follows the queued ones.
  std::lock_guard l(m_);
  answered_ = true;
  for (auto& [mid, index, line] : early_) toPeer_(mid, index, line);
  early_.clear();
  return answer;
}

std::string OfferAnswer::offer() const {
  std::lock_guard l(m_);
  return offer_;
}

}  // namespace tavrin::test
