#pragma once
// File transfers between this computer and the connected device, both ways, over the device's
// file channel (a second authenticated connection carrying only file messages). Sends the
// files the user picks or drops and the clipboard images it is given, one at a time, hashed,
// paced and resumable; receives the device's files into partial files named by their content,
// verifies them with SHA-256 and moves them into Downloads under a free, safe name, handing
// clipboard images on instead. A broken transfer resumes: the receiver answers a new offer of
// the same content with the bytes it already holds.
//
// Ownership: one manager for the life of the application, created by the desktop seams and
// shared with the session manager (behind its file seam). It owns the attached file channel.
//
// Threads:
// - state lives on the session queue given to bind(); every session-queue call below and every
//   channel callback arrives there, and the pacing timers must fire there;
// - hashing, verifying and moving run on the io runner ("korvel.files.io" unless given);
//   their results come back to the session queue only while the manager exists;
// - onChange, onReceived, onSent and the clipboard image hook are posted to the main runner,
//   each holding the manager weakly and reading the callback when it runs.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "features/file_store.h"
#include "features/file_transfer_item.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "protocol/control_channel.h"

namespace tavrin {

class FileTransferManager final : public std::enable_shared_from_this<FileTransferManager> {
 public:
  using Path = std::filesystem::path;
  using Item = FileTransferItem;
  using State = FileTransferState;

  static constexpr uint64_t kMaxFileSize = 17'179'869'184;      // 16 GiB, inclusive
  static constexpr uint64_t kMaxClipboardImage = 20'971'520;   // 20 MiB, inclusive
  static constexpr uint64_t kSpaceMargin = 100'000'000;
  static constexpr size_t kChunkSize = 65'536;
  static constexpr size_t kMaxIdCharacters = 64;
  static constexpr size_t kFinishedRows = 5;
  static constexpr auto kPublishInterval = std::chrono::milliseconds(200);
  static constexpr auto kPacingCredit = std::chrono::milliseconds(200);
  static constexpr double kDefaultRate = 5'000'000.0;

  // Where files go and how the system is asked; unset members take the real thing.
  struct Config {
    TaskRunner* main = nullptr;  // required: the GUI thread (an ordinary queue in tests)
    TaskRunner* io = nullptr;    // hashing and moving; unset: an own queue "korvel.files.io"
    Path incomingFolder;         // partial files; empty: <application support>/incoming
    std::function<Path()> downloads;     // received files; unset: the XDG download folder
    std::function<Path()> clipFolder;    // outgoing clipboard images; unset: the private one,
                                         // and earlier runs' private ones are swept at creation
    std::function<std::optional<uint64_t>(const Path&)> freeSpace;  // unset: statvfs
    std::function<std::string(const Path&)> mimeType;               // unset: Qt's database
  };

  // Reports to the application, called on the main runner.
  struct Reports {
    std::function<void(const std::vector<Item>&)> onChange;  // the whole list, rows newest first
    std::function<void(const Path& saved)> onReceived;
    std::function<void(const std::string& name, bool ok, const std::string& error)> onSent;
  };

  // Creates the manager; removes partial files untouched for 7 days and the clipboard images
  // earlier runs left.
  static std::shared_ptr<FileTransferManager> create(Config config);
  ~FileTransferManager();

  // Once, before the session starts: the session queue, its timers and clock. `owner` (when
  // given) owns them: work coming back from the io queue is dropped once it is gone.
  void bind(TaskRunner& session, TimerSource& timers, const Clock& clock,
            std::weak_ptr<const void> owner = {});
  // Main runner, once at start-up before any session.
  void setReports(Reports reports) { reports_ = std::move(reports); }

  // Session queue. Takes over an authenticated file channel of the session's device (its
  // message and close handlers), sending at most `rateBytesPerSec`.
  void attach(std::shared_ptr<ControlChannel> channel, double rateBytesPerSec);
  // Unintended end: transfers wait for the device to return.
  void detach();
  // Intended end: queued outgoing files fail.
  void reset();
  // The user's file commands: queue files for the device, cancel a transfer of either
  // direction, clear the finished rows of the list.
  void send(const std::vector<Path>& files);
  void cancel(const std::string& id);
  void clearFinished();
  // Queues a clipboard image (PNG) for the device, replacing one not yet offered.
  void sendClipboardImage(std::vector<uint8_t> png);
  // Any thread: where received clipboard images go (called on the main runner) and whether a
  // clipboard offer may be taken (asked on the session queue).
  void setClipboardHooks(std::function<void(std::vector<uint8_t>)> onImage,
                         std::function<bool()> accept);

  // Session queue: the sending pace now in use.
  double rateBytesPerSec() const { return rate_; }

