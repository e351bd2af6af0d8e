#pragma once
// Fakes for the file transfer tests: a file channel that records what the host sends and
// holds each chunk's completion until the test lets the connection "process" it.

#include <functional>
#include <string>
#include <vector>

#include "session/control_channel.h"

namespace tavrin::test {

class FakeFileChannel final : public ControlChannel {
 public:
  explicit FakeFileChannel(std::string peer = "192.168.1.20") : peer_(std::move(peer)) {}
  const std::string& peer() const override { return peer_; }
  void start() override {}
  void send(const KVLEnvelope& envelope) override {
    if (!closed_) sent.push_back(envelope);
  }
  void sendThen(const KVLEnvelope& envelope, std::function<void()> done) override {
    if (closed_) return;
    sent.push_back(envelope);
    completions.push_back(std::move(done));
  }
  void sendAndClose(const KVLEnvelope& envelope) override {
    send(envelope);
    close();
  }
  void close() override { finish("cancelled"); }
  bool isClosed() const override { return closed_; }
  std::chrono::steady_clock::time_point lastReceive() const override { return {}; }
  void setOnMessage(MessageHandler handler) override { onMessage_ = std::move(handler); }
  void setOnClose(CloseHandler handler) override { onClose_ = std::move(handler); }
  bool hasHandlers() const { return onMessage_ != nullptr || onClose_ != nullptr; }

  // The device sends one envelope.
  void receive(const KVLEnvelope& envelope) {
    if (!closed_ && onMessage_) onMessage_(envelope);
  }
  void peerClosed() { finish("closed by peer"); }
  // The connection has taken the oldest pending chunk.
  bool completeOne() {
    if (completions.empty()) return false;
    auto done = std::move(completions.front());
    completions.erase(completions.begin());
    if (!closed_ && done) done();
    return true;
  }
  // Envelopes of one payload case, in order.
  std::vector<KVLEnvelope> sentOf(KVLEnvelope::MsgCase which) const {
    std::vector<KVLEnvelope> out;
    for (const auto& e : sent)
      if (e.msg_case() == which) out.push_back(e);
    return out;
  }

  std::vector<KVLEnvelope> sent;
  std::vector<std::function<void()>> completions;

 private:
  void finish(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    auto onClose = std::move(onClose_);
    onClose_ = nullptr;
    onMessage_ = nullptr;
    if (onClose) onClose(reason);
  }
  std::string peer_;
  bool closed_ = false;
  MessageHandler onMessage_;
  CloseHandler onClose_;
};

}  // namespace tavrin::test
