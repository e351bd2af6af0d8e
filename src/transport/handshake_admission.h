#pragma once
// Bounds the connections that are in their handshake at once (accepted, not yet
// authenticated): in all, and per peer address. The listener asks for a ticket before any TLS
// work; a connection that gets none is closed at once. A refusal is not a failure of the peer
// (it does not count towards blocking its address).
//
// A ticket holds its place until it is destroyed (when the connection authenticates or ends).
// Thread-safe: tickets may be released on any thread, also after the admission's owner is
// gone (each ticket keeps the shared counts alive).

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin {

struct HandshakeLimits {
  size_t total = 64;   // connections in their handshake at once, from all peers
  size_t perPeer = 8;  // of those, from one peer address
};

class HandshakeAdmission final : public std::enable_shared_from_this<HandshakeAdmission> {
 public:
  using Limits = HandshakeLimits;

  class Ticket {
   public:
    Ticket(std::shared_ptr<HandshakeAdmission> owner, std::string peer)
        : owner_(std::move(owner)), peer_(std::move(peer)) {}
    ~Ticket() { owner_->release(peer_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    std::shared_ptr<HandshakeAdmission> owner_;
    std::string peer_;
  };

  static std::shared_ptr<HandshakeAdmission> create(Limits limits = {});

  // A ticket for one more connection from `peer` (the text SecureChannel::address gives), or
  // null when either bound is reached.
  std::unique_ptr<Ticket> admit(const std::string& peer);
  size_t inHandshake() const;

 private:
  explicit HandshakeAdmission(Limits limits) : limits_(limits) {}
  void release(const std::string& peer);

  const Limits limits_;
  mutable std::mutex lock_;
  size_t total_ = 0;
  std::map<std::string, size_t> perPeer_;
};

}  // namespace tavrin
