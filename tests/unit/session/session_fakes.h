/*
 * Lets tests drive the session layer without a network or a stored device list. A test hands
 * envelopes to the channel, which calls the session's handler at once and keeps the replies for
 * inspection, while the trust store answers the login's questions from memory. The channel has no
 * lock and belongs on the session queue. The trust store and the call log lock on each call, so
 * the test's thread can use them alongside the session.
 */
#pragma once
// Fakes for the session layer's tests: a channel that records what it sends, a trust store
// in memory, recording feature objects, and device keys that sign like a real device.

#include <openssl/evp.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/fake_clock.h"
#include "protocol/control_channel.h"
#include "session/session_features.h"
#include "session/session_trust.h"

namespace tavrin::test {

class FakeChannel : public ControlChannel {
 public:
  // Counts its creation as the first receipt, so the time since the last message starts at zero on
  // the fake clock.
  FakeChannel(std::string peer, FakeClock& clock) : peer_(std::move(peer)), clock_(clock) {
    lastReceive_ = clock.now();
  }
  const std::string& peer() const override { return peer_; }
  void start() override { started = true; }
  void send(const KVLEnvelope& envelope) override {
    if (!closed_) sent.push_back(envelope);
  }
  // The envelope is recorded before the close handler runs, so a test can still read the last
  // message sent.
  void sendAndClose(const KVLEnvelope& envelope) override {
    if (closed_) return;
    sent.push_back(envelope);
    close();
  }
  void close() override { finish("cancelled"); }
  bool isClosed() const override { return closed_; }
  std::chrono::steady_clock::time_point lastReceive() const override { return lastReceive_; }
  void setOnMessage(MessageHandler handler) override { onMessage_ = std::move(handler); }
  void setOnClose(CloseHandler handler) override { onClose_ = std::move(handler); }
  void authenticated() override { ++authentications; }

  // The device sends one envelope (call on the session queue).
  void receive(const KVLEnvelope& envelope) {
    if (closed_) return;
    lastReceive_ = clock_.now();
    if (onMessage_) onMessage_(envelope);
  }
  // The peer goes away.
  void peerClosed() { finish("closed by peer"); }

  bool started = false;
  int authentications = 0;
  std::vector<KVLEnvelope> sent;

 private:
  // Both the session's own close and the peer's end here, and only the first of them reports its
  // reason. The state is set and the handlers are moved out before the call, so a handler that
  // closes the channel again returns at once, and whatever the handlers held is let go.
  void finish(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    auto onClose = std::move(onClose_);
    onClose_ = nullptr;
    onMessage_ = nullptr;
    if (onClose) onClose(reason);
  }

  std::string peer_;
  FakeClock& clock_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lastReceive_;
  MessageHandler onMessage_;
  CloseHandler onClose_;
};

class FakeTrust : public SessionTrust {
 public:
  std::optional<SessionDevice> findDevice(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = devices.find(id);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  // A known public key keeps its device id and only takes the new name. A new key gets the next
  // number: the first device is "device-1".
  SessionDevice addDevice(const std::string& name, const std::string& publicKey) override {
    std::lock_guard lock(mutex);
    for (auto& [id, device] : devices) {
      if (device.publicKey == publicKey) {
        device.name = name;
        return device;
      }
    }
    SessionDevice device{"device-" + std::to_string(devices.size() + 1), name, publicKey};
    devices[device.id] = device;
    return device;
  }
  // A token works once, as a match clears it. The check for an empty token is needed because
  // validToken is itself empty before a test sets it and after use, and would otherwise match.
  bool consumePairingToken(const std::string& token) override {
    std::lock_guard lock(mutex);
    if (token.empty() || token != validToken) return false;
    validToken.clear();
    return true;
  }
  // Joins the parts without separators. The login helper signs this same text, so both sides agree
  // whatever the format is.
  std::string authMessage(const std::string& hostID, const std::string& deviceID,
                          const std::string& nonce) override {
    return "KVL-AUTH-4" + hostID + deviceID + nonce;
  }
  // Four failures still pass and the fifth blocks. Looking up an unknown peer creates its entry
  // with zero, which counts as not blocked.
  bool isBlocked(const std::string& peer) override {
    std::lock_guard lock(mutex);
    return failures[peer] >= 5;
  }
  void fail(const std::string& peer) override {
    std::lock_guard lock(mutex);
    ++failures[peer];
  }
  // Forgets the peer's failures altogether, so counting starts again from zero.
  void clear(const std::string& peer) override {
    std::lock_guard lock(mutex);
    failures.erase(peer);
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex);
    devices.erase(id);
  }

  std::mutex mutex;
  std::map<std::string, SessionDevice> devices;
  std::map<std::string, int> failures;
  std::string validToken;
};

// A device's P-256 key pair.
class DeviceKey {
 public:
  // The curve can be chosen so that a test can also make a key of another kind than the usual one.
  explicit DeviceKey(const char* curve = "P-256");
  ~DeviceKey();
  std::string publicKeyDer() const;
  std::string sign(const std::string& message) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

// Records every call a feature receives, as text, with the thread it came on.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy, so the caller can compare it without holding the lock while further calls come
  // in.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool contains(const std::string& call) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : calls_)
      if (c == call) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tavrin::test
