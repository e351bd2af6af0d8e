#include "platform/linux/dbus_screen_lock.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/gdbus_call.h"

namespace tavrin {

namespace {

constexpr int kCallTimeoutMs = 3000;
// A fresh read of the lock state, its connections and calls together, and each call of it.
constexpr auto kFreshReadTime = std::chrono::milliseconds(800);
constexpr int kFreshReadTimeoutMs = 400;

using Deadline = std::chrono::steady_clock::time_point;

// What is left of `deadline` for one call of at most `callMs`, at least 1 ms (D-Bus takes 0
// and below as its own default).
int callTime(Deadline deadline, int callMs) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return int(std::clamp<int64_t>(left.count(), 1, callMs));
}
constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

using gdbus::Connection;
using gdbus::ErrorHolder;
using gdbus::Variant;

// The logind method that names this process's session, and its arguments.
std::pair<const char*, GVariant*> sessionQuery() {
  if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id)
    return {"GetSession", g_variant_new("(s)", id)};
  return {"GetSessionByPID", g_variant_new("(u)", guint32(getpid()))};
}

// The logind object path of this process's session (blocking).
std::optional<std::string> logindSessionPath(GDBusConnection* system, std::string* failure,
                                             int timeoutMs = kCallTimeoutMs) {
  const auto [method, args] = sessionQuery();
  Variant reply = gdbus::call(system, kLogindName, kLogindPath, kLogindManager, method, args,
                              "(o)", failure, timeoutMs);
  if (!reply) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return std::string(path);
}

// The blocking lock sequence, run on the locker's own thread.
ScreenLocker::Result lockNow() {
  std::string logindFailure = "no system bus";
  if (Connection system = gdbus::openBus(gdbus::Bus::system, &logindFailure)) {
    if (const auto path = logindSessionPath(system.get(), &logindFailure)) {
      if (gdbus::call(system.get(), kLogindName, path->c_str(), kLogindSession, "Lock", nullptr,
                      nullptr, &logindFailure))
        return {"logind", ""};
    }
  }
  std::string screenSaverFailure = "no session bus";
  if (Connection session = gdbus::openBus(gdbus::Bus::session, &screenSaverFailure)) {
    if (gdbus::call(session.get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName, "Lock",
                    nullptr, nullptr, &screenSaverFailure))
      return {"screen saver", ""};
  }
  return {"", "logind: " + logindFailure + "; screen saver: " + screenSaverFailure};
}

// logind's LockedHint of this process's session, read now; nullopt when it cannot be read by
// `deadline`.
std::optional<bool> readLockedHint(Deadline deadline) {
  Connection system = gdbus::openBus(gdbus::Bus::system, nullptr, callTime(deadline, kFreshReadTimeoutMs));
  if (!system) return std::nullopt;
  const auto path = logindSessionPath(system.get(), nullptr, callTime(deadline, kFreshReadTimeoutMs));
  if (!path) return std::nullopt;
  Variant reply = gdbus::call(system.get(), kLogindName, path->c_str(), kProperties, "Get",
                              g_variant_new("(ss)", kLogindSession, "LockedHint"), "(v)", nullptr,
                              callTime(deadline, kFreshReadTimeoutMs));
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant owned(inner);
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(inner) != FALSE;
}

// Whether the screen saver is active now; nullopt when none answers by `deadline`.
std::optional<bool> readSaverActive(Deadline deadline) {
  Connection session = gdbus::openBus(gdbus::Bus::session, nullptr, callTime(deadline, kFreshReadTimeoutMs));
  if (!session) return std::nullopt;
  Variant reply = gdbus::call(session.get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName,
                              "GetActive", nullptr, "(b)", nullptr, callTime(deadline, kFreshReadTimeoutMs));
  if (!reply) return std::nullopt;
  gboolean active = FALSE;
  g_variant_get(reply.get(), "(b)", &active);
  return active != FALSE;
}

}  // namespace

void DBusScreenLocker::lock(std::function<void(Result)> done) {
  worker_.post([done = std::move(done)] { done(lockNow()); });
}

