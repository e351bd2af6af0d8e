#pragma once
// Blocking D-Bus method calls over GDBus, usable from any thread: each connection is private to
// its holder and closed when let go (the shared per-process connection would keep a bus address
// that has since changed, and ties the process to GLib's own connection thread for its lifetime).
// Qt's D-Bus module is kept to the GUI thread; calls made on the host's worker threads go here.

#include <memory>
#include <string>

// GLib's own names, declared here so that this header can sit beside Qt's (whose `signals`
// keyword clashes with GIO's headers).
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GError GError;

namespace tavrin::gdbus {

enum class Bus { session, system };

struct ConnectionCloser {
  void operator()(GDBusConnection* c) const;
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionCloser>;

struct VariantDeleter {
  void operator()(GVariant* v) const;
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// Owns a GError and reads its message.
struct ErrorHolder {
  GError* error = nullptr;
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder();
  std::string text() const;
};

// A new private connection to the session or system bus; null (with `failure` set) when there
// is none, or when the bus has not let it in within `timeoutMs` (a bus that stopped answering).
Connection openBus(Bus bus, std::string* failure = nullptr, int timeoutMs = 3000);

// Calls `method` and waits for the reply (at most `timeoutMs`). `args` is a floating variant
// (consumed) or null; `replyType` a GVariant type string or null for any. Null with `failure`
// set when the call failed. Services are not started on demand.
Variant call(GDBusConnection* conn, const char* name, const char* path, const char* interface,
             const char* method, GVariant* args, const char* replyType, std::string* failure,
             int timeoutMs = 3000);

}  // namespace tavrin::gdbus
