// Construction, the listener, acceptance of connections and the small shared operations.
#include "session/session_manager.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "hostcore/log.h"
#include "hostcore/peer_address.h"
#include "protocol/text.h"
#include "session/session_texts.h"

namespace tavrin {

namespace {
// One limit for the whole handshake, counted from acceptance; the hello does not restart it.
constexpr auto kHandshakeTimeout = std::chrono::seconds(8);
}


// The clipboard is wired only once a shared_ptr owns the manager, because weak_from_this() yields
// nothing inside the constructor.
std::shared_ptr<SessionManager> SessionManager::create(Config config) {
  auto manager = std::shared_ptr<SessionManager>(new SessionManager(std::move(config)));
  manager->wireClipboard();
  return manager;
}

// Uses the clock and timers from the configuration if given, otherwise the manager's own. Those
// passed in are used by reference and must outlive the manager.
SessionManager::SessionManager(Config config)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : static_cast<Clock&>(systemClock_)),
      timers_(config_.timers ? *config_.timers : static_cast<TimerSource&>(queueTimers_)),
      features_(config_.features) {}

// If stop() first runs here, weak references to the manager no longer lock, so the final status
// and end event reach no callback. An owner that wants them calls stop() earlier.
SessionManager::~SessionManager() { stop(); }

// Ends everything once; the atomic exchange turns a second call, such as the one from the
// destructor, into a no-op.
void SessionManager::stop() {
  if (stopped_.exchange(true)) return;
  // Sockets belong to the session queue: close them there. The session end posts its last
  // work to the input queue (releasing held keys) and to the main runner.
  queue_.sync([this] {
    // The listener stops first so that no new connection arrives while the session and the open
    // handshakes are being closed.
    if (config_.listener) config_.listener->stop();
    endSession(std::string(session_texts::kReasonConnectionLost), false, EndKind::normal);
    for (const auto& weak : handshakes_)
      if (auto channel = weak.lock(); channel && !channel->isClosed()) channel->close();
    handshakes_.clear();
  });
  // An empty sync waits for work posted earlier, here the key release from endSession. The second
  // one lets the session queue finish what that work may have posted back, and only then do both
  // queues shut down.
  inputQueue_.sync([] {});
  queue_.sync([] {});
  inputQueue_.shutdown();
  queue_.shutdown();
}

// Throws without a listener. Connections arrive on the session queue, and the first status is
// posted there too, so that status_ is read on the queue that changes it.
void SessionManager::start() {
  if (!config_.listener) throw std::runtime_error("no listener");
  std::weak_ptr<SessionManager> weak = weak_from_this();
  config_.listener->start(queue_, config_.port, [weak](std::shared_ptr<ControlChannel> channel) {
    if (auto self = weak.lock()) self->accept(std::move(channel));
  });
  Log::info("Tavrin Host listening on " + std::to_string(config_.port) + " (TLS 1.3)");
  queue_.post([weak] {
    if (auto self = weak.lock()) self->publish();
  });
}

// Takes a new connection as far as its first message; everything after that goes through
// onHandshakeMessage.
void SessionManager::accept(std::shared_ptr<ControlChannel> channel) {
  if (!isAllowedPeer(channel->peer())) {
    Log::warn("rejected connection from non-allowed address range");
    channel->close();
    return;
  }
  // The list exists so that stop() can close unfinished connections. Its entries are weak, and the
  // dead ones are cleared out at each new connection.
  std::erase_if(handshakes_, [](const auto& weak) { return weak.expired(); });
  handshakes_.push_back(channel);
  auto context = std::make_shared<Handshake>();
  std::weak_ptr<ControlChannel> weakChannel = channel;
  // The timer holds the handshake weakly: the handshake holds the timer.
  std::weak_ptr<Handshake> weakContext = context;
  context->timer = timers_.after(kHandshakeTimeout, [weakChannel, weakContext] {
    auto ch = weakChannel.lock();
    auto handshake = weakContext.lock();
    // Stages 0 and 1 are still waiting for the device, so both time out; a higher stage means the
    // handshake is over.
    if (!ch || !handshake || handshake->stage > 1) return;
    Log::warn("handshake timeout");
    if (!ch->isClosed()) ch->close();
  });
  std::weak_ptr<SessionManager> weak = weak_from_this();
  // This handler and the close handler own the handshake context, so it lives until
  // listenToControl replaces them or the channel goes away.
  channel->setOnMessage([weak, weakChannel, context](const KVLEnvelope& envelope) {
    auto self = weak.lock();
    auto ch = weakChannel.lock();
    if (!self || !ch) return;
    self->onHandshakeMessage(context, ch, envelope);
  });
  channel->setOnClose([context](const std::string&) {
    if (context->timer) context->timer->cancel();
  });
  // Started last, so no message or close can arrive before its handler is in place.
  channel->start();
}