 private:
  struct Outgoing {
    std::string id;
    Path url;
    std::string name;
    uint64_t size = 0;
    std::optional<std::string> sha;
    file_store::UniqueFd handle;
    uint64_t sent = 0;
    bool offered = false;
    bool cancelled = false;
    State state = State::of(State::Kind::preparing);
    std::chrono::steady_clock::time_point startedAt;
    uint64_t startOffset = 0;
    bool clipboard = false;
    uint64_t run = 0;  // which sending run the pending chunk steps belong to
  };
  struct Incoming {
    std::string id;
    std::string name;
    uint64_t size = 0;
    std::string sha;
    Path part;
    file_store::UniqueFd handle;
    uint64_t written = 0;
    State state = State::of(State::Kind::sending);
    uint64_t startOffset = 0;
    std::chrono::steady_clock::time_point started;
    bool clipboard = false;
    // Set on the session queue when a cancel ends the reception while it is being verified:
    // its row and the device's answer are done at once, the hash on io stops at its next read,
    // nothing is moved into Downloads, and the verification's result is discarded.
    std::atomic<bool> abandoned{false};
  };
  struct Verified {
    bool ok = false;
    std::optional<std::string> image;
    std::optional<Path> saved;
  };
  using OutgoingPtr = std::shared_ptr<Outgoing>;
  using IncomingPtr = std::shared_ptr<Incoming>;

  explicit FileTransferManager(Config config);

  // Model, channel and list (file_transfer_manager.cpp).
  void handle(const KVLEnvelope& envelope);
  void finish(Item item);
  void publish(bool force);
  void sendOnChannel(const KVLEnvelope& envelope);
  void reject(const std::string& id, std::string_view reason);
  void postMain(std::function<void(FileTransferManager&)> work);
  void postSession(std::function<void(FileTransferManager&)> work);
  static Item rowOf(const Outgoing& o, State state);
  static Item rowOf(const Incoming& i, State state, std::optional<Path> saved = std::nullopt);

  // Sending (file_transfer_sending.cpp).
  bool bound() const;
  OutgoingPtr queueFile(Path url, bool clipboard);
  void prepare(const OutgoingPtr& o);
  void prepared(const OutgoingPtr& o, std::optional<file_store::Digest> digest);
  void pump();
  void startSending(const OutgoingPtr& o, uint64_t offset);
  void sendNextChunk(const OutgoingPtr& o, uint64_t run);
  void chunkProcessed(const OutgoingPtr& o, uint64_t run, size_t bytes);
  void failUnreadable(OutgoingPtr o);
  void removeOutgoing(OutgoingPtr o);
  OutgoingPtr findOutgoing(const std::string& id) const;
  void onAccept(const KVLFileAccept& accept);
  void onResult(const KVLFileResult& result);
  void onOutgoingCancel(OutgoingPtr o, const std::string& reason);
  void cancelOutgoing(OutgoingPtr o);
  static void discardTemp(const Outgoing& o);
  static bool isClipImageName(const std::string& name);  // "Mac-XXXXXXXX.png"
  static void discardLeftClipImages(const Path& folder);

  // Receiving (file_transfer_receiving.cpp).
  void onOffer(const KVLFileOffer& offer);
  std::optional<std::string_view> refusal(const KVLFileOffer& offer);
  void onChunk(const KVLFileChunk& chunk);
  void endIncoming(IncomingPtr i, std::string_view toDevice, std::string_view row);
  void onEnd(const std::string& id);
  void verify(const IncomingPtr& i);
  void verified(IncomingPtr i, Verified outcome);
  void onIncomingCancel(IncomingPtr i, const std::string& reason);
  void cancelIncoming(IncomingPtr i);
  // Io: hashes the partial file and saves it or reads it back; none when the host is quitting.
  static std::optional<Verified> verifyOnIo(const Incoming& i, const Path& downloads,
                                            const std::atomic<bool>& stopping);

  Config config_;
  // Set when the manager goes away: a hash still running on io stops at its next read.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<SerialQueue> ownIo_;
  TaskRunner* io_ = nullptr;
  TaskRunner* session_ = nullptr;
  std::weak_ptr<const void> sessionOwner_;
  bool ownedSession_ = false;
  TimerSource* timers_ = nullptr;
  const Clock* clock_ = nullptr;
  Reports reports_;  // main runner

  std::mutex hooksMutex_;
  std::function<void(std::vector<uint8_t>)> onClipboardImage_;
  std::function<bool()> acceptClipboard_;

  // Session queue.
  double rate_ = kDefaultRate;
  std::shared_ptr<ControlChannel> channel_;
  std::deque<OutgoingPtr> outgoing_;
  std::map<std::string, IncomingPtr> incoming_;
  std::deque<Item> finished_;
  std::chrono::steady_clock::time_point pacingNext_;
  std::chrono::steady_clock::time_point lastPublish_;
  uint64_t nextRun_ = 0;
  std::set<Path> verifyingParts_;  // partial files the io queue is verifying or moving
};

}  // namespace tavrin
