// The transfer model: the file channel, the routing of its messages, the finished rows and
// the list the application shows.
#include "features/file_transfer_manager.h"

#include <algorithm>

#include "features/file_transfer_texts.h"
#include "hostcore/log.h"
#include "platform/folders.h"
#include "protocol/text.h"

namespace tavrin {

namespace fs = std::filesystem;

// The object must be owned by a shared_ptr, because attach(), postMain() and postSession() use
// weak_from_this(), which yields nothing otherwise.
std::shared_ptr<FileTransferManager> FileTransferManager::create(Config config) {
  return std::shared_ptr<FileTransferManager>(new FileTransferManager(std::move(config)));
}

FileTransferManager::FileTransferManager(Config config) : config_(std::move(config)) {
  // A queue of its own is made only when the config brings none. The destructor shuts down just
  // that one and leaves a supplied queue to its owner.
  if (config_.io == nullptr) ownIo_ = std::make_unique<SerialQueue>("korvel.files.io");
  io_ = config_.io ? config_.io : ownIo_.get();
  if (config_.incomingFolder.empty())
    config_.incomingFolder = folders::applicationSupport() / "incoming";
  if (!config_.downloads) config_.downloads = [] { return folders::downloads(); };
  // Remembered before the default is filled in, because only the default folder calls for the
  // sweep at the end.
  const bool ownClipFolder = !config_.clipFolder;
  if (ownClipFolder) config_.clipFolder = [] { return folders::clipTemp(); };
  if (!config_.freeSpace) config_.freeSpace = [](const Path& p) { return file_store::freeSpace(p); };
  if (!config_.mimeType) config_.mimeType = [](const Path& p) { return file_store::mimeType(p); };
  // The clean-up needs the folders settled above, so it comes after the defaults.
  file_store::cleanOldParts(config_.incomingFolder, std::chrono::system_clock::now());
  discardLeftClipImages(config_.clipFolder());
  // Without a runtime folder each run has a clipboard folder of its own in the temporary folder;
  // those of earlier runs that ended without removing theirs are found there.
  if (ownClipFolder) folders::sweepEarlierClipTemps(isClipImageName);
}

FileTransferManager::~FileTransferManager() {
  // Work still queued on the io queue holds the manager only weakly; a running hash stops.
  stopping_->store(true);
  if (ownIo_) ownIo_->shutdown();
  for (const auto& o : outgoing_) discardTemp(*o);  // clipboard images queued to the end
}

// Must come before attach(), detach(), publish() or postSession(), which use the clock or the
// runner without checking. Runner, timers and clock are kept by address and have to outlive their
// use here.
void FileTransferManager::bind(TaskRunner& session, TimerSource& timers, const Clock& clock,
                               std::weak_ptr<const void> owner) {
  session_ = &session;
  // Records whether a live owner was given at all. postSession() needs this to tell a session
  // without an owner from one whose owner has gone.
  ownedSession_ = !owner.expired();
  sessionOwner_ = std::move(owner);
  timers_ = &timers;
  clock_ = &clock;
  pacingNext_ = clock.now();
  lastPublish_ = clock.now();
}

void FileTransferManager::setClipboardHooks(std::function<void(std::vector<uint8_t>)> onImage,
                                            std::function<bool()> accept) {
  // Both hooks change under one lock, so a reader holding it sees a matching pair.
  std::lock_guard lock(hooksMutex_);
  onClipboardImage_ = std::move(onImage);
  acceptClipboard_ = std::move(accept);
}

void FileTransferManager::attach(std::shared_ptr<ControlChannel> channel, double rateBytesPerSec) {
  // The old channel is dropped first, which fails its incoming transfers and puts its interrupted
  // outgoing ones back to waiting.
  if (channel_) detach();
  channel_ = std::move(channel);
  rate_ = rateBytesPerSec;
  std::weak_ptr<FileTransferManager> weak = weak_from_this();
  // The callbacks are stored in the channel, so a strong reference to it would keep it alive in a
  // cycle.
  std::weak_ptr<ControlChannel> weakChannel = channel_;
  channel_->setOnMessage([weak, weakChannel](const KVLEnvelope& envelope) {
    auto self = weak.lock();
    auto channel = weakChannel.lock();
    // Ignores a message from a channel that has been replaced since the callback was set.
    if (self && channel && channel == self->channel_) self->handle(envelope);
  });
  channel_->setOnClose([weak, weakChannel](const std::string& reason) {
    auto self = weak.lock();
    auto channel = weakChannel.lock();
    if (!self || !channel || channel != self->channel_) return;
    Log::info("file channel closed: " + reason);
    self->detach();
  });
  Log::info("file channel attached");
  pump();
}

// Ends the use of the channel but keeps the outgoing queue, so that a later attach() can go on
// with it. Incoming transfers cannot wait and become failed rows. Works without a channel too,
// which reset() relies on.
void FileTransferManager::detach() {
  if (channel_) {
    // Callbacks go before close(), so closing cannot lead back into detach().
    channel_->setOnMessage(nullptr);
    channel_->setOnClose(nullptr);
    if (!channel_->isClosed()) channel_->close();
    channel_.reset();
  }
  for (const auto& o : outgoing_) {
    o->handle.reset();
    // The next channel knows nothing of the earlier offer, so the file has to be offered again.
    // Only sending and verifying fall back to waiting; a file still being prepared keeps its
    // state.
    o->offered = false;
    if (o->state.kind == State::Kind::sending || o->state.kind == State::Kind::verifying)
      o->state = State::of(State::Kind::waiting);
  }
  for (const auto& [id, i] : incoming_) {
    i->handle.reset();
    finish(rowOf(*i, State::failed(std::string(file_texts::kChannelLost))));
  }
  incoming_.clear();
  publish(true);
}

void FileTransferManager::reset() {
  // Comes first so that incoming rows carry the lost-channel text; the outgoing ones that detach()
  // kept are then failed as disconnected.
  detach();
  for (const auto& o : outgoing_) {
    // A hash still under way must not bring the file back once it is gone.
    o->cancelled = true;
    finish(rowOf(*o, State::failed(std::string(file_texts::kDisconnected))));
    discardTemp(*o);
  }
  outgoing_.clear();
  publish(true);
}

// Outgoing transfers are searched first. An unknown id cancels nothing, but the list is still
// published and the queue pumped.
void FileTransferManager::cancel(const std::string& id) {
  if (auto o = findOutgoing(id)) {
    cancelOutgoing(o);
  } else if (auto it = incoming_.find(id); it != incoming_.end()) {
    cancelIncoming(it->second);
  }
  publish(true);
  pump();
}

void FileTransferManager::clearFinished() {
  finished_.clear();
  publish(true);
}

void FileTransferManager::handle(const KVLEnvelope& envelope) {
  switch (envelope.msg_case()) {
    case KVLEnvelope::kFileOffer:
      onOffer(envelope.file_offer());
      break;
    case KVLEnvelope::kFileAccept:
      onAccept(envelope.file_accept());
      return;  // publishes itself when it acts
    case KVLEnvelope::kFileChunk:
      onChunk(envelope.file_chunk());
      // Chunks come in large numbers, so their progress is published at a limited rate; the cases
      // that leave the switch by `break` publish at once.
      publish(false);
      return;
    case KVLEnvelope::kFileEnd:
      onEnd(envelope.file_end().id());
      break;
    case KVLEnvelope::kFileResult:
      onResult(envelope.file_result());
      return;  // publishes itself when it acts
    case KVLEnvelope::kFileCancel: {
      const auto& message = envelope.file_cancel();
      if (auto o = findOutgoing(message.id()))
        onOutgoingCancel(o, message.reason());
      else if (auto it = incoming_.find(message.id()); it != incoming_.end())
        onIncomingCancel(it->second, message.reason());
      break;
    }
    default:
      break;
  }
  publish(true);
}

void FileTransferManager::finish(Item item) {
  // Removing an earlier row with the same id keeps one row per transfer. The newest stands in
  // front, so the limit drops the oldest.
  std::erase_if(finished_, [&](const Item& row) { return row.id == item.id; });
  finished_.push_front(std::move(item));
  while (finished_.size() > kFinishedRows) finished_.pop_back();
}

void FileTransferManager::publish(bool force) {
  const auto now = clock_->now();
  // A skipped update is not queued, but nothing is lost for good: each publish rebuilds the full
  // list, so the next one includes it.
  if (!force && now < lastPublish_ + kPublishInterval) return;
  lastPublish_ = now;
  std::vector<Item> list;
  for (const auto& o : outgoing_) list.push_back(rowOf(*o, o->state));
  for (const auto& [id, i] : incoming_) list.push_back(rowOf(*i, i->state));
  list.insert(list.end(), finished_.begin(), finished_.end());
  std::erase_if(list, [](const Item& row) { return row.clipboard; });
  // The list moves into the posted work, so the main runner reads a snapshot and not the
  // containers that change here.
  postMain([list = std::move(list)](FileTransferManager& self) {
    if (self.reports_.onChange) self.reports_.onChange(list);
  });
}

void FileTransferManager::sendOnChannel(const KVLEnvelope& envelope) {
  // Without an open channel the message is dropped silently.
  if (channel_ && !channel_->isClosed()) channel_->send(envelope);
}

void FileTransferManager::reject(const std::string& id, std::string_view reason) {
  KVLEnvelope envelope;
  envelope.mutable_file_cancel()->set_id(id);
  envelope.mutable_file_cancel()->set_reason(std::string(reason));
  sendOnChannel(envelope);
}

void FileTransferManager::postMain(std::function<void(FileTransferManager&)> work) {
  // Without a main runner no reports are delivered.
  if (config_.main == nullptr) return;
  // Queued work does not keep the manager alive and does nothing once it is gone.
  std::weak_ptr<FileTransferManager> weak = weak_from_this();
  config_.main->post([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void FileTransferManager::postSession(std::function<void(FileTransferManager&)> work) {
  // The session queue belongs to its owner; once the owner is gone, so is the queue.
  auto owner = sessionOwner_.lock();
  // A session bound without an owner is posted to regardless. Otherwise the local `owner` keeps
  // the owner alive until post() has returned.
  if (ownedSession_ && !owner) return;
  std::weak_ptr<FileTransferManager> weak = weak_from_this();
  session_->post([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// The state is passed separately from the transfer, so detach() and reset() can make a failed row
// without first changing the transfer itself.
FileTransferManager::Item FileTransferManager::rowOf(const Outgoing& o, State state) {
  return Item{o.id, o.name, o.size, o.sent, true, std::move(state), std::nullopt, o.clipboard};
}

FileTransferManager::Item FileTransferManager::rowOf(const Incoming& i, State state,
                                                     std::optional<Path> saved) {
  // Progress is the bytes written so far, where the outgoing row uses the bytes sent.
  return Item{i.id, i.name, i.size, i.written, false, std::move(state), std::move(saved),
              i.clipboard};
}

}  // namespace tavrin
