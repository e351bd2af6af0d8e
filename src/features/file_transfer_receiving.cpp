// Receiving: offer checks, partial files named by their content (so a broken reception
// resumes), chunks strictly in order, SHA-256 verification and the move into Downloads, or
// the hand-over of a clipboard image.
#include <cstdio>

#include "features/file_transfer_manager.h"
#include "features/file_transfer_texts.h"
#include "hostcore/log.h"
#include "platform/folders.h"

namespace tavrin {

namespace {

constexpr auto kPrivateFolder = std::filesystem::perms::owner_all;

}  // namespace

std::optional<std::string_view> FileTransferManager::refusal(const KVLFileOffer& offer) {
  if (offer.sha256().size() != 32 || offer.id().empty() ||
      file_store::characterCount(offer.id()) > kMaxIdCharacters)
    return file_texts::kMalformedOffer;
  if (auto it = incoming_.find(offer.id()); it != incoming_.end()) {
    if (it->second->state.kind == State::Kind::verifying) return file_texts::kVerifying;
    incoming_.erase(it);  // dropped without a row; its partial file stays for this offer
  }
  if (offer.size() > kMaxFileSize) return file_texts::kTooLarge;
  if (offer.clipboard()) {
    std::function<bool()> accept;
    {
      std::lock_guard lock(hooksMutex_);
      accept = acceptClipboard_;
    }
    if (!accept || !accept()) return file_texts::kClipboardOff;
    if (offer.size() > kMaxClipboardImage) return file_texts::kClipboardTooLarge;
  }
  if (auto space = config_.freeSpace(config_.downloads());
      space && *space < 2 * offer.size() + kSpaceMargin)
    return file_texts::kNoSpace;
  return std::nullopt;
}

void FileTransferManager::onOffer(const KVLFileOffer& offer) {
  const std::string name = file_store::safeName(offer.name());
  if (auto reason = refusal(offer)) return reject(offer.id(), *reason);
  if (!folders::ensureDirectory(config_.incomingFolder, kPrivateFolder))
    return reject(offer.id(), file_texts::kCannotSave);
  const Path part = config_.incomingFolder / file_store::partName(offer.sha256(), offer.size());
  // Two receptions of the same content would write the same partial file: the older ends.
  if (verifyingParts_.contains(part)) return reject(offer.id(), file_texts::kVerifying);
  for (const auto& [id, older] : incoming_) {
    if (older->part != part) continue;
    endIncoming(IncomingPtr(older), file_texts::kTakenOver, file_texts::kTakenOver);
    break;
  }
  auto partial = file_store::openPartial(part, offer.size());
  if (!partial) return reject(offer.id(), file_texts::kCannotSave);

  auto i = std::make_shared<Incoming>();
  i->id = offer.id();
  i->name = name;
  i->size = offer.size();
  i->sha = offer.sha256();
  i->part = part;
  i->handle = std::move(partial->fd);
  i->written = partial->offset;
  i->startOffset = partial->offset;
  i->started = clock_->now();
  i->clipboard = offer.clipboard();
  incoming_[i->id] = i;
  Log::info("file incoming " + std::to_string(i->size) + " bytes from " +
            std::to_string(i->written));
  KVLEnvelope envelope;
  envelope.mutable_file_accept()->set_id(i->id);
  envelope.mutable_file_accept()->set_offset(i->written);
  sendOnChannel(envelope);
}

void FileTransferManager::onChunk(const KVLFileChunk& chunk) {
  auto it = incoming_.find(chunk.id());
  if (it == incoming_.end() || !it->second->handle) return;
  IncomingPtr i = it->second;
  const uint64_t count = chunk.data().size();
  if (chunk.offset() != i->written || count > i->size - i->written)
    return endIncoming(i, file_texts::kOutOfPlace, file_texts::kOutOfPlace);
  if (!file_store::writeAll(i->handle.get(), chunk.data()))
    return endIncoming(i, file_texts::kCannotWriteToDevice, file_texts::kCannotWrite);
  i->written += count;
}

// Ends a reception that is still receiving; its partial file stays for a later offer.
void FileTransferManager::endIncoming(IncomingPtr i, std::string_view toDevice,
                                      std::string_view row) {
  i->handle.reset();
  incoming_.erase(i->id);
  reject(i->id, toDevice);
  finish(rowOf(*i, State::failed(std::string(row))));
  publish(true);  // a state change is shown at once, even amid throttled chunk progress
}

void FileTransferManager::onEnd(const std::string& id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end() || it->second->state.kind == State::Kind::verifying) return;
  IncomingPtr i = it->second;
  i->handle.reset();
  i->state = State::of(State::Kind::verifying);
  publish(true);
  if (i->written == i->size) return verify(i);
  incoming_.erase(it);
  KVLEnvelope envelope;
  auto* result = envelope.mutable_file_result();
  result->set_id(id);
  result->set_ok(false);
  result->set_error(std::string(file_texts::kSizeMismatch));
  sendOnChannel(envelope);
  finish(rowOf(*i, State::failed(std::string(file_texts::kSizeMismatch))));
}

