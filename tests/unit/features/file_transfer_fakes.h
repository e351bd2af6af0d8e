#pragma once
// Fakes for the file transfer tests: the session tests' recording channel, holding each
// chunk's completion until the test lets the connection "process" it.

#include <functional>
#include <vector>

#include "unit/session/session_fakes.h"

namespace tavrin::test {

class FakeFileChannel final : public FakeChannel {
 public:
  FakeFileChannel(FakeClock& clock, std::string peer = "192.168.1.20")
      : FakeChannel(std::move(peer), clock) {}
  void sendThen(const KVLEnvelope& envelope, std::function<void()> done) override {
    if (isClosed()) return;
    sent.push_back(envelope);
    completions.push_back(std::move(done));
  }
  // The connection has taken the oldest pending chunk.
  bool completeOne() {
    if (completions.empty()) return false;
    auto done = std::move(completions.front());
    completions.erase(completions.begin());
    if (!isClosed() && done) done();
    return true;
  }
  // Envelopes of one payload case, in order.
  std::vector<KVLEnvelope> sentOf(KVLEnvelope::MsgCase which) const {
    std::vector<KVLEnvelope> out;
    for (const auto& e : sent)
      if (e.msg_case() == which) out.push_back(e);
    return out;
  }

  std::vector<std::function<void()>> completions;
};

}  // namespace tavrin::test
