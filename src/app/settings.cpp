/*
 * Talks to three system services on behalf of the settings rows: logind over the system bus for
 * sleep inhibition, an autostart file for login, and the X server for the permission checks.
 * Inhibitions are the one state held between calls, as open descriptors keyed by id. Login and
 * permission state is not cached but looked up at each call, so changes made outside the program
 * are noticed. Failures surface differently: acquire() returns 0, the login item's changes throw,
 * and the permission checks return false.
 */
#include "app/settings.h"

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusReply>
#include <QtDBus/QDBusUnixFileDescriptor>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "hostcore/log.h"
#include "platform/folders.h"
#include "platform/linux/x_connection.h"

namespace tavrin {

// --- keep-awake -----------------------------------------------------------------------------

LogindKeepAwake::~LogindKeepAwake() {
  // Closing the descriptors ends any inhibition that was never released.
  for (const auto& [id, fd] : fds_) ::close(fd);
}

uint32_t LogindKeepAwake::acquire(const std::string& reason) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit");
  call << QStringLiteral("sleep:idle") << QStringLiteral("Tavrin Host")
       << QString::fromStdString(reason) << QStringLiteral("block");
  // Waits for logind's answer, because the descriptor in the reply is what holds the inhibition.
  QDBusReply<QDBusUnixFileDescriptor> reply = QDBusConnection::systemBus().call(call);
  if (!reply.isValid()) {
    Log::warn("keep awake: inhibit failed: " + reply.error().message().toStdString());
    return 0;
  }
  // The reply's descriptor closes with it: keep a duplicate of our own.
  const int fd = ::dup(reply.value().fileDescriptor());
  // If the duplicate fails, the reply's own descriptor closes on return, so the inhibition ends
  // and 0 is the truthful answer.
  if (fd < 0) return 0;
  // Ids start at 1, which leaves 0 free to mean failure.
  const uint32_t id = nextID_++;
  fds_[id] = fd;
  return id;
}

void LogindKeepAwake::release(uint32_t id) {
  auto it = fds_.find(id);
  // An unknown id is ignored, so releasing 0 after a failed acquire(), or the same id twice, does
  // nothing.
  if (it == fds_.end()) return;
  ::close(it->second);
  // The entry must go once its descriptor is closed: the system may reuse the number, and a second
  // close would hit an unrelated file.
  fds_.erase(it);
}

// --- launch at login ------------------------------------------------------------------------

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path executable,
                                             std::filesystem::path file)
    : executable_(std::move(executable)),
      file_(file.empty() ? folders::autostartFile() : std::move(file)) {}

std::string XdgAutostartLoginItem::desktopEntry(const std::filesystem::path& executable) {
  // Exec quoting of the desktop entry format: the path in double quotes, with the double quote,
  // backquote, dollar and backslash escaped by a backslash, and every backslash of the result
  // doubled again for the string value.
  std::string quoted = "\"";
  // For example, /opt/a$b is written as "/opt/a\\$b". A reader first undoes the string escaping,
  // giving \$, and then the quoting, giving $. A single backslash in the path needs four for the
  // same reason.
  for (char c : executable.string()) {
    if (c == '\\')
      quoted += "\\\\\\\\";  // \\ inside the quotes, each backslash doubled again
    else if (c == '"' || c == '`' || c == '$')
      quoted += std::string("\\\\") + c;
    else
      quoted += c;
  }
  quoted += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavrin Host\n"
         "Exec=" + quoted + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

int XdgAutostartLoginItem::status() const {
  auto text = folders::readFile(file_);
  if (!text) return kNotRegistered;
  // The leading newline ties the match to the start of a line, so a key that merely ends in
  // Hidden, such as X-Hidden=true, does not count.
  if (text->find("\nHidden=true") != std::string::npos) return kNotRegistered;
  return kEnabled;
}

void XdgAutostartLoginItem::registerItem() {
  // Checked before anything is created on disk: the entry is line-based, so a line break in the
  // path would end the Exec line early and turn the rest into a line of its own.
  const std::string path = executable_.string();
  if (path.find_first_of("\n\r") != std::string::npos)
    throw std::runtime_error("the program path cannot be written into an autostart entry");
  // Cleared so that an old error is not reported as the cause; if the helper fails without setting
  // errno, ENOTDIR stands in.
  errno = 0;
  if (!folders::ensureDirectory(file_.parent_path(), std::filesystem::perms(0755)))
    throw std::runtime_error(file_.parent_path().string() + ": " +
                             std::strerror(errno ? errno : ENOTDIR));
  errno = 0;
  if (!folders::writeFileAtomically(file_, desktopEntry(executable_),
                                    std::filesystem::perms(0644)))
    throw std::runtime_error(file_.string() + ": " + std::strerror(errno ? errno : EIO));
}

void XdgAutostartLoginItem::unregisterItem() {
  std::error_code error;
  // A file that is already gone is no error for remove(), so unregistering twice succeeds.
  std::filesystem::remove(file_, error);
  if (error) throw std::runtime_error(file_.string() + ": " + error.message());
}

// --- permissions ----------------------------------------------------------------------------

bool X11Permissions::screenRecording() {
  auto x = XConnection::open();
  if (!x) return false;
  // Asks for a single pixel at the root's corner, with all planes, which is enough to learn
  // whether the server permits the read. A refusal arrives as a null reply.
  auto cookie = xcb_get_image(x->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x->root(), 0, 0, 1, 1, ~0u);
  auto reply = xreply(xcb_get_image_reply(x->get(), cookie, nullptr));
  return reply != nullptr;
}

bool X11Permissions::accessibility() {
  auto x = XConnection::open();
  if (!x) return false;
  // The extension data belongs to the connection: it must not be freed, and it is valid only while
  // `x` is alive.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->get(), &xcb_test_id);
  return ext != nullptr && ext->present;
}

}  // namespace tavrin