// Ends the session at the user's side: noReconnect is true, which makes the end intentional and
// resets the file transfers.
void SessionManager::disconnect(const std::string& reason) {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  queue_.post([weak, reason] {
    if (auto self = weak.lock()) self->endSession(reason, true, EndKind::normal);
  });
}

void SessionManager::setMeasurementMode(bool on) {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  queue_.post([weak, on] {
    if (auto self = weak.lock()) self->measurementMode_ = on;
  });
}

void SessionManager::deviceRemoved(const std::string& deviceID) {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  queue_.post([weak, deviceID] {
    auto self = weak.lock();
    // The comparison runs on the session queue, so it sees the device connected at that moment.
    // Removing another device leaves the session alone.
    if (!self || self->currentDeviceID_.empty() || self->currentDeviceID_ != deviceID) return;
    self->endSession(std::string(session_texts::kReasonDeviceRemoved), true, EndKind::normal);
  });
}

void SessionManager::sendFiles(std::vector<std::filesystem::path> files) {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  queue_.post([weak, files = std::move(files)] {
    if (auto self = weak.lock()) self->features_.files->send(files);
  });
}

void SessionManager::cancelFile(const std::string& id) {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  queue_.post([weak, id] {
    if (auto self = weak.lock()) self->features_.files->cancel(id);
  });
}

void SessionManager::clearFinishedFiles() {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  queue_.post([weak] {
    if (auto self = weak.lock()) self->features_.files->clearFinished();
  });
}

// On unlock the unlock feature hears first, then the device is told, then the shield. The last two
// are informed of locking as well.
void SessionManager::lockStateChanged(bool locked) {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  queue_.post([weak, locked] {
    auto self = weak.lock();
    if (!self) return;
    if (!locked) self->features_.unlock->screenUnlocked();
    self->sendLockState(locked);
    self->features_.shield->lockStateChanged(locked);
  });
}

// Can be called from other threads, as control_ is read only inside the posted work. The message
// goes to whichever session is active when that work runs, and is dropped if there is none.
void SessionManager::sendControl(KVLEnvelope envelope) {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  queue_.post([weak, envelope = std::move(envelope)] {
    auto self = weak.lock();
    if (self && self->control_ && !self->control_->isClosed()) self->control_->send(envelope);
  });
}

void SessionManager::sendNotice(KVLNotice::Level level, const std::string& text) {
  KVLEnvelope envelope;
  envelope.mutable_notice()->set_level(level);
  envelope.mutable_notice()->set_text(protocol::validUtf8(text));
  sendControl(std::move(envelope));
}

// Reads control_ directly, so it has to be called on the session queue.
void SessionManager::sendLockState(bool locked) {
  if (!control_) return;
  Log::info(std::string("send lock state locked=") + (locked ? "true" : "false"));
  KVLEnvelope envelope;
  envelope.mutable_screen_lock_state()->set_locked(locked);
  sendControl(std::move(envelope));
}

void SessionManager::sendDisplayList() {
  auto screens = features_.screens;
  postMain([screens, kind = int(deviceKind_)] { screens->sendDisplayList(kind); });
}

// Copies the status on the session queue, so the main runner gets a snapshot and does not touch
// status_ while it changes.
void SessionManager::publish() {
  Status copy = status_;
  std::weak_ptr<SessionManager> weak = weak_from_this();
  postMain([weak, copy = std::move(copy)] {
    auto self = weak.lock();
    if (self && self->onStatus) self->onStatus(copy);
  });
}