// The lock state's one source, on a GLib main context of its own thread. Everything below the
// public part runs on that thread; `locked_` and the watchers are what other threads touch.
class DBusLockFollower {
 public:
  DBusLockFollower() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    cancellable_ = g_cancellable_new();
    thread_ = std::thread([this] { run(); });
  }
  ~DBusLockFollower() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_object_unref(cancellable_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool locked() const { return locked_; }

  uint64_t mark() const { return saverActivations_; }

  bool lockedSince(uint64_t mark, bool fresh) {
    const int known = hint_;
    std::optional<bool> hint;
    if (known >= 0) hint = known == 1;
    bool saverOn = saverOn_;
    if (fresh) {
      const auto deadline = std::chrono::steady_clock::now() + kFreshReadTime;
      if (const auto read = readLockedHint(deadline)) hint = read;
      saverOn = readSaverActive(deadline).value_or(false);
    }
    if (hint == true) {
      hintUsed_ = true;
      return true;
    }
    // A desktop that sets the hint clears it while unlocked, whatever its screen saver shows.
    if (hintUsed_) return false;
    return saverOn && saverActivations_ > mark;
  }

  int addWatcher(std::function<void(bool)> onChange) {
    std::lock_guard lock(watchersMutex_);
    watchers_[++lastWatcher_] = std::move(onChange);
    return lastWatcher_;
  }
  // Waits for a report in flight (reports run under the same mutex).
  void removeWatcher(int id) {
    std::lock_guard lock(watchersMutex_);
    watchers_.erase(id);
  }

 private:
  using Handler = void (DBusLockFollower::*)(uint64_t generation, GVariant* reply);
  struct PendingCall {
    DBusLockFollower* self;
    uint64_t generation;
    Handler handler;
  };

  void run() {
    g_main_context_push_thread_default(context_);
    start();
    g_main_loop_run(loop_);
    stop();
    g_main_context_pop_thread_default(context_);
  }

  void start() {
    session_ = gdbus::openBus(gdbus::Bus::session);
    if (session_) {
      ++pending_;
      saverWatch_ = g_bus_watch_name_on_connection(
          session_.get(), kScreenSaverName, G_BUS_NAME_WATCHER_FLAGS_NONE,
          &DBusLockFollower::saverAppeared, &DBusLockFollower::saverVanished, this, &released);
      ++pending_;
      saverSignal_ = g_dbus_connection_signal_subscribe(
          session_.get(), kScreenSaverName, kScreenSaverName, "ActiveChanged", kScreenSaverPath,
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &DBusLockFollower::onActiveChanged, this, &released);
    }
    system_ = gdbus::openBus(gdbus::Bus::system);
    if (system_) {
      ++pending_;
      logindWatch_ = g_bus_watch_name_on_connection(
          system_.get(), kLogindName, G_BUS_NAME_WATCHER_FLAGS_NONE,
          &DBusLockFollower::logindAppeared, &DBusLockFollower::logindVanished, this, &released);
    }
  }

  // Lets go of every watch, subscription and call, and runs the context until each has said
  // it is done with `this`.
  void stop() {
    stopping_ = true;
    g_cancellable_cancel(cancellable_);
    if (saverWatch_) g_bus_unwatch_name(saverWatch_);
    if (logindWatch_) g_bus_unwatch_name(logindWatch_);
    if (saverSignal_) g_dbus_connection_signal_unsubscribe(session_.get(), saverSignal_);
    unsubscribeLogind();
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
    session_.reset();
    system_.reset();
  }

  // GLib may let go on one of its own threads: wake the context that waits for it. Once the
  // count reaches zero the follower may be gone at any moment, so the context is held by a
  // reference of this call's own and nothing of `self` is read after the count.
  static void released(gpointer data) {
    auto* self = static_cast<DBusLockFollower*>(data);
    GMainContext* context = g_main_context_ref(self->context_);
    --self->pending_;
    g_main_context_wakeup(context);
    g_main_context_unref(context);
  }

  void callAsync(GDBusConnection* conn, const char* name, const char* path, const char* interface,
                 const char* method, GVariant* args, const char* replyType, uint64_t generation,
                 Handler handler) {
    ++pending_;
    g_dbus_connection_call(conn, name, path, interface, method, args, G_VARIANT_TYPE(replyType),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable_,
                           &DBusLockFollower::onReply, new PendingCall{this, generation, handler});
  }
  static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    ErrorHolder e;
    Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e.error));
    DBusLockFollower* self = pending->self;
    --self->pending_;
    if (!self->stopping_) (self->*pending->handler)(pending->generation, reply.get());
  }

  // --- The screen saver ---

  static void saverAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<DBusLockFollower*>(data);
    // Until it answers, the state stays what it was.
    self->callAsync(self->session_.get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName,
                    "GetActive", nullptr, "(b)", ++self->saverGeneration_,
                    &DBusLockFollower::onSaverActive);
  }
  static void saverVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<DBusLockFollower*>(data);
    ++self->saverGeneration_;
    self->setSaverActive(std::nullopt);
    self->decide();
  }
  void onSaverActive(uint64_t generation, GVariant* reply) {
    if (generation != saverGeneration_) return;
    std::optional<bool> state;
    if (reply) {
      gboolean active = FALSE;
      g_variant_get(reply, "(b)", &active);
      state = active != FALSE;
    }
    setSaverActive(state);
    decide();
  }
  static void onActiveChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    auto* self = static_cast<DBusLockFollower*>(data);
    self->setSaverActive(active != FALSE, true);
    self->decide();
  }

  // --- logind ---

  static void logindAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<DBusLockFollower*>(data);
    const auto [method, args] = sessionQuery();
    self->callAsync(self->system_.get(), kLogindName, kLogindPath, kLogindManager, method, args,
                    "(o)", ++self->logindGeneration_, &DBusLockFollower::onSessionPath);
  }
  static void logindVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<DBusLockFollower*>(data);
    ++self->logindGeneration_;
    self->unsubscribeLogind();
    self->setLockedHint(std::nullopt);
    self->decide();
  }
  void onSessionPath(uint64_t generation, GVariant* reply) {
    if (generation != logindGeneration_ || !reply) return;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    unsubscribeLogind();
    ++pending_;
    logindSignal_ = g_dbus_connection_signal_subscribe(
        system_.get(), kLogindName, kProperties, "PropertiesChanged", path, kLogindSession,
        G_DBUS_SIGNAL_FLAGS_NONE, &DBusLockFollower::onProperties, this, &released);
    callAsync(system_.get(), kLogindName, path, kProperties, "Get",
              g_variant_new("(ss)", kLogindSession, "LockedHint"), "(v)", generation,
              &DBusLockFollower::onLockedHint);
  }
  void onLockedHint(uint64_t generation, GVariant* reply) {
    if (generation != logindGeneration_ || !reply) return;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    Variant owned(inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) return;
    setLockedHint(g_variant_get_boolean(inner) != FALSE);
    decide();
  }
  static void onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar*, GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    Variant changed(g_variant_get_child_value(parameters, 1));
    gboolean locked = FALSE;
    if (!g_variant_lookup(changed.get(), "LockedHint", "b", &locked)) return;
    auto* self = static_cast<DBusLockFollower*>(data);
    self->setLockedHint(locked != FALSE);
    self->decide();
  }
  void unsubscribeLogind() {
    if (logindSignal_) g_dbus_connection_signal_unsubscribe(system_.get(), logindSignal_);
    logindSignal_ = 0;
  }

  // A screen saver counts as come on when it was seen off before, or when its ActiveChanged says
  // so: one found on when it appears was on before anything this process asked.
  void setSaverActive(std::optional<bool> active, bool signalled = false) {
    if (active == true && saverActive_ != true && (signalled || saverActive_ == false))
      ++saverActivations_;
    saverActive_ = active;
    saverOn_ = active.value_or(false);
  }
  void setLockedHint(std::optional<bool> locked) {
    lockedHint_ = locked;
    hint_ = locked ? int(*locked) : -1;
    if (locked == true) hintUsed_ = true;
  }

  // A screen saver that answers decides; without one, logind's hint.
  void decide() {
    const bool locked = saverActive_ ? *saverActive_ : lockedHint_.value_or(false);
    std::lock_guard lock(watchersMutex_);
    if (locked == locked_) return;
    locked_ = locked;
    for (const auto& [id, onChange] : watchers_) onChange(locked);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::thread thread_;
  Connection session_;
  Connection system_;
  guint saverWatch_ = 0, logindWatch_ = 0;
  guint saverSignal_ = 0, logindSignal_ = 0;
  std::atomic<int> pending_{0};  // calls, watches and subscriptions that still hold `this`
  bool stopping_ = false;
  uint64_t saverGeneration_ = 0, logindGeneration_ = 0;
  std::optional<bool> saverActive_;  // set while a screen saver answers
  std::optional<bool> lockedHint_;   // set while logind names our session's hint

  // What lockedSince() reads from other threads.
  std::atomic<bool> saverOn_{false};
  std::atomic<uint64_t> saverActivations_{0};
  std::atomic<int> hint_{-1};  // -1 unknown, else LockedHint
  std::atomic<bool> hintUsed_{false};

  std::atomic<bool> locked_{false};
  std::mutex watchersMutex_;
  std::map<int, std::function<void(bool)>> watchers_;
  int lastWatcher_ = 0;
};

namespace {

class FollowerWatch final : public LockStateSource::Watch {
 public:
  FollowerWatch(std::shared_ptr<DBusLockFollower> follower, std::function<void(bool)> onChange)
      : follower_(std::move(follower)), id_(follower_->addWatcher(std::move(onChange))) {}
  ~FollowerWatch() override { follower_->removeWatcher(id_); }

 private:
  std::shared_ptr<DBusLockFollower> follower_;
  int id_;
};

}  // namespace

DBusLockState::DBusLockState() : follower_(std::make_shared<DBusLockFollower>()) {}
DBusLockState::~DBusLockState() = default;

bool DBusLockState::isLocked() { return follower_->locked(); }

uint64_t DBusLockState::mark() { return follower_->mark(); }

bool DBusLockState::lockedSince(uint64_t mark, bool fresh) {
  return follower_->lockedSince(mark, fresh);
}

std::unique_ptr<LockStateSource::Watch> DBusLockState::watch(std::function<void(bool)> onChange) {
  return std::make_unique<FollowerWatch>(follower_, std::move(onChange));
}

}  // namespace tavrin
