// Sending: the queue of local files and clipboard images, hashing, the offer, paced chunks
// from the offset the device asks for, and the end of each file.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "features/file_transfer_manager.h"
#include "features/file_transfer_texts.h"
#include "hostcore/log.h"
#include "platform/random_id.h"
#include "protocol/text.h"

#include <fcntl.h>
#include <unistd.h>

namespace tavrin {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

// Clipboard images are "Mac-XXXXXXXX.png" in their temporary folder.
constexpr std::string_view kClipPrefix = "Mac-";
constexpr std::string_view kClipSuffix = ".png";

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold. For example "3f2a91bc-77d0" with a count of 8 becomes "3F2A91BC".
std::string upperPrefix(const std::string& uuid, size_t count) {
  std::string out = uuid.substr(0, count);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Folders, missing paths and paths whose check fails are skipped one by one, so one bad entry does
// not stop the rest.
void FileTransferManager::send(const std::vector<Path>& files) {
  if (!bound()) return;
  for (const auto& url : files) {
    std::error_code ec;
    if (!std::filesystem::exists(url, ec) || std::filesystem::is_directory(url, ec)) {
      Log::info("file send skipped (folder or missing)");
      continue;
    }
    queueFile(url, false);
  }
  publish(true);
}

// The record joins the queue before it is hashed, so files keep the order they were picked in,
// however long each hash takes.
FileTransferManager::OutgoingPtr FileTransferManager::queueFile(Path url, bool clipboard) {
  auto o = std::make_shared<Outgoing>();
  o->id = randomUuid();
  // The name is read before the move below empties the path.
  o->name = url.filename().string();
  o->url = std::move(url);
  o->clipboard = clipboard;
  o->startedAt = clock_->now();
  outgoing_.push_back(o);
  prepare(o);
  return o;
}

// Entry check for the calls that queue files: queueFile() reads the clock and prepare() posts back
// to the session queue, so neither may run before bind().
bool FileTransferManager::bound() const {
  if (session_ == nullptr) Log::warn("file send dropped: transfers are not bound to a session");
  return session_ != nullptr;
}

// Hashes on io and brings the result back through prepared(). The closure keeps the record alive
// but holds the manager weakly, and it works on its own copy of the path, so io touches no
// session-queue state.
void FileTransferManager::prepare(const OutgoingPtr& o) {
  std::weak_ptr<FileTransferManager> weak = weak_from_this();
  io_->post([weak, o, url = o->url, stopping = stopping_] {
    auto digest = file_store::hashFile(url, false, [&] { return stopping->load(); });
    auto self = weak.lock();
    if (!self) return;
    self->postSession([o, digest = std::move(digest)](FileTransferManager& m) {
      m.prepared(o, digest);
    });
  });
}

void FileTransferManager::prepared(const OutgoingPtr& o, std::optional<file_store::Digest> digest) {
  // A cancelled record has already left the queue, so its late hash must not bring it back.
  if (o->cancelled) return;
  if (digest) {
    // Size and hash come from the same read, so the offer describes exactly the bytes that were
    // hashed.
    o->size = digest->size;
    o->sha = std::move(digest->sha256);
    o->state = State::of(State::Kind::waiting);
  } else {
    removeOutgoing(o);
    finish(rowOf(*o, State::failed(std::string(file_texts::kCannotRead))));
  }
  publish(true);
  // Needed on both paths: either this file may now be offered, or its failure has made way for the
  // next.
  pump();
}

// Only the front file is ever offered, and it stays in front until it ends, which keeps transfers
// one at a time. If the front is still being hashed nothing happens, even when later files are
// ready; prepared() calls again.
void FileTransferManager::pump() {
  if (!channel_ || outgoing_.empty()) return;
  const OutgoingPtr o = outgoing_.front();
  if (o->offered || !o->sha) return;
  o->offered = true;
  o->state = State::of(State::Kind::waiting);
  KVLEnvelope envelope;
  auto* offer = envelope.mutable_file_offer();
  offer->set_id(o->id);
  // A file name here may hold any bytes, while a protobuf string field must be valid UTF-8.
  offer->set_name(protocol::validUtf8(o->name));
  offer->set_size(o->size);
  offer->set_sha256(*o->sha);
  offer->set_mime(config_.mimeType(o->url));
  offer->set_clipboard(o->clipboard);
  sendOnChannel(envelope);
  Log::info("file offer " + std::to_string(o->size) + " bytes");
}

void FileTransferManager::onAccept(const KVLFileAccept& accept) {
  if (outgoing_.empty()) return;
  OutgoingPtr o = outgoing_.front();
  // A repeated or late accept is ignored; restarting a file already being sent would break the
  // chunk order.
  if (o->id != accept.id() || !o->offered || o->handle || o->state.kind != State::Kind::waiting)
    return;
  startSending(o, accept.offset());
  publish(true);
}

void FileTransferManager::startSending(const OutgoingPtr& o, uint64_t offset) {
  // An offset equal to the size is valid: the device holds everything, and the first step sends
  // only the end message.
  if (offset > o->size) return failUnreadable(o);
  file_store::UniqueFd fd(::open(o->url.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failUnreadable(o);
  if (::lseek(fd.get(), off_t(offset), SEEK_SET) < 0) return failUnreadable(o);
  o->handle = std::move(fd);
  o->sent = offset;
  o->state = State::of(State::Kind::sending);
  o->startedAt = clock_->now();
  o->startOffset = offset;
  // A new number makes chunk callbacks and timers left from an earlier run of the same file stop
  // at the check in sendNextChunk().
  o->run = ++nextRun_;
  pacingNext_ = clock_->now();
  Log::info("file sending from " + std::to_string(offset));
  sendNextChunk(o, o->run);
}

// One step of the sending loop: read a chunk, hand it to the channel, wait for chunkProcessed()
// and its timer, then come back. With 200,000 bytes resumed at 131,072, the steps send 65,536
// bytes, then 3,392, then the end message.
void FileTransferManager::sendNextChunk(const OutgoingPtr& o, uint64_t run) {
  if (!channel_ || o->cancelled || outgoing_.empty() || outgoing_.front() != o || !o->handle ||
      o->run != run)
    return;
  if (o->sent >= o->size) {
    // The file stays at the front while the device verifies it, so the next offer waits for
    // onResult().
    o->handle.reset();
    o->state = State::of(State::Kind::verifying);
    KVLEnvelope envelope;
    envelope.mutable_file_end()->set_id(o->id);
    sendOnChannel(envelope);
    publish(true);
    return;
  }
  const uint64_t left = o->size - o->sent;
  auto data = file_store::readSome(o->handle.get(), size_t(std::min<uint64_t>(kChunkSize, left)));
  // An empty read before the end means the file has shrunk since it was hashed.
  if (!data || data->empty()) {
    reject(o->id, file_texts::kCannotReadToDevice);
    removeOutgoing(o);
    finish(rowOf(*o, State::failed(std::string(file_texts::kReadFailed))));
    publish(true);
    pump();
    return;
  }
  // Taken before the data is moved into the message. A short read is fine, since the next offset
  // follows the count.
  const size_t count = data->size();
  KVLEnvelope envelope;
  auto* chunk = envelope.mutable_file_chunk();
  chunk->set_id(o->id);
  chunk->set_offset(o->sent);
  chunk->set_data(std::move(*data));
  o->sent += count;
  std::weak_ptr<FileTransferManager> weak = weak_from_this();
  std::weak_ptr<Outgoing> weakFile = o;
  channel_->sendThen(envelope, [weak, weakFile, run, count] {
    auto self = weak.lock();
    auto file = weakFile.lock();
    if (self && file) self->chunkProcessed(file, run, count);
  });
}

// Books the chunk's time at the current rate: at 5,000,000 bytes per second, 65,536 bytes take
// about 13 ms. After a stall the schedule may lag by at most 200 ms, so about 15 chunks go without
// delay before pacing resumes.
void FileTransferManager::chunkProcessed(const OutgoingPtr& o, uint64_t run, size_t bytes) {
  using namespace std::chrono;
  const auto dt = duration_cast<nanoseconds>(duration<double>(double(bytes) / std::max(rate_, 1.0)));
  const auto now = clock_->now();
  pacingNext_ = std::max(pacingNext_, now - duration_cast<steady_clock::duration>(kPacingCredit)) +
                duration_cast<steady_clock::duration>(dt);
  publish(false);
  std::weak_ptr<FileTransferManager> weak = weak_from_this();
  std::weak_ptr<Outgoing> weakFile = o;
  const auto delay = std::max(pacingNext_ - now, steady_clock::duration::zero());
  timers_->after(delay, [weak, weakFile, run] {
    auto self = weak.lock();
    auto file = weakFile.lock();
    if (self && file) self->sendNextChunk(file, run);
  });
}

void FileTransferManager::failUnreadable(OutgoingPtr o) {
  removeOutgoing(o);
  reject(o->id, file_texts::kCannotReadToDevice);
  finish(rowOf(*o, State::failed(std::string(file_texts::kCannotRead))));
  publish(true);
  pump();
}

// Taken by value on purpose: the copy keeps the record alive, and stays valid for comparison,
// while the queue drops its own.
void FileTransferManager::removeOutgoing(OutgoingPtr o) {
  o->handle.reset();
  std::erase(outgoing_, o);
}

FileTransferManager::OutgoingPtr FileTransferManager::findOutgoing(const std::string& id) const {
  for (const auto& o : outgoing_)
    if (o->id == id) return o;
  return nullptr;
}

// Searches by id and accepts any state, so the device can end a file before all of it is sent. An
// unknown id, such as that of a cancelled file, is ignored.
void FileTransferManager::onResult(const KVLFileResult& result) {
  OutgoingPtr o = findOutgoing(result.id());
  if (!o) return;
  removeOutgoing(o);
  State state = State::of(State::Kind::done);
  if (!result.ok())
    state = State::failed(result.error().empty() ? std::string(file_texts::kFailed)
                                                 : result.error());
  finish(rowOf(*o, state));
  const double seconds = secondsSince(o->startedAt, clock_->now());
  // Counts only this run's bytes, so a resumed file does not show an inflated speed.
  const double megabytes = double(o->sent - o->startOffset) / 1'000'000.0;
  char line[200];
  std::snprintf(line, sizeof line,
                "file sent result ok=%s %.1f MB in %.1f s (%.1f Mbps, cap %.0f Mbps)",
                result.ok() ? "true" : "false", megabytes, seconds,
                megabytes * 8 / std::max(0.001, seconds), rate_ * 8 / 1'000'000.0);
  Log::info(line);
  discardTemp(*o);
  if (!o->clipboard) {
    postMain([name = o->name, ok = result.ok(), error = result.error()](FileTransferManager& m) {
      if (m.reports_.onSent) m.reports_.onSent(name, ok, error);
    });
  }
  publish(true);
  pump();
}

void FileTransferManager::onOutgoingCancel(OutgoingPtr o, const std::string& reason) {
  // Makes prepared() drop a hash still running for this file.
  o->cancelled = true;
  removeOutgoing(o);
  finish(rowOf(*o, State::failed(reason.empty() ? std::string(file_texts::kCancelledByDevice)
                                                : reason)));
  discardTemp(*o);
  pump();
}

void FileTransferManager::cancelOutgoing(OutgoingPtr o) {
  o->cancelled = true;
  o->handle.reset();
  // A file not yet offered is unknown to the device, so there is nothing to tell it.
  if (o->offered) reject(o->id, file_texts::kCancelledHereToDevice);
  removeOutgoing(o);
  finish(rowOf(*o, State::failed(std::string(file_texts::kCancelledHere))));
  discardTemp(*o);
}

void FileTransferManager::discardTemp(const Outgoing& o) {
  // Only clipboard images are the manager's own files; a file the user picked must never be
  // deleted here.
  if (!o.clipboard) return;
  std::error_code ec;
  std::filesystem::remove(o.url, ec);
}

bool FileTransferManager::isClipImageName(const std::string& name) {
  return name.starts_with(kClipPrefix) && name.ends_with(kClipSuffix);
}

// The folder in the runtime folder is the same from one run to the next: images a run still had
// queued when it ended are offered no more.
void FileTransferManager::discardLeftClipImages(const Path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  // If the folder cannot be opened, the iterator equals the end and the loop does not run.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (isClipImageName(entry.path().filename().string()))
      std::filesystem::remove(entry.path(), ec);
  }
}

// An image already offered is left to finish; those still waiting are dropped without a row in the
// list.
void FileTransferManager::sendClipboardImage(std::vector<uint8_t> png) {
  if (!bound()) return;
  for (const auto& o : outgoing_) {
    if (!o->clipboard || o->offered) continue;
    o->cancelled = true;
    discardTemp(*o);
  }
  // Removed after the loop, because erasing inside it would invalidate its iterators.
  std::erase_if(outgoing_, [](const OutgoingPtr& o) { return o->clipboard && o->cancelled; });
  const Path folder = config_.clipFolder();
  const Path file =
      folder / (std::string(kClipPrefix) + upperPrefix(randomUuid(), 8) + std::string(kClipSuffix));
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (folder.empty() || !file_store::writeNewPrivateFile(file, bytes)) {
    Log::warn("clipboard image: cannot write temp");
    return;
  }
  queueFile(file, true);
}

}  // namespace tavrin
