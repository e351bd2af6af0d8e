#include "platform/linux/dbus_screen_lock.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

namespace tavrin {

namespace {

constexpr int kCallTimeoutMs = 3000;
constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";

// Each use opens a private connection of its own and closes it afterwards: calls are rare, and
// the shared per-process connection would keep a bus address that has since changed.
struct ConnectionCloser {
  void operator()(GDBusConnection* c) const {
    if (!c) return;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionCloser>;

struct VariantDeleter {
  void operator()(GVariant* v) const { if (v) g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { if (error) g_error_free(error); }
  std::string text() const { return error ? error->message : "unknown error"; }
};

Connection bus(GBusType type, std::string* failure = nullptr) {
  ErrorHolder e;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &e.error);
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
             const char* method, GVariant* args, const char* replyType, std::string* failure) {
  ErrorHolder e;
  Variant reply(g_dbus_connection_call_sync(
      conn, name, path, interface, method, args,
      replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, &e.error));
  if (!reply && failure) *failure = e.text();
  return reply;
}

// The logind object path of this process's session.
std::optional<std::string> logindSessionPath(GDBusConnection* system, std::string* failure) {
  Variant reply;
  if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
    reply = call(system, kLogindName, kLogindPath, kLogindManager, "GetSession",
                 g_variant_new("(s)", id), "(o)", failure);
  } else {
    reply = call(system, kLogindName, kLogindPath, kLogindManager, "GetSessionByPID",
                 g_variant_new("(u)", guint32(getpid())), "(o)", failure);
  }
  if (!reply) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return std::string(path);
}

std::optional<bool> screenSaverActive(GDBusConnection* session) {
  if (!session) return std::nullopt;
  auto reply = call(session, kScreenSaverName, kScreenSaverPath, kScreenSaverName, "GetActive",
                    nullptr, "(b)", nullptr);
  if (!reply) return std::nullopt;
  gboolean active = FALSE;
  g_variant_get(reply.get(), "(b)", &active);
  return active != FALSE;
}

std::optional<bool> logindLockedHint(GDBusConnection* system, const std::string& path) {
  auto reply = call(system, kLogindName, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kLogindSession, "LockedHint"), "(v)", nullptr);
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant owned(inner);
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(inner) != FALSE;
}

// One watch: a GLib main context on its own thread, subscribed to one of the two sources.
class DBusLockWatch final : public LockStateSource::Watch {
 public:
  explicit DBusLockWatch(std::function<void(bool)> onChange) : onChange_(std::move(onChange)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> subscribed;
    auto ready = subscribed.get_future();
    thread_ = std::thread([this, &subscribed] { run(subscribed); });
    // A change right after watch() returns must not be missed.
    ready.wait();
  }
  ~DBusLockWatch() override {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

 private:
  void run(std::promise<void>& subscribed) {
    g_main_context_push_thread_default(context_);
    subscribe();
    subscribed.set_value();
    g_main_loop_run(loop_);
    if (conn_ && subscription_ != 0) g_dbus_connection_signal_unsubscribe(conn_.get(), subscription_);
    // Pending callbacks of this context must not outlive it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    conn_.reset();
    g_main_context_pop_thread_default(context_);
  }

  void subscribe() {
    Connection session = bus(G_BUS_TYPE_SESSION);
    if (screenSaverActive(session.get())) {
      conn_ = std::move(session);
      subscription_ = g_dbus_connection_signal_subscribe(
          conn_.get(), kScreenSaverName, kScreenSaverName, "ActiveChanged", kScreenSaverPath,
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &DBusLockWatch::onActiveChanged, this, nullptr);
      return;
    }
    Connection system = bus(G_BUS_TYPE_SYSTEM);
    if (!system) return;
    const auto path = logindSessionPath(system.get(), nullptr);
    if (!path) return;
    conn_ = std::move(system);
    subscription_ = g_dbus_connection_signal_subscribe(
        conn_.get(), kLogindName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        path->c_str(), kLogindSession, G_DBUS_SIGNAL_FLAGS_NONE, &DBusLockWatch::onProperties,
        this, nullptr);
  }

  static void onActiveChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    static_cast<DBusLockWatch*>(self)->report(active != FALSE);
  }

  static void onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar*, GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    Variant owned(changed);
    gboolean locked = FALSE;
    if (g_variant_lookup(changed, "LockedHint", "b", &locked))
      static_cast<DBusLockWatch*>(self)->report(locked != FALSE);
  }

  void report(bool locked) {
    if (last_ == locked) return;
    last_ = locked;
    if (onChange_) onChange_(locked);
  }

  std::function<void(bool)> onChange_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  Connection conn_;
  guint subscription_ = 0;
  std::optional<bool> last_;
};

}  // namespace

std::string DBusScreenLocker::lock() {
  std::string logindFailure = "no system bus";
  if (Connection system = bus(G_BUS_TYPE_SYSTEM, &logindFailure)) {
    if (const auto path = logindSessionPath(system.get(), &logindFailure)) {
      if (call(system.get(), kLogindName, path->c_str(), kLogindSession, "Lock", nullptr, nullptr,
               &logindFailure))
        return "";
    }
  }
  std::string screenSaverFailure = "no session bus";
  if (Connection session = bus(G_BUS_TYPE_SESSION, &screenSaverFailure)) {
    if (call(session.get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName, "Lock", nullptr,
             nullptr, &screenSaverFailure))
      return "";
  }
  return "logind: " + logindFailure + "; screen saver: " + screenSaverFailure;
}

bool DBusLockState::isLocked() {
  Connection session = bus(G_BUS_TYPE_SESSION);
  if (auto active = screenSaverActive(session.get())) return *active;
  Connection system = bus(G_BUS_TYPE_SYSTEM);
  if (!system) return false;
  const auto path = logindSessionPath(system.get(), nullptr);
  if (!path) return false;
  return logindLockedHint(system.get(), *path).value_or(false);
}

std::unique_ptr<LockStateSource::Watch> DBusLockState::watch(std::function<void(bool)> onChange) {
  return std::make_unique<DBusLockWatch>(std::move(onChange));
}

}  // namespace tavrin
