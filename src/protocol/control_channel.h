#pragma once
// One framed-envelope connection to the device, as the session and the features that talk over
// it (the file transfers) see it: the device's TLS connection (control connection or file
// channel). The production implementation wraps the transport's SecureChannel; tests use a fake.
//
// Lives on the session queue: every call and every callback happens there.

#include <chrono>
#include <functional>
#include <string>

#include "protocol/messages.h"

namespace tavrin {

class ControlChannel {
 public:
  using MessageHandler = std::function<void(const KVLEnvelope&)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  virtual ~ControlChannel() = default;

  // The peer address ("a.b.c.d", IPv6 text without zone, or "unknown").
  virtual const std::string& peer() const = 0;
  // Starts reading; the handlers are set before.
  virtual void start() = 0;
  // Sends one envelope; dropped when the channel has finished.
  virtual void send(const KVLEnvelope& envelope) = 0;
  // Sends one envelope; `done` runs (on the session queue) once the bytes are handed to the
  // network, only if the send succeeded and the channel has not finished by then.
  virtual void sendThen(const KVLEnvelope& envelope, std::function<void()> done) {
    send(envelope);
    if (done && !isClosed()) done();
  }
  // Sends one envelope, then closes once it has gone out.
  virtual void sendAndClose(const KVLEnvelope& envelope) = 0;
  virtual void close() = 0;
  virtual bool isClosed() const = 0;
  // When bytes last arrived (steady clock).
  virtual std::chrono::steady_clock::time_point lastReceive() const = 0;
  // The peer has proved who it is: the channel lifts what holds only before that (its small
  // frame limit, its place among the connections in their handshake). Default: nothing.
  virtual void authenticated() {}
  // Replaceable at any time on the session queue; an empty handler drops envelopes.
  virtual void setOnMessage(MessageHandler handler) = 0;
  virtual void setOnClose(CloseHandler handler) = 0;
};

}  // namespace tavrin
