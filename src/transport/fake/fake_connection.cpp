/*
 * Stores handlers and completions until the test fires them, and gives up its hold on each read or
 * send before calling it.
 */
#include "transport/fake/fake_connection.h"

namespace tavrin {

FakeConnection::FakeConnection(Endpoint remote) : remote_(std::move(remote)) {}

void FakeConnection::start(StateHandler handler) {
  started = true;
  stateHandler_ = std::move(handler);
}

void FakeConnection::report(State state, const std::string& error) {
  // The copy keeps the handler alive while it runs, even if it clears the stored one.
  StateHandler handler = stateHandler_;
  if (handler) handler(state, error);
}

void FakeConnection::receive(size_t maxBytes, ReceiveHandler handler) {
  lastReadSize = maxBytes;
  pendingRead_ = std::move(handler);
}

void FakeConnection::send(std::string bytes, SendCompletion completion) {
  sent.push_back(std::move(bytes));
  pendingSends_.push_back(std::move(completion));
}

bool FakeConnection::deliver(std::string bytes, bool endOfStream,
                             std::optional<std::string> error) {
  if (!pendingRead_) return false;
  ReceiveHandler handler = std::move(pendingRead_);
  // Cleared before the call, so the handler may ask for its next read from inside.
  pendingRead_ = nullptr;
  handler(std::move(bytes), endOfStream, std::move(error));
  return true;
}

void FakeConnection::completeSends(std::optional<std::string> error) {
  while (!pendingSends_.empty()) {
    SendCompletion completion = std::move(pendingSends_.front());
    // Removed first; a send made by the completion joins the queue and is completed in this same
    // loop.
    pendingSends_.pop_front();
    if (completion) completion(error);
  }
}

}  // namespace tavrin
