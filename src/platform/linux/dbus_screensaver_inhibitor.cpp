#include "platform/linux/dbus_screensaver_inhibitor.h"

#include <gio/gio.h>

#include <map>
#include <mutex>

#include "platform/linux/gdbus_call.h"

namespace tavrin {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

// Each inhibition keeps the connection it was asked on: the desktop ends an inhibition when its
// sender leaves the bus, and takes the release only from that sender. Letting the connection go
// (uninhibit, or the process ending) therefore ends the inhibition even when the release call
// fails.
struct HeldConnections {
  std::mutex mutex;
  std::map<uint32_t, gdbus::Connection> byCookie;
};

HeldConnections& held() {
  // Never destroyed: what is still held at exit goes with the process.
  static auto* connections = new HeldConnections;
  return *connections;
}

}  // namespace

std::optional<uint32_t> ScreenSaverInhibitor::inhibit(const std::string& application,
                                                      const std::string& reason) {
  gdbus::Connection bus = gdbus::openBus(gdbus::Bus::session);
  if (!bus) return std::nullopt;
  gdbus::Variant reply =
      gdbus::call(bus.get(), kService, kPath, kInterface, "Inhibit",
                  g_variant_new("(ss)", application.c_str(), reason.c_str()), "(u)", nullptr);
  if (!reply) return std::nullopt;
  guint32 cookie = 0;
  g_variant_get(reply.get(), "(u)", &cookie);
  std::lock_guard lock(held().mutex);
  held().byCookie[cookie] = std::move(bus);
  return cookie;
}

bool ScreenSaverInhibitor::uninhibit(uint32_t cookie) {
  gdbus::Connection bus;
  {
    std::lock_guard lock(held().mutex);
    auto it = held().byCookie.find(cookie);
    if (it == held().byCookie.end()) return false;
    bus = std::move(it->second);
    held().byCookie.erase(it);
  }
  return bool(gdbus::call(bus.get(), kService, kPath, kInterface, "UnInhibit",
                          g_variant_new("(u)", guint32(cookie)), nullptr, nullptr));
}

}  // namespace tavrin
