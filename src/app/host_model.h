#pragma once
// The application model: the host's start-up sequence, the state the tray icon, panel and
// add-device window show, the settings they edit, and the connection notices and log entries
// made from the session's events.
//
// Threads: a QObject of the GUI thread; every field is read and written there. The services
// (session manager, device store) deliver what reaches the model through the main runner given
// in Services; every callback the model installs holds it by QPointer and does nothing once it
// is gone. changed() is emitted after each change of the observable state.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_features.h"
#include "app/notices.h"
#include "app/settings.h"
#include "hostcore/peer_address.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "platform/settings_store.h"
#include "session/session_manager.h"
#include "transport/connection_log.h"
#include "transport/device_store.h"
#include "transport/host_identity.h"
#include "transport/pairing_manager.h"

namespace tavrin {

class BonjourAdvertiser;

class HostModel final : public QObject {
  Q_OBJECT

 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Everything the model reaches outside itself. Unset members take the real thing where one
  // exists without a GUI (system clock, TLS listener, logind, ...); tests pass fakes.
  struct Services {
    SettingsStore* settings = nullptr;          // required: the current settings domain
    TaskRunner* mainRunner = nullptr;           // required: the GUI thread
    std::vector<std::string> arguments;         // the command line, program path first
    const Clock* clock = nullptr;               // wall time of links, steady time
    TimerSource* timers = nullptr;              // required: the 30-second notice
    std::shared_ptr<Notifier> notifier;         // required
    std::shared_ptr<KeepAwakeInhibitor> keepAwake;
    std::shared_ptr<LoginItem> loginItem;       // required
    std::shared_ptr<Permissions> permissions;   // required
    std::shared_ptr<AppFeatures> features;
    // The host's TLS identity; default HostIdentity::findOrCreate(). Throws when it cannot.
    std::function<HostIdentity()> identity;
    // The session's listener; default the TLS listener on the identity.
    std::function<std::shared_ptr<ChannelListener>(const HostIdentity&)> listener;
    SessionFeatures sessionFeatures;
    // Called once with the new session manager, before it starts (connects the desktop seams).
    std::function<void(const std::shared_ptr<SessionManager>&)> sessionCreated;
    // This computer's interface addresses, of which a link and the session offer the
    // offerable ones; default localIPv4Addresses().
    std::function<InterfaceAddresses()> interfaces;
    std::string hostName;                       // empty: the system's host name, else "Mac"
    // The LAN advertiser; false: none (tests).
    bool advertise = true;
    uint16_t port = 47800;
    std::filesystem::path supportFolder;        // empty: the application support folder
    // Runs the file chooser with a message and a confirm label; returns the chosen files.
    std::function<AppFeatures::Files(const std::string&, const std::string&)> chooseFiles;
  };

  explicit HostModel(Services services, QObject* parent = nullptr);
  ~HostModel() override;

