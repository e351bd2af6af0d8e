#pragma once
// A Connection that tests drive by hand, on the test's thread: it records what its user asked
// for (start, reads, sends, cancels) and reports state changes, read results and send
// completions only when the test says so. Like a real connection, cancel() does not report
// cancelled by itself: call reportCancelled() (that is what the queue would do next).

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "transport/connection.h"

namespace tavrin {

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(Endpoint remote = {Endpoint::Kind::ipv4, "192.168.1.20"});

  Endpoint remoteEndpoint() const override { return remote_; }
  void start(StateHandler handler) override;
  void clearStateHandler() override { stateHandler_ = nullptr; }
  void receive(size_t maxBytes, ReceiveHandler handler) override;
  void send(std::string bytes, SendCompletion completion) override;
  void cancel() override { ++cancelCount; }

  // Driving the connection.
  void reportReady() { report(State::ready, {}); }
  void reportFailed(const std::string& error) { report(State::failed, error); }
  void reportCancelled() { report(State::cancelled, {}); }
  // Completes the outstanding read; false when none is outstanding.
  bool deliver(std::string bytes, bool endOfStream = false,
               std::optional<std::string> error = std::nullopt);
  // Completes every send not yet completed, in order.
  void completeSends(std::optional<std::string> error = std::nullopt);

  bool started = false;
  int cancelCount = 0;
  bool readPending() const { return static_cast<bool>(pendingRead_); }
  bool hasStateHandler() const { return static_cast<bool>(stateHandler_); }
  size_t lastReadSize = 0;
  std::vector<std::string> sent;  // bytes of every send, in order

 private:
  void report(State state, const std::string& error);

  Endpoint remote_;
  StateHandler stateHandler_;
  ReceiveHandler pendingRead_;
  std::deque<SendCompletion> pendingSends_;
};

}  // namespace tavrin
