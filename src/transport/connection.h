#pragma once
// One accepted byte-stream connection as SecureChannel sees it: started once, then it reports
// its state (ready, failed, cancelled) through a state handler, delivers reads on request,
// sends, and can be cancelled. TlsConnection is the backend (TLS over TCP with asio);
// FakeConnection (transport/fake/fake_connection.h) lets tests drive every event by hand.
//
// Every handler runs on the connection's queue (for TlsConnection: the thread of the
// io_context its socket belongs to, the session queue), never inside the call that asked for
// it. A connection invokes a copy of its state handler, so the handler may clear itself.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tavrin {

class Connection {
 public:
  enum class State { ready, failed, cancelled };

  struct Endpoint {
    enum class Kind { name, ipv4, ipv6, other };
    Kind kind = Kind::other;
    std::string host;  // the name or the address as the platform writes it
  };

  // error: the platform's description when the state is failed, else empty.
  using StateHandler = std::function<void(State state, const std::string& error)>;
  // Bytes that arrived (possibly none), whether the stream ended cleanly, and an error text.
  using ReceiveHandler = std::function<void(std::string bytes, bool endOfStream,
                                            std::optional<std::string> error)>;
  using SendCompletion = std::function<void(std::optional<std::string> error)>;

  virtual ~Connection() = default;

  virtual Endpoint remoteEndpoint() const = 0;
  // Installs the state handler and starts the connection (for TLS: the server handshake).
  virtual void start(StateHandler handler) = 0;
  virtual void clearStateHandler() = 0;
  // One read of 1 to maxBytes bytes; at most one outstanding at a time.
  virtual void receive(size_t maxBytes, ReceiveHandler handler) = 0;
  // Sends are written in call order; sends before ready wait for it.
  virtual void send(std::string bytes, SendCompletion completion) = 0;
  // Closes the connection; the state handler then sees cancelled (once). Idempotent.
  virtual void cancel() = 0;
};

}  // namespace tavrin