  // --- observable state ---
  const SessionManager::Status& status() const { return status_; }
  bool screenRecordingOK() const { return screenRecordingOK_; }
  bool accessibilityOK() const { return accessibilityOK_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool measurementMode() const { return measurementMode_; }
  const std::string& loginItemError() const { return loginItemError_; }
  bool bonjourActive() const { return bonjourActive_; }
  const std::vector<PairedDevice>& devices() const { return devices_; }
  const std::string& pairedName() const { return pairedName_; }
  bool notifyConnections() const { return notifyConnections_; }
  bool keepAwake() const { return keepAwake_; }
  bool lockWhenShieldEnds() const { return lockWhenShieldEnds_; }
  const std::vector<ConnectionLog::Entry>& recentConnections() const { return recent_; }
  // The file transfer rows: running ones first, then the finished ones, newest first.
  const std::vector<FileTransferItem>& transfers() const { return transfers_; }

  // --- plain state ---
  const std::string& hostID() const { return hostID_; }
  const std::string& fingerprint() const { return fingerprint_; }
  SessionManager* session() const { return session_.get(); }
  PairingManager& pairing() { return *pairing_; }
  ConnectionLog& connectionLog() { return connectionLog_; }
  double pairLifetime() const { return pairLifetime_; }
  uint16_t port() const { return services_.port; }
  const Clock& clock() const { return *clock_; }
  // The connected device's name, else "端末".
  std::string peerName() const;

  // --- settings (each stores, publishes and applies its value) ---
  void setMeasurementMode(bool on);
  void setNotifyConnections(bool on);
  void setKeepAwake(bool on);
  void setLockWhenShieldEnds(bool on);
  void setLaunchAtLogin(bool on);
  void applyKeepAwake();
  void refreshPermissions();
  void openSettings(const std::string& anchor);
  void requestNotificationPermission();

  // --- operations ---
  // What beginPairing() made: a link, or none (`link` empty) and, when that is because no
  // address of this computer can be offered to devices, why (for the user).
  struct Pairing {
    std::string link;
    WallTime expires{};
    std::vector<std::string> addresses;  // those the link offers, in its order
    std::string unreachable;
  };
  // A new one-time link and its expiry. None without a session manager or random source, and
  // none when no device could reach this computer at any of its addresses (an earlier link
  // then stops working too).
  Pairing beginPairing();
  void invalidatePairing();
  void removeDevice(const PairedDevice& device);
  void disconnect();
  void turnOffShield();
  void sendFiles(const AppFeatures::Files& files);
  void chooseFilesToSend();
  // Quit: the application ends (its end gives the desktop back).
  void quit();

  void handleSessionEvent(const SessionManager::SessionEvent& event);
  void notify(const std::string& title, const std::string& body, bool always);
  static std::string durationText(double seconds);
  // The destination the file chooser names for a device kind.
  static std::string fileDestination(KVLHello::DeviceKind kind);
  // "hostID" from the settings, created (lower-case UUID) and stored when absent.
  static std::string hostIDFrom(SettingsStore& settings);

  bool disconnectNoticePending() const { return pendingDisconnectNotice_ != nullptr; }

 signals:
  void changed();
  // Asks the application to end (after quit()).
  void quitRequested();

 private:
  void startUp();
  // The steps of startUp(), in its order.
  void readSettings();
  void createStores();
  std::optional<std::string> createSession();  // the failure text, when there is no identity
  SessionManager::Config sessionConfig(const HostIdentity& identity);
  void followDeviceStore();
  void followSession();
  void reportFileTransfers();
  void acceptDroppedFiles();
  void startListening();
  void readPermissionsAndLoginItem();
  void publish() { emit changed(); }
  InterfaceAddresses interfaces() const;
  void setStatus(const SessionManager::Status& status);
  void refreshRecent();
  void postDisconnectNotice(const std::string& device, const std::string& reason,
                            double duration);

  Services services_;
  SystemClock systemClock_;
  const Clock* clock_;

  SessionManager::Status status_;
  bool screenRecordingOK_ = false;
  bool accessibilityOK_ = false;
  bool launchAtLogin_ = false;
  bool measurementMode_ = false;
  std::string loginItemError_;
  bool bonjourActive_ = false;
  std::vector<PairedDevice> devices_;
  std::string pairedName_;
  bool notifyConnections_ = true;
  bool keepAwake_ = false;
  bool lockWhenShieldEnds_ = true;
  std::vector<ConnectionLog::Entry> recent_;
  std::vector<FileTransferItem> transfers_;

  ConnectionLog connectionLog_;
  uint32_t keepAwakeAssertion_ = 0;
  std::shared_ptr<Cancelable> pendingDisconnectNotice_;
  std::string suppressNextConnectNotice_;
  std::string hostID_;
  std::string fingerprint_;
  std::shared_ptr<DeviceStore> deviceStore_;
  std::shared_ptr<PairingManager> pairing_;
  std::unique_ptr<BonjourAdvertiser> bonjour_;
  std::shared_ptr<SessionManager> session_;
  double pairLifetime_ = 300;
};

}  // namespace tavrin
