#pragma once
// Announces the host on the local network with DNS-SD over multicast DNS (Avahi): service type
// "_korvel._tcp" on the listening port, the host's default name, TXT entries "v=2" and
// "id=<host id>" in this order.
//
// start() runs on the main queue; Avahi's own event thread (the advertiser's "korvel.bonjour"
// queue) delivers the daemon's events, which only keep the registration alive (a name conflict
// takes Avahi's next alternative name). A second start() replaces the registration. When no
// Avahi daemon answers, start() logs "bonjour register failed: <code>" and active() stays
// false; nothing is retried. The registration lives until the next start() or destruction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin {

class BonjourAdvertiser final {
 public:
  static constexpr const char* kServiceType = "_korvel._tcp";

  BonjourAdvertiser();
  ~BonjourAdvertiser();
  BonjourAdvertiser(const BonjourAdvertiser&) = delete;
  BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

  void start(uint16_t port, const std::string& hostID);
  bool active() const { return active_.load(); }

  // The TXT record as it goes on the wire: length byte + "v=2", length byte + "id=<hostID>".
  static std::string txtRecord(std::string_view hostID);

 private:
  struct Avahi;
  std::unique_ptr<Avahi> avahi_;
  std::atomic<bool> active_{false};
};

}  // namespace tavrin
