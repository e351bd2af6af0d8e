/*
 * Builds the host's parts at start-up, keeps the state the interface shows, and turns session
 * events into log entries and notices. The constructor runs the whole start-up; afterwards
 * setters, operations and the installed callbacks change fields and publish them. The session
 * manager shares the device store and the token holder with the model, so pairing and device
 * removal act on the same objects. When the TLS identity fails there is no session manager: the
 * model still comes up with an error text, and operations that need a session test session_ first.
 * A disconnect nobody intended is announced after a delay, which a quick return of the same device
 * cancels.
 */
#include "app/host_model.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "app/app_texts.h"
#include "app/pairing_link.h"
#include "hostcore/log.h"
#include "hostcore/peer_address.h"
#include "platform/folders.h"
#include "platform/random_id.h"
#include "session/session_transport.h"
#include "transport/bonjour_advertiser.h"

namespace tavrin {
namespace {

constexpr auto kDisconnectNoticeDelay = std::chrono::seconds(30);
constexpr const char* kKeepAwakeReason = "Tavrin Host：出先から接続できるように待機中";
constexpr const char* kLogName = "korvel-host";

std::string boolText(bool value) { return value ? "true" : "false"; }

// Seconds truncated toward zero to a whole number; beyond the integers it saturates, NaN is 0.
int64_t wholeSeconds(double seconds) {
  // The tests come before the cast because converting NaN or a double beyond int64_t is undefined
  // behaviour. NaN compares false with everything, so the two bounds would let it through.
  // INT64_MAX is about 9.223e18, so the bounds lie just inside the range. Example: 61.9 gives 61
  // and -3.7 gives -3.
  if (std::isnan(seconds)) return 0;
  if (seconds >= 9.2e18) return INT64_MAX;
  if (seconds <= -9.2e18) return INT64_MIN;
  return int64_t(seconds);
}

std::string systemHostName() {
  // gethostname() need not terminate a name it had to cut short. The array starts zeroed and the
  // call gets one byte less than its size, so the last byte stays zero and the text always ends.
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') return name.data();
  return "Mac";
}

}  // namespace

// Members are initialised in the order of their declaration, so services_ is filled before clock_
// and connectionLog_ read it. They have to read the member, since the parameter `services` has
// been moved from by then. Without a clock in Services, clock_ points at this object's own
// systemClock_.
HostModel::HostModel(Services services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      clock_(services_.clock ? services_.clock : &systemClock_),
      connectionLog_(services_.supportFolder.empty()
                         ? std::filesystem::path{}
                         : services_.supportFolder / "connections.jsonl") {
  // Start-up calls the features without a null test, so the default has to be in place before
  // startUp().
  if (!services_.features) services_.features = std::make_shared<AppFeatures>();
  if (services_.hostName.empty()) services_.hostName = systemHostName();
  startUp();
}

HostModel::~HostModel() {
  // A notice still waiting is dropped here, not posted early.
  if (pendingDisconnectNotice_) pendingDisconnectNotice_->cancel();
  // The session manager posts through callbacks that hold this model by QPointer; it is
  // released before the store and the token holder it shares. Stopping it first ends all of
  // its work, so no work on its queues can hold it and the last reference goes here.
  if (session_) session_->stop();
  session_.reset();
  if (keepAwakeAssertion_ != 0 && services_.keepAwake)
    services_.keepAwake->release(keepAwakeAssertion_);
}

// Start-up, in order: settings, stores, log, the audio left by an earlier run, pairing
// lifetime, host ID, identity and session manager, devices, measurement mode, the session's
// wiring and start, then permissions, the login item, recent connections, keep-awake and
// notifications.
void HostModel::startUp() {
  readSettings();
  createStores();
  Log::open(kLogName);
  services_.features->restoreHostAudioIfLeft();
  pairLifetime_ = pairing_link::lifetimeFromArguments(services_.arguments);
  hostID_ = hostIDFrom(*services_.settings);
  // Needs the host ID and both stores from the steps above, which sessionConfig() copies into the
  // session's configuration. A failure does not stop start-up: its text waits here until the
  // status is filled in below.
  const std::optional<std::string> failure = createSession();

  devices_ = deviceStore_->all();
  measurementMode_ = false;
  for (const auto& argument : services_.arguments)
    if (argument == "--measure") measurementMode_ = true;
  if (failure) status_.detail = *failure;
  followDeviceStore();

  if (session_) {
    // The mode, the callbacks and the file hooks are all in place before startListening(), so the
    // session's first status or event already finds its receiver.
    services_.features->setMeasurementMode(*session_, measurementMode_);
    followSession();
    reportFileTransfers();
    acceptDroppedFiles();
    startListening();
  }

  readPermissionsAndLoginItem();
  refreshRecent();
  applyKeepAwake();
  if (notifyConnections_) requestNotificationPermission();
  // X11 asks nothing of the user for screen recording or input; both permissions are read
  // again each time the panel opens.
}

// Settings (their writers' side effects do not run for the start values).
void HostModel::readSettings() {
  SettingsStore& settings = *services_.settings;
  notifyConnections_ = settings.getBool("notifyConnections").value_or(true);
  keepAwake_ = settings.getBool("keepAwake").value_or(false);
  lockWhenShieldEnds_ = settings.getBool("lockWhenShieldEnds").value_or(true);
}

// Device store, pairing token holder, LAN advertiser (the connection log exists already).
void HostModel::createStores() {
  QPointer<HostModel> self(this);
  TaskRunner* main = services_.mainRunner;
  // Captures the runner pointer itself, so posting does not touch the model. Whether the model
  // still exists is tested when the work runs, not when it is posted: work queued just before the
  // model is destroyed then does nothing.
  auto post = [main, self](std::function<void()> work) {
    main->post([self, work = std::move(work)] {
      if (self) work();
    });
  };
  deviceStore_ = std::make_shared<DeviceStore>(services_.supportFolder, post, *clock_);
  pairing_ = std::make_shared<PairingManager>(*clock_);
  if (services_.advertise) bonjour_ = std::make_unique<BonjourAdvertiser>();
}

// The TLS identity and, with it, the session manager (not listening yet); without an identity
// no session manager, and the text the panel shows instead.
std::optional<std::string> HostModel::createSession() {
  std::optional<std::string> failure;
  std::optional<HostIdentity> identity;
  try {
    // Both sources of the identity report failure by throwing. The exception is turned into the
    // panel's text, `identity` stays empty, and so neither the fingerprint nor the session manager
    // is set.
    identity = services_.identity ? services_.identity() : HostIdentity::findOrCreate();
  } catch (const std::exception& e) {
    Log::error(std::string("tls identity failed: ") + e.what());
    failure = app_texts::fill(app_texts::kIdentityFailed, {e.what()});
  }
  if (identity) {
    fingerprint_ = identity->fingerprint();
    session_ = SessionManager::create(sessionConfig(*identity));
    // Runs before the model installs its own callbacks and before the session starts.
    if (services_.sessionCreated) services_.sessionCreated(session_);
  }
  return failure;
}

SessionManager::Config HostModel::sessionConfig(const HostIdentity& identity) {
  SessionManager::Config config;
  config.port = services_.port;
  config.hostID = hostID_;
  // Holds the same device store and token holder as the model. A token set in beginPairing() or a
  // device taken out in removeDevice() is therefore visible here without further wiring.
  config.trust = std::make_shared<TransportTrust>(deviceStore_, pairing_, *clock_);
  config.mainRunner = services_.mainRunner;
  config.features = services_.sessionFeatures;
  config.hostName = services_.hostName;
  // Captures a copy of the function, not the model, and asks for the interfaces anew at each call,
  // so addresses that changed since start-up are picked up.
  config.addresses = [interfaces = services_.interfaces] {
    return interfaces ? offerableAddresses(interfaces()) : offerableAddresses();
  };
  try {
    config.listener = services_.listener
                          ? services_.listener(identity)
                          : std::make_shared<TlsChannelListener>(identity.serverContext());
  } catch (const std::exception& e) {
    // A TLS context OpenSSL refuses: the listener cannot be made, so starting fails below.
    Log::error(std::string("tls context failed: ") + e.what());
  }
  return config;
}

void HostModel::followDeviceStore() {
  QPointer<HostModel> self(this);
  deviceStore_->setOnChange([self](const std::vector<PairedDevice>& list) {
    if (!self) return;
    self->devices_ = list;
    self->publish();
  });
}

// The session's status, pairings and events reach the model on the main runner.
void HostModel::followSession() {
  QPointer<HostModel> self(this);
  session_->onStatus = [self](const SessionManager::Status& status) {
    if (self) self->setStatus(status);
  };
  session_->onPaired = [self](const std::string& name) {
    if (!self) return;
    self->pairedName_ = name;
    self->publish();
  };
  session_->onSessionEvent = [self](const SessionManager::SessionEvent& event) {
    if (self) self->handleSessionEvent(event);
  };
}

// File notices and the transfer list.
void HostModel::reportFileTransfers() {
  QPointer<HostModel> self(this);
  AppFeatures::FileReports reports;
  reports.onReceived = [self](const std::filesystem::path& saved) {
    const std::string peer = self ? self->peerName() : std::string(app_texts::kDefaultPeerName);
    if (!self) return;
    // The final true posts the notice even when connection notices are switched off; that setting
    // does not cover file transfers.
    self->notify(app_texts::fill(app_texts::kReceivedTitle, {peer}),
                 app_texts::fill(app_texts::kReceivedBody, {saved.filename().string()}), true);
  };
  reports.onSent = [self](const std::string& name, bool ok, const std::string& error) {
    if (!self) return;
    const std::string peer = self->peerName();
    if (ok)
      self->notify(app_texts::fill(app_texts::kSentTitle, {peer}), name, true);
    else
      self->notify(app_texts::fill(app_texts::kSendFailedTitle, {peer}),
                   app_texts::fill(app_texts::kSendFailedBody, {name, error}), true);
  };
  reports.onChange = [self](const std::vector<FileTransferItem>& list) {
    if (!self) return;
    self->transfers_ = list;
    self->publish();
  };
  services_.features->hookFileTransfers(*session_, std::move(reports));
}

// Files dropped on the tray icon go to the connected device.
void HostModel::acceptDroppedFiles() {
  QPointer<HostModel> self(this);
  // The first function tells whether a device is connected, the second takes the files. Both test
  // `self` first, as the drop target may call them after the model is gone.
  services_.features->installDropTarget(
      [self] { return self && self->status_.connected; },
      [self](const AppFeatures::Files& files) {
        if (self) self->sendFiles(files);
      });
}

// The session manager listens, then the LAN advertiser announces it; a failure shows in the
// panel and advertises nothing.
void HostModel::startListening() {
  try {
    // Comes before the advertiser: when start() throws, control goes straight to the catch, and
    // the LAN never hears of a port nobody listens on.
    session_->start();
    if (bonjour_) {
      bonjour_->start(services_.port, hostID_);
      bonjourActive_ = bonjour_->active();
    }
  } catch (const std::exception& e) {
    status_.detail = app_texts::fill(app_texts::kStartFailed, {e.what()});
  }
}

void HostModel::readPermissionsAndLoginItem() {
  screenRecordingOK_ = services_.permissions->screenRecording();
  accessibilityOK_ = services_.permissions->accessibility();
  // Taken from the login item itself rather than from a stored setting, so a change made outside
  // the application shows up at the next start.
  launchAtLogin_ = services_.loginItem->status() == LoginItem::kEnabled;
  Log::info("login item status: " + std::to_string(services_.loginItem->status()) +
            " (1=enabled)");
}

std::string HostModel::hostIDFrom(SettingsStore& settings) {
  // A stored ID is returned as it is, which keeps the host's ID the same from run to run.
  if (auto stored = settings.getString("hostID")) return *stored;
  std::string id = randomUuid();
  settings.set("hostID", id);
  return id;
}

std::string HostModel::peerName() const {
  if (!status_.deviceName.empty()) return status_.deviceName;
  return std::string(app_texts::kDefaultPeerName);
}

void HostModel::setStatus(const SessionManager::Status& status) {
  status_ = status;
  publish();
}

// --- settings -------------------------------------------------------------------------------

void HostModel::setMeasurementMode(bool on) {
  // Unlike the settings below, this value is not stored: the next start takes it from the
  // --measure argument again.
  measurementMode_ = on;
  publish();
  if (session_) services_.features->setMeasurementMode(*session_, on);
}

void HostModel::setNotifyConnections(bool on) {
  notifyConnections_ = on;
  publish();
  services_.settings->set("notifyConnections", on);
  if (on) requestNotificationPermission();
}

void HostModel::setKeepAwake(bool on) {
  keepAwake_ = on;
  publish();
  services_.settings->set("keepAwake", on);
  applyKeepAwake();
}

void HostModel::setLockWhenShieldEnds(bool on) {
  lockWhenShieldEnds_ = on;
  publish();
  services_.settings->set("lockWhenShieldEnds", on);
}

// Brings the held assertion in line with keepAwake_; 0 means none is held. Repeated calls are
// harmless, since a second call with the same setting matches neither branch once an assertion is
// held. If acquire() returned 0, the next call with the setting on tries again.
void HostModel::applyKeepAwake() {
  if (keepAwake_ && keepAwakeAssertion_ == 0) {
    if (services_.keepAwake) keepAwakeAssertion_ = services_.keepAwake->acquire(kKeepAwakeReason);
    Log::info("keep awake on");
  } else if (!keepAwake_ && keepAwakeAssertion_ != 0) {
    if (services_.keepAwake) services_.keepAwake->release(keepAwakeAssertion_);
    keepAwakeAssertion_ = 0;
    Log::info("keep awake off");
  }
}

void HostModel::setLaunchAtLogin(bool on) {
  try {
    if (on)
      services_.loginItem->registerItem();
    else
      services_.loginItem->unregisterItem();
    loginItemError_.clear();
  } catch (const std::exception& e) {
    loginItemError_ = app_texts::fill(app_texts::kLoginItemFailed, {e.what()});
    Log::warn(std::string("login item: ") + e.what());
  }
  // Read back after success and failure alike, so the switch shows what the system reports and not
  // what was asked for. If registering throws, the error text is set and the switch keeps to the
  // actual status.
  launchAtLogin_ = services_.loginItem->status() == LoginItem::kEnabled;
  publish();
}

void HostModel::refreshPermissions() {
  screenRecordingOK_ = services_.permissions->screenRecording();
  accessibilityOK_ = services_.permissions->accessibility();
  publish();
}

void HostModel::openSettings(const std::string& anchor) {
  // X11 keeps no privacy settings to open: what the row reflects is the server itself.
  Log::info("open settings: " + anchor + " (no settings page on X11)");
}

void HostModel::requestNotificationPermission() { services_.notifier->requestPermission(); }

// --- pairing --------------------------------------------------------------------------------

InterfaceAddresses HostModel::interfaces() const {
  return services_.interfaces ? services_.interfaces() : localIPv4Addresses();
}

// Mints a token, hands it to the token holder with its expiry, and builds the link from the same
// fields. Every early return leaves `link` empty, which is how the caller recognises failure;
// `unreachable` is filled in just one of these cases, when no address can be offered.
HostModel::Pairing HostModel::beginPairing() {
  Pairing result;
  if (!session_) return result;
  // Forgets the name from an earlier pairing, so a name that appears from now on comes from a
  // pairing made after this call.
  pairedName_.clear();
  publish();
  // Read once, so the offered addresses and the reason for having none are judged from the same
  // list.
  const InterfaceAddresses own = interfaces();
  pairing_link::Fields fields;
  fields.addresses = offerableAddresses(own);
  if (fields.addresses.empty()) {
    // A link without an address leaves a device nothing to connect to.
    pairing_->invalidate();
    result.unreachable = pairing_link::unreachableReason(own);
    return result;
  }
  fields.hostID = hostID_;
  fields.hostName = services_.hostName;
  fields.port = services_.port;
  fields.fingerprint = fingerprint_;
  try {
    fields.token = PairingManager::mintToken();
  } catch (const std::exception& e) {
    Log::error(std::string("pairing token failed: ") + e.what());
    return result;
  }
  // One expiry serves both the token holder and the caller, so the time shown is the time the
  // token was registered with.
  result.expires = pairing_link::expiry(clock_->wallNow(), pairLifetime_);
  pairing_->set(fields.token, result.expires);
  result.link = pairing_link::build(fields);
  // set() and build() both read the token, so the wipe has to follow them. OPENSSL_cleanse is used
  // because a compiler may drop a plain memset on memory that is not read again.
  OPENSSL_cleanse(fields.token.data(), fields.token.size());
  result.addresses = std::move(fields.addresses);
  return result;
}

void HostModel::invalidatePairing() { pairing_->invalidate(); }

// --- devices and session --------------------------------------------------------------------

void HostModel::removeDevice(const PairedDevice& device) {
  // devices_ is not edited here. The new list arrives through the store's change callback, which
  // also publishes it.
  deviceStore_->remove(device.id);
  if (session_) session_->deviceRemoved(device.id);
  Log::info("device removed: " + device.name);
}

void HostModel::disconnect() {
  if (session_) session_->disconnect(std::string(app_texts::kDisconnectByUser));
}

void HostModel::turnOffShield() {
  if (session_) services_.features->turnOffShield(*session_);
}

void HostModel::sendFiles(const AppFeatures::Files& files) {
  // Tray drops and the file chooser both end here, so this test covers a device that left while
  // the user was still choosing files.
  if (!status_.connected || files.empty()) return;
  Log::info("send files: " + std::to_string(files.size()));
  if (session_) services_.features->sendFiles(*session_, files);
}

std::string HostModel::fileDestination(KVLHello::DeviceKind kind) {
  switch (kind) {
    case KVLHello::IPAD: return app_texts::fill(app_texts::kDestinationApple, {"iPad"});
    case KVLHello::IPHONE: return app_texts::fill(app_texts::kDestinationApple, {"iPhone"});
    case KVLHello::MAC: return std::string(app_texts::kDestinationMac);
    default: return std::string(app_texts::kDestinationOther);
  }
}

void HostModel::chooseFilesToSend() {
  if (!services_.chooseFiles) return;
  const std::string peer = peerName();
  const std::string message = app_texts::fill(
      app_texts::kChooseFilesMessage, {peer, peer, fileDestination(status_.deviceKind)});
  AppFeatures::Files files =
      services_.chooseFiles(message, std::string(app_texts::kChooseFilesConfirm));
  if (!files.empty()) sendFiles(files);
}

void HostModel::quit() {
  emit quitRequested();
}

// --- session events and notices -------------------------------------------------------------

void HostModel::refreshRecent() {
  recent_ = connectionLog_.recent(5);
  publish();
}

// Logs the event and decides on its notice. Example: an iPad drops out unintentionally at 0 s, so
// its notice is due at 30 s. If it is back at 12 s, the timer is cancelled and neither the
// disconnect nor the reconnect is announced, though both are logged. If a different device
// connects at 12 s instead, that one is announced at once and the iPad's notice still follows at
// 30 s.
void HostModel::handleSessionEvent(const SessionManager::SessionEvent& event) {
  ConnectionLog::Entry entry;
  entry.time = clock_->wallNow();
  entry.device = event.device;
  entry.via = event.via;
  entry.peer = event.peer;
  if (event.kind == SessionManager::SessionEvent::Kind::began) {
    entry.event = "connect";
    connectionLog_.append(entry);
    // Both tests are needed: a notice must still be waiting, and it must belong to the device that
    // has just connected. Devices are matched by the name in the event.
    if (pendingDisconnectNotice_ && suppressNextConnectNotice_ == event.device) {
      pendingDisconnectNotice_->cancel();
      pendingDisconnectNotice_.reset();
    } else {
      notify(app_texts::fill(app_texts::kConnectedTitle, {event.device}),
             app_texts::fill(app_texts::kConnectedBody, {event.via}), false);
    }
    suppressNextConnectNotice_.clear();
  } else {
    entry.event = "disconnect";
    entry.durationSec = wholeSeconds(event.duration);
    entry.reason = event.reason;
    connectionLog_.append(entry);
    // There is room for one waiting notice. A newer disconnect cancels the older one, so the older
    // one is not posted.
    if (pendingDisconnectNotice_) {
      pendingDisconnectNotice_->cancel();
      pendingDisconnectNotice_.reset();
    }
    // An intended end is announced at once, and the name is cleared so that the next connection
    // gets its own notice.
    if (event.intentional) {
      postDisconnectNotice(event.device, event.reason, event.duration);
      suppressNextConnectNotice_.clear();
    } else {
      QPointer<HostModel> self(this);
      // Copies the event's values, since the reference is no longer valid when the timer fires.
      auto task = [self, device = event.device, reason = event.reason,
                   duration = event.duration] {
        if (!self) return;
        self->postDisconnectNotice(device, reason, duration);
        // Cleared once the notice is out; otherwise disconnectNoticePending() would go on
        // reporting it.
        self->pendingDisconnectNotice_.reset();
        self->suppressNextConnectNotice_.clear();
      };
      suppressNextConnectNotice_ = event.device;
      pendingDisconnectNotice_ = services_.timers->after(kDisconnectNoticeDelay, std::move(task));
    }
  }
  // Comes after the append in both branches, so the list is read with the new entry already in the
  // log.
  refreshRecent();
}

void HostModel::postDisconnectNotice(const std::string& device, const std::string& reason,
                                     double duration) {
  notify(app_texts::fill(app_texts::kDisconnectedTitle, {device}),
         app_texts::fill(app_texts::kDisconnectedBody, {reason, durationText(duration)}), false);
}

void HostModel::notify(const std::string& title, const std::string& body, bool always) {
  if (!always && !notifyConnections_) return;
  Log::info("notification post (always=" + boolText(always) + ")");
  services_.notifier->post(title, body);
}

// Picks the unit from the truncated seconds and drops the remainder. Examples: 59.9 gives 59
// seconds; 125 gives 2 minutes; 3725 gives 1 hour and 2 minutes, as 3725 / 3600 is 1 and the
// remaining 125 / 60 is 2.
std::string HostModel::durationText(double seconds) {
  const int64_t s = wholeSeconds(seconds);
  if (s <= 59) return app_texts::fill(app_texts::kSeconds, {std::to_string(s)});
  if (s <= 3599) return app_texts::fill(app_texts::kMinutes, {std::to_string(s / 60)});
  return app_texts::fill(app_texts::kHoursMinutes,
                         {std::to_string(s / 3600), std::to_string((s % 3600) / 60)});
}

}  // namespace tavrin
