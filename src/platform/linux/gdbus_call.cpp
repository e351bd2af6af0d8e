#include "platform/linux/gdbus_call.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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

// Cancels `cancellable` unless finish() comes within the time given; a thread of its own waits.
// Without a thread (none could start) nothing is cancelled.
class CancelAfter {
 public:
  CancelAfter(GCancellable* cancellable, int timeoutMs) {
    try {
      thread_ = std::thread([this, cancellable, timeoutMs] {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                            [this] { return finished_; }))
          g_cancellable_cancel(cancellable);
      });
    } catch (const std::system_error&) {
    }
  }
  ~CancelAfter() { finish(); }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace

// The synchronous connect has no time limit of its own: a cancellable bounds it. (Connecting
// on a main context of this call's own would tie the connection to that context for its whole
// life, and the context would never be freed.)
Connection openBus(Bus bus, std::string* failure, int timeoutMs) {
  ErrorHolder e;
  gchar* address = g_dbus_address_get_for_bus_sync(
      bus == Bus::system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &e.error);
  Connection conn;
  if (address) {
    GCancellable* cancellable = g_cancellable_new();
    {
      CancelAfter bound(cancellable, timeoutMs);
      conn.reset(g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, &e.error));
    }
    g_object_unref(cancellable);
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
