#pragma once
// One connection carrying framed envelopes (see framing.h): it starts the connection, reads
// the byte stream from the ready state on, cuts it into frames, hands each decoded envelope to
// onMessage, sends envelopes, and reports the end exactly once through onClose with a reason:
//   "failed: <error>"        the connection failed (for TLS: the handshake failed)
//   "cancelled"              close(), sendAndClose() or anyone else cancelled the connection
//   "closed by peer"         the peer ended the stream
//   "receive: <error>"       a read failed
//   "invalid message frame"  a length above the frame limit (16 MiB unless lowered by
//                            setMaxFrameLength; seen as soon as the header is in) or a body
//                            that is not an envelope
// Bytes that arrive together with the end of the stream or an error are delivered first.
// After the end the channel sends nothing, delivers nothing and holds no callbacks.
//
// Queue: the channel has no lock. Everything runs on its connection's queue (the session queue
// "korvel.session"): every callback arrives there, and the owner calls send*, close and the
// setters only there. onMessage may replace itself or onClose, send, or close() the channel:
// close() only cancels the connection, so the remaining whole frames of the same read are
// still delivered (to the onMessage in place at that moment) before onClose("cancelled").
//
// Lifetime: a started channel keeps itself alive through its connection's state handler and
// its pending read until it finishes, even if the owner drops it. Send completions do nothing
// once the channel has finished.
//
// Listener side: wrap an accepted socket of the session queue's io_context with
//   SecureChannel::create(TlsConnection::create(std::move(socket), identity.serverContext()))
// then check peer(), set the callbacks and start().

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "protocol/messages.h"
#include "transport/connection.h"
#include "transport/framing.h"

namespace tavrin {

class SecureChannel final : public std::enable_shared_from_this<SecureChannel> {
 public:
  using MessageHandler = std::function<void(const KVLEnvelope&)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  static constexpr size_t kMaxRead = 262'144;
  // The largest frame a peer may send before it has authenticated: every handshake message
  // (hello, auth response, pair request) is far smaller.
  static constexpr uint32_t kMaxHandshakeFrameLength = 65'536;

  // Does not start the connection. `clock` stamps lastReceive().
  static std::shared_ptr<SecureChannel> create(std::shared_ptr<Connection> connection,
                                               const Clock& clock = SystemClock::shared());

  // The peer text of an endpoint: names as given, IPv4 dotted, IPv6 without a "%zone" suffix
  // and IPv4-mapped IPv6 ("::ffff:a.b.c.d") as its IPv4 text; anything else "unknown".
  static std::string address(const Connection::Endpoint& endpoint);

  void start();
  void send(const KVLEnvelope& envelope);
  // `done` runs once the bytes are handed to the network, only if the send succeeded and the
  // channel has not finished by then.
  void send(const KVLEnvelope& envelope, std::function<void()> done);
  // Sends, then closes once the send completes (with or without error), unless finished.
  void sendAndClose(const KVLEnvelope& envelope);
  // Cancels the connection; onClose follows from the connection's report.
  void close();

  // Frames announcing more than `length` bytes end the channel; applies from the next frame on.
  void setMaxFrameLength(uint32_t length) { maxFrameLength_ = length; }
  void setOnMessage(MessageHandler handler) { onMessage_ = std::move(handler); }
  void setOnClose(CloseHandler handler) { onClose_ = std::move(handler); }
  const MessageHandler& onMessage() const { return onMessage_; }
  const CloseHandler& onClose() const { return onClose_; }

  const std::string& peer() const { return peer_; }
  // The last read that delivered at least one byte (initially: creation time); steady clock.
  std::chrono::steady_clock::time_point lastReceive() const { return lastReceive_; }
  bool isClosed() const { return closed_; }
  Connection& connection() { return *connection_; }

 private:
  SecureChannel(std::shared_ptr<Connection> connection, const Clock& clock);
  void onState(Connection::State state, const std::string& error);
  void receive();
  void onReceived(std::string bytes, bool endOfStream, std::optional<std::string> error);
  void finish(const std::string& reason);
  void sendBytes(const KVLEnvelope& envelope, Connection::SendCompletion completion);

  const std::shared_ptr<Connection> connection_;
  const Clock& clock_;
  const std::string peer_;
  FrameBuffer buffer_;
  uint32_t maxFrameLength_ = Framing::kMaxFrameLength;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lastReceive_;
  MessageHandler onMessage_;
  CloseHandler onClose_;
};

}  // namespace tavrin
