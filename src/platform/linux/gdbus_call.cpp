#include "platform/linux/gdbus_call.h"

#include <gio/gio.h>

#include <algorithm>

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

namespace {

// The connection being made, on a main context of the caller's own.
struct Opening {
  GDBusConnection* conn = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void opened(GObject*, GAsyncResult* result, gpointer data) {
  auto* opening = static_cast<Opening*>(data);
  opening->conn = g_dbus_connection_new_for_address_finish(result, &opening->error);
  opening->done = true;
}

gboolean cancelOpening(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

}  // namespace

// The synchronous call has no time limit: the asynchronous one runs on a context of this
// thread's own until it is done or a timer on that context cancels it.
Connection openBus(Bus bus, std::string* failure, int timeoutMs) {
  ErrorHolder e;
  gchar* address = g_dbus_address_get_for_bus_sync(
      bus == Bus::system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &e.error);
  if (!address) {
    if (failure) *failure = e.text();
    return nullptr;
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = g_timeout_source_new(guint(std::max(timeoutMs, 0)));
  g_source_set_callback(timer, cancelOpening, cancellable, nullptr);
  g_source_attach(timer, context);
  Opening opening;
  g_dbus_connection_new_for_address(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, opened, &opening);
  while (!opening.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_free(address);
  e.error = opening.error;
  if (!opening.conn && failure) *failure = e.text();
  return Connection(opening.conn);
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