void FileTransferManager::verify(const IncomingPtr& i) {
  verifyingParts_.insert(i->part);
  std::weak_ptr<FileTransferManager> weak = weak_from_this();
  // The record's constant fields and its abandoned flag are read on io; nothing else of it.
  io_->post([weak, i, downloads = config_.downloads(), stopping = stopping_] {
    auto outcome = verifyOnIo(*i, downloads, *stopping);
    if (!outcome) return;  // the host is quitting: the partial file stays
    auto self = weak.lock();
    if (!self) return;
    self->postSession([i, outcome = std::move(*outcome)](FileTransferManager& m) mutable {
      m.verified(i, std::move(outcome));
    });
  });
}

std::optional<FileTransferManager::Verified> FileTransferManager::verifyOnIo(
    const Incoming& i, const Path& downloads, const std::atomic<bool>& stopping) {
  auto digest = file_store::hashFile(i.part, true, [&] { return stopping.load() || i.abandoned; });
  if (!digest && stopping.load()) return std::nullopt;
  Verified outcome;
  if (i.abandoned) return outcome;  // the cancel keeps or removes the partial file itself
  outcome.ok = digest && digest->size == i.size && digest->sha256 == i.sha;
  std::error_code ec;
  if (outcome.ok && i.clipboard) {
    outcome.image = file_store::readWhole(i.part, kMaxClipboardImage);
    std::filesystem::remove(i.part, ec);
  } else if (outcome.ok) {
    outcome.saved = file_store::moveIntoFolder(i.part, i.name, downloads);
  } else {
    std::filesystem::remove(i.part, ec);
  }
  return outcome;
}

void FileTransferManager::verified(IncomingPtr i, Verified outcome) {
  // Only this very record leaves the list: a newer offer may use the same id by now.
  if (auto it = incoming_.find(i->id); it != incoming_.end() && it->second == i)
    incoming_.erase(it);
  verifyingParts_.erase(i->part);
  if (i->abandoned) {
    // The cancel ended the row and answered the device already. A move that was under way
    // when it came is undone, so the cancelled file is not left in Downloads.
    std::error_code ec;
    if (outcome.saved) std::filesystem::remove(*outcome.saved, ec);
    return;
  }
  std::string error;
  if (!outcome.ok)
    error = file_texts::kCorrupt;
  else if (i->clipboard && !outcome.image)
    error = file_texts::kCannotReadImage;
  else if (!i->clipboard && !outcome.saved)
    error = file_texts::kCannotSaveToDownloads;

  KVLEnvelope envelope;
  auto* result = envelope.mutable_file_result();
  result->set_id(i->id);
  result->set_ok(error.empty());
  result->set_error(error);
  if (outcome.saved) result->set_saved_name(outcome.saved->filename().string());
  sendOnChannel(envelope);
  finish(rowOf(*i, error.empty() ? State::of(State::Kind::done) : State::failed(error),
               outcome.saved));

  const double seconds = std::chrono::duration<double>(clock_->now() - i->started).count();
  const double megabytes = double(i->written - i->startOffset) / 1'000'000.0;
  char line[160];
  std::snprintf(line, sizeof line, "file received ok=%s %.1f MB in %.1f s (%.1f Mbps)",
                error.empty() ? "true" : "false", megabytes, seconds,
                megabytes * 8 / std::max(0.001, seconds));
  Log::info(line);

  if (outcome.saved) {
    postMain([saved = *outcome.saved](FileTransferManager& m) {
      if (m.reports_.onReceived) m.reports_.onReceived(saved);
    });
  }
  if (outcome.image) {
    postMain([image = std::move(*outcome.image)](FileTransferManager& m) {
      std::function<void(std::vector<uint8_t>)> onImage;
      {
        std::lock_guard lock(m.hooksMutex_);
        onImage = m.onClipboardImage_;
      }
      if (onImage) onImage(std::vector<uint8_t>(image.begin(), image.end()));
    });
  }
  publish(true);
}

// A cancel from the device; the partial file stays so that the device can resume.
void FileTransferManager::onIncomingCancel(IncomingPtr i, const std::string& reason) {
  i->abandoned = true;  // a verification under way stops and its result is discarded
  i->handle.reset();
  incoming_.erase(i->id);
  finish(rowOf(*i, State::failed(reason.empty() ? std::string(file_texts::kCancelledByDevice)
                                                : reason)));
}

// The user's cancel, also while the file is being verified: the row ends and the device is
// told at once, and the partial file goes.
void FileTransferManager::cancelIncoming(IncomingPtr i) {
  i->abandoned = true;
  i->handle.reset();
  std::error_code ec;
  std::filesystem::remove(i->part, ec);
  incoming_.erase(i->id);
  reject(i->id, file_texts::kCancelledHereToDevice);
  finish(rowOf(*i, State::failed(std::string(file_texts::kCancelledHere))));
}

}  // namespace tavrin
