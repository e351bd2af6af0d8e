/*
 * Counts running handshakes under one lock: admit() checks both bounds and takes a place, and the
 * ticket's destructor gives it back through release().
 */
#include "transport/handshake_admission.h"

namespace tavrin {

std::shared_ptr<HandshakeAdmission> HandshakeAdmission::create(Limits limits) {
  return std::shared_ptr<HandshakeAdmission>(new HandshakeAdmission(limits));
}

std::unique_ptr<HandshakeAdmission::Ticket> HandshakeAdmission::admit(const std::string& peer) {
  {
    std::lock_guard guard(lock_);
    auto found = perPeer_.find(peer);
    const size_t fromPeer = found == perPeer_.end() ? 0 : found->second;
    if (total_ >= limits_.total || fromPeer >= limits_.perPeer) return nullptr;
    // Still under the lock of the check, so two threads cannot both take the last place.
    ++total_;
    ++perPeer_[peer];
  }
  return std::make_unique<Ticket>(shared_from_this(), peer);
}

void HandshakeAdmission::release(const std::string& peer) {
  std::lock_guard guard(lock_);
  auto found = perPeer_.find(peer);
  if (found == perPeer_.end()) return;
  --total_;
  // Dropping an address at zero keeps the map no larger than total_.
  if (--found->second == 0) perPeer_.erase(found);
}

size_t HandshakeAdmission::inHandshake() const {
  std::lock_guard guard(lock_);
  return total_;
}

}  // namespace tavrin
