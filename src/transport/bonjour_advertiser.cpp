/*
 * Publishes the host as a DNS-SD service through the Avahi daemon, with a TXT record carrying its
 * ID. start builds the poll, client and entry group in that order, commits the service and only
 * then starts the poll's thread. From then on the callbacks run on that thread and rename the
 * service if another host already uses its name. The Avahi object owns all of this, so destroying
 * it withdraws the service.
 */
#include "transport/bonjour_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "hostcore/log.h"

namespace tavrin {
namespace {

// Lets a unique_ptr release an Avahi object through its C free function, which is fixed at compile
// time and takes no space in the pointer.
template <auto Free>
struct AvahiDeleter {
  template <typename T>
  void operator()(T* p) const { if (p) Free(p); }
};

using StringList = std::unique_ptr<AvahiStringList, AvahiDeleter<avahi_string_list_free>>;

StringList txtEntries(std::string_view hostID) {
  const std::string id = "id=" + std::string(hostID);
  // Entries in wire order (avahi_string_list_add alone would reverse them).
  return StringList(avahi_string_list_new("v=2", id.c_str(), nullptr));
}

}  // namespace

// Everything here is touched only with the threaded poll's lock held (or from its thread).
struct BonjourAdvertiser::Avahi {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  std::string name;
  uint16_t port = 0;
  StringList txt;

  // The thread stops first, so no callback runs while the client is being freed. The poll goes
  // last because the client still uses it to remove its watches. Null checks cover a setup that
  // failed halfway.
  ~Avahi() {
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);  // frees the group too
    if (poll) avahi_threaded_poll_free(poll);
  }

  // Unspecified interface and protocol publish on all that the daemon serves, and the null domain
  // and host take its defaults. The port is in host byte order.
  int addService() {
    return avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                AvahiPublishFlags(0), name.c_str(), kServiceType,
                                                nullptr, nullptr, port, txt.get());
  }

  // On a name collision, picks the next name, for example "desk" to "desk #2", and registers
  // again. The group must be reset first, since it still holds the entry with the old name.
  // Another collision comes back here and moves on to a further name.
  static void onGroupEvent(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* a = static_cast<Avahi*>(self);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || g != a->group) return;
    char* alternative = avahi_alternative_service_name(a->name.c_str());
    a->name = alternative;
    avahi_free(alternative);
    avahi_entry_group_reset(g);
    if (a->addService() == 0) avahi_entry_group_commit(g);
  }

  static void onClientEvent(AvahiClient*, AvahiClientState state, void*) {
    if (state == AVAHI_CLIENT_FAILURE) Log::warn("bonjour: the Avahi daemon went away");
  }
};

BonjourAdvertiser::BonjourAdvertiser() = default;

BonjourAdvertiser::~BonjourAdvertiser() = default;

std::string BonjourAdvertiser::txtRecord(std::string_view hostID) {
  StringList list = txtEntries(hostID);
  // The first call, without a buffer, returns the size needed and the second fills it. Each entry
  // is preceded by its length byte, so host ID "abc" gives 4 bytes for "v=2" and 7 for "id=abc",
  // 11 in all.
  std::string bytes(avahi_string_list_serialize(list.get(), nullptr, 0), '\0');
  avahi_string_list_serialize(list.get(), bytes.data(), bytes.size());
  return bytes;
}

void BonjourAdvertiser::start(uint16_t port, const std::string& hostID) {
  // A restart withdraws the earlier service first; if the new setup then fails, nothing is
  // advertised and active_ stays false.
  if (avahi_) {
    avahi_.reset();
    active_ = false;
  }
  auto avahi = std::make_unique<Avahi>();
  avahi->port = port;
  avahi->txt = txtEntries(hostID);
  // Stands as the result when the poll cannot be created, since no later call would set an error
  // then.
  int error = AVAHI_ERR_FAILURE;
  avahi->poll = avahi_threaded_poll_new();
  if (avahi->poll) {
    // The callbacks keep this raw pointer. It stays valid when ownership moves to avahi_ below,
    // because the object itself does not move.
    avahi->client = avahi_client_new(avahi_threaded_poll_get(avahi->poll), AvahiClientFlags(0),
                                     &Avahi::onClientEvent, avahi.get(), &error);
  }
  if (avahi->client) {
    const char* hostName = avahi_client_get_host_name(avahi->client);
    avahi->name = hostName ? hostName : "Tavrin Host";
    avahi->group = avahi_entry_group_new(avahi->client, &Avahi::onGroupEvent, avahi.get());
    error = !avahi->group ? avahi_client_errno(avahi->client) : avahi->addService();
    if (error == 0) error = avahi_entry_group_commit(avahi->group);
    // Started last, so the setup above needs no lock: the thread is not yet running to touch the
    // same fields.
    if (error == 0) error = avahi_threaded_poll_start(avahi->poll) < 0 ? AVAHI_ERR_FAILURE : 0;
  }
  if (error != 0) {
    Log::warn("bonjour register failed: " + std::to_string(error));
    return;
  }
  avahi_ = std::move(avahi);
  // Means the registration was handed to the daemon; a name collision may still be reported and
  // resolved later.
  active_ = true;
  Log::info("bonjour advertising _korvel._tcp");
}

}  // namespace tavrin
