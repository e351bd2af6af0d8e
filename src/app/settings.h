#pragma once
// The system facilities behind the panel's settings rows: keeping the computer from idle sleep,
// starting the application at login, and the two permissions the host needs. Each is a small
// interface with its Linux backend here and a fake in the tests.
//
// Threads: main (GUI) thread only; every call returns promptly.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace tavrin {

// Idle-sleep inhibition (keep-awake).
class KeepAwakeInhibitor {
 public:
  virtual ~KeepAwakeInhibitor() = default;
  // Returns an id for the held inhibition, 0 when it could not be taken.
  virtual uint32_t acquire(const std::string& reason) = 0;
  virtual void release(uint32_t id) = 0;
};

// logind's Inhibit("sleep:idle", "Tavrin Host", reason, "block") on the system bus. The
// inhibition lasts as long as the file descriptor logind hands back stays open; release()
// closes it.
class LogindKeepAwake final : public KeepAwakeInhibitor {
 public:
  ~LogindKeepAwake() override;
  uint32_t acquire(const std::string& reason) override;
  void release(uint32_t id) override;

 private:
  uint32_t nextID_ = 1;
  std::map<uint32_t, int> fds_;
};

// Start at login.
class LoginItem {
 public:
  static constexpr int kNotRegistered = 0;
  static constexpr int kEnabled = 1;
  virtual ~LoginItem() = default;
  virtual int status() const = 0;
  // Both throw std::runtime_error with a description the user can read.
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
};

// The XDG autostart entry (folders::autostartFile()) that starts `executable`. Enabled while the
// file exists and does not hide itself ("Hidden=true").
class XdgAutostartLoginItem final : public LoginItem {
 public:
  explicit XdgAutostartLoginItem(std::filesystem::path executable,
                                 std::filesystem::path file = {});
  int status() const override;
  void registerItem() override;
  void unregisterItem() override;

  // The desktop entry's text for an executable path.
  static std::string desktopEntry(const std::filesystem::path& executable);

 private:
  std::filesystem::path executable_;
  std::filesystem::path file_;
};

// What the host may do on this desktop.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool screenRecording() = 0;
  virtual bool accessibility() = 0;
};

// X11 has no permission prompts: screen recording is granted when a grab of the root window
// works, accessibility (posting input) when the server offers XTEST. Both false without an
// X server.
class X11Permissions final : public Permissions {
 public:
  bool screenRecording() override;
  bool accessibility() override;
};

}  // namespace tavrin
