#include "platform/linux/gdbus_call.h"

#include <gio/gio.h>

namespace tavrin::gdbus {

void ConnectionCloser::operator()(GDBusConnection* c) const {
  if (!c) return;
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

void VariantDeleter::operator()(GVariant* v) const {
  if (v) g_variant_unref(v);
}

ErrorHolder::~ErrorHolder() {
  if (error) g_error_free(error);
}

std::string ErrorHolder::text() const { return error ? error->message : "unknown error"; }

Connection openBus(Bus bus, std::string* failure) {
  ErrorHolder e;
  gchar* address = g_dbus_address_get_for_bus_sync(
      bus == Bus::system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &e.error);
  Connection conn;
  if (address) {
    conn.reset(g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e.error));
    g_free(address);
  }
  if (!conn && failure) *failure = e.text();
  return conn;
}

Variant call(GDBusConnection* conn, const char* name, const char* path, const char* interface,
             const char* method, GVariant* args, const char* replyType, std::string* failure,
             int timeoutMs) {
  ErrorHolder e;
  Variant reply(g_dbus_connection_call_sync(
      conn, name, path, interface, method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &e.error));
  if (!reply && failure) *failure = e.text();
  return reply;
}

}  // namespace tavrin::gdbus
