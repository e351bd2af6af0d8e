/*
 * Turns a connection's byte stream into envelopes and back. start() registers the state handler,
 * the ready state begins the first read, and each read feeds the frame buffer, delivers the whole
 * frames and then asks for the next read. Failures, cancellation and the end of the stream meet in
 * finish(), which acts once; closed_ is the flag the other paths check before they do anything.
 */
#include "transport/secure_channel.h"

#include "protocol/envelope_codec.h"

namespace tavrin {

std::shared_ptr<SecureChannel> SecureChannel::create(std::shared_ptr<Connection> connection,
                                                     const Clock& clock) {
  return std::shared_ptr<SecureChannel>(new SecureChannel(std::move(connection), clock));
}

SecureChannel::SecureChannel(std::shared_ptr<Connection> connection, const Clock& clock)
    : connection_(std::move(connection)),
      clock_(clock),
      peer_(address(connection_->remoteEndpoint())),
      lastReceive_(clock.now()) {}

std::string SecureChannel::address(const Connection::Endpoint& endpoint) {
  using Kind = Connection::Endpoint::Kind;
  switch (endpoint.kind) {
    case Kind::name:
    case Kind::ipv4:
      return endpoint.host;
    case Kind::ipv6: {
      std::string text = endpoint.host.substr(0, endpoint.host.find('%'));
      if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) text.erase(0, 7);
      return text;
    }
    case Kind::other:
      break;
  }
  return "unknown";
}

void SecureChannel::start() {
  auto self = shared_from_this();
  // The handler owns the channel and the channel owns the connection; finish() breaks this cycle
  // by clearing the handler.
  connection_->start([self](Connection::State state, const std::string& error) {
    self->onState(state, error);
  });
}

void SecureChannel::onState(Connection::State state, const std::string& error) {
  switch (state) {
    case Connection::State::failed:
      finish("failed: " + error);
      break;
    case Connection::State::ready:
      receive();
      break;
    case Connection::State::cancelled:
      finish("cancelled");
      break;
  }
}

void SecureChannel::receive() {
  auto self = shared_from_this();
  connection_->receive(kMaxRead, [self](std::string bytes, bool endOfStream,
                                        std::optional<std::string> error) {
    self->onReceived(std::move(bytes), endOfStream, std::move(error));
  });
}

void SecureChannel::onReceived(std::string bytes, bool endOfStream,
                               std::optional<std::string> error) {
  if (closed_) return;
  if (!bytes.empty()) {
    lastReceive_ = clock_.now();
    buffer_.append(bytes);
    std::string body;
    for (;;) {
      // The limit is passed on each turn, so a handler that changes it affects the next frame of
      // the same read.
      const FrameBuffer::Result result = buffer_.next(body, maxFrameLength_);
      if (result == FrameBuffer::Result::needMore) break;
      std::optional<KVLEnvelope> envelope;
      if (result == FrameBuffer::Result::frame) envelope = protocol::decodeEnvelope(body);
      if (!envelope) {
        finish("invalid message frame");
        return;
      }
      // A copy: the handler may replace itself while it runs.
      if (MessageHandler handler = onMessage_) handler(*envelope);
      // The handler may have led to finish(); the remaining frames are then dropped.
      if (closed_) return;
    }
  }
  // When an error and the end of the stream arrive together, the error is the reason reported.
  if (error) {
    finish("receive: " + *error);
  } else if (endOfStream) {
    finish("closed by peer");
  } else {
    receive();
  }
}

void SecureChannel::finish(const std::string& reason) {
  if (closed_) return;
  // Set before any call out, so a nested finish() returns at once and onClose cannot run twice.
  closed_ = true;
  connection_->clearStateHandler();
  connection_->cancel();
  // Moved to a local so that the handler outlives the member while it runs. Both callbacks are
  // cleared first, which also frees what they captured.
  CloseHandler handler = std::move(onClose_);
  onClose_ = nullptr;
  onMessage_ = nullptr;
  if (handler) handler(reason);
}

void SecureChannel::sendBytes(const KVLEnvelope& envelope, Connection::SendCompletion completion) {
  if (closed_) return;
  connection_->send(Framing::encode(envelope), std::move(completion));
}

void SecureChannel::send(const KVLEnvelope& envelope) { sendBytes(envelope, nullptr); }

void SecureChannel::send(const KVLEnvelope& envelope, std::function<void()> done) {
  // A weak reference, so a pending send does not keep the channel alive by itself.
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  sendBytes(envelope, [weak, done = std::move(done)](std::optional<std::string> error) {
    auto self = weak.lock();
    if (self && !self->closed_ && !error && done) done();
  });
}

void SecureChannel::sendAndClose(const KVLEnvelope& envelope) {
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  sendBytes(envelope, [weak](std::optional<std::string>) {
    if (auto self = weak.lock(); self && !self->closed_) self->close();
  });
}

void SecureChannel::close() {
  // closed_ stays false here: the cancelled state, reported by the connection, is what leads to
  // finish() and onClose.
  if (!closed_) connection_->cancel();
}

}  // namespace tavrin