// Without a main runner the work is dropped, so callers cannot count on it being run.
void SessionManager::postMain(std::function<void()> work) {
  if (config_.mainRunner != nullptr) config_.mainRunner->post(std::move(work));
}

std::chrono::steady_clock::time_point SessionManager::now() const { return clock_.now(); }

std::string SessionManager::hostNameForDevices() const {
  if (!config_.hostName.empty()) return protocol::validUtf8(config_.hostName);
  // gethostname may leave a truncated name without a terminator. The array is zeroed and its last
  // byte is not offered, so the text ends in any case.
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0')
    return protocol::validUtf8(name.data());
  return "Mac";
}

SessionManager::PeerCategory SessionManager::peerCategory(const std::string& peer) {
  if (peer == "127.0.0.1" || peer == "::1") return PeerCategory::local;
  if (peer.rfind("100.", 0) == 0) return PeerCategory::tailscale;
  // IPv6 text may use capitals, so FD7A:115C:A1E0::1 has to match as well.
  std::string lower(peer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (lower.rfind("fd7a:115c:a1e0:", 0) == 0) return PeerCategory::tailscale;
  return PeerCategory::homeLAN;
}

std::string SessionManager::displayName(PeerCategory category) {
  switch (category) {
    case PeerCategory::local:
      return std::string(session_texts::kViaLocal);
    case PeerCategory::tailscale:
      return std::string(session_texts::kViaTailscale);
    case PeerCategory::homeLAN:
      break;
  }
  return std::string(session_texts::kViaHomeLAN);
}

namespace {

// The line and paragraph separators U+2028 and U+2029 are named because Unicode puts them in
// neither the control nor the format category.
bool isRemovedScalar(UChar32 c) {
  if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
  const int8_t type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Calls `visit(cluster)` for each user-perceived character; stops when it returns false.
template <typename Visit>
void forEachCharacter(const icu::UnicodeString& text, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // If ICU cannot create the iterator, nothing is visited and the callers return an empty string,
  // for which the handshake has a default name.
  if (U_FAILURE(status)) return;
  it->setText(text);
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next()) {
    if (!visit(icu::UnicodeString(text, start, end - start))) return;
  }
}

}  // namespace

// Drops each character that contains a control or format scalar, then keeps at most 64. "Pad", a
// line break and "1" become "Pad1"; an emoji built with zero-width joiners goes as a whole,
// because the joiner is a format scalar.
std::string SessionManager::cleanDeviceName(const std::string& name) {
  const auto text = icu::UnicodeString::fromUTF8(name);
  icu::UnicodeString kept;
  size_t count = 0;
  forEachCharacter(text, [&](const icu::UnicodeString& cluster) {
    for (int32_t i = 0; i < cluster.length(); i = cluster.moveIndex32(i, 1))
      if (isRemovedScalar(cluster.char32At(i))) return true;
    kept += cluster;
    // Only kept characters count: the 64th makes this false and ends the walk, while dropped ones
    // return true above without counting.
    return ++count < 64;
  });
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// Cuts between user-perceived characters, so a letter with a combining accent counts as one and is
// not split, as it could be by a cut at a byte position.
std::string SessionManager::firstCharacters(const std::string& text, size_t count) {
  const auto unicode = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString kept;
  size_t taken = 0;
  // The visitor appends before it compares, so a count of 0 would otherwise still let one
  // character through.
  if (count == 0) return {};
  forEachCharacter(unicode, [&](const icu::UnicodeString& cluster) {
    kept += cluster;
    return ++taken < count;
  });
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// Takes an int because a newer device can send a kind this build does not know; the number then
// appears in the log text.
std::string SessionManager::deviceKindName(int kind) {
  switch (kind) {
    case KVLHello::ANDROID:
      return "android";
    case KVLHello::IPAD:
      return "ipad";
    case KVLHello::ANDROID_PHONE:
      return "androidPhone";
    case KVLHello::MAC:
      return "mac";
    case KVLHello::IPHONE:
      return "iphone";
    default:
      return "UNRECOGNIZED(" + std::to_string(kind) + ")";
  }
}

}  // namespace tavrin
