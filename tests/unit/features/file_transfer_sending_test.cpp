// The transfer manager's sending side: queue, hashing, offer, paced chunks, resume and the
// ends of an outgoing file.
#include "support/scoped_env.h"
#include "unit/features/file_transfer_fixture.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// Adds a source folder for outgoing files and plays the device that receives them.
class SendingTest : public FileTransferTest {
 protected:
  fs::path file(const std::string& name, const std::string& data) {
    writeFile(outbox / name, data);
    return outbox / name;
  }

  // The offer the channel carries for the file queued last.
  KVLFileOffer lastOffer(const FakeFileChannel& channel) {
    // The offer needs the digest, and hashing goes through the io queue and back, so the queues
    // have to run before it can appear.
    settle();
    auto offers = channel.sentOf(KVLEnvelope::kFileOffer);
    EXPECT_FALSE(offers.empty());
    return offers.empty() ? KVLFileOffer() : offers.back().file_offer();
  }

  // The device accepts at `from` and takes chunks as they come until the end; returns the
  // bytes of the chunks, checking that each starts where the previous one ended.
  std::string deviceReceives(FakeFileChannel& channel, const std::string& id, uint64_t from) {
    // Counted before the accept goes in, because the first chunk is sent inside receive and would
    // otherwise be left out of the returned bytes.
    const size_t firstChunk = channel.sentOf(KVLEnvelope::kFileChunk).size();
    channel.receive(accept(id, from));
    // A transfer that ends without a file_end, for example by a cancel, leaves this loop only
    // through the guard.
    for (int guard = 0; guard < 100'000; ++guard) {
      settle();
      if (!channel.sentOf(KVLEnvelope::kFileEnd).empty() &&
          channel.sentOf(KVLEnvelope::kFileEnd).back().file_end().id() == id)
        break;
      // Completes the chunk in flight if there is one; otherwise the sender is waiting for its
      // pacing timer, and the clock is moved on to reach it.
      if (!channel.completeOne()) clock.advance(100ms);
    }
    std::string bytes;
    uint64_t at = from;
    const auto chunks = channel.sentOf(KVLEnvelope::kFileChunk);
    for (size_t i = firstChunk; i < chunks.size(); ++i) {
      const auto& c = chunks[i].file_chunk();
      EXPECT_EQ(c.id(), id);
      // Catches gaps, repeats and interleaved chunks alike, since each would break the run of
      // offsets that begins at the accepted one.
      EXPECT_EQ(c.offset(), at);
      EXPECT_LE(c.data().size(), FileTransferManager::kChunkSize);
      at += c.data().size();
      bytes += c.data();
    }
    return bytes;
  }
};

TEST_F(SendingTest, FileIsHashedOfferedSentInChunksAndEndsWithTheDevicesResult) {
  const std::string data = pattern(200'000);
  manager->send({file("notes.txt", data)});
  // Without a channel the file is listed as waiting, and hashing does not need a connection.
  EXPECT_EQ(row(lastList().at(0).id)->state.kind, Kind::waiting);
  auto channel = attach();
  const KVLFileOffer o = lastOffer(*channel);
  EXPECT_EQ(o.id().size(), 36u);
  EXPECT_EQ(o.name(), "notes.txt");
  EXPECT_EQ(o.size(), data.size());
  EXPECT_EQ(o.sha256(), sha256(data));
  EXPECT_EQ(o.mime(), "text/plain");
  EXPECT_FALSE(o.clipboard());

  EXPECT_EQ(deviceReceives(*channel, o.id(), 0), data);
  // Having sent the last byte does not make a file done; that takes the device's own result.
  EXPECT_EQ(row(o.id())->state.kind, Kind::verifying);
  channel->receive(result(o.id(), true));
  EXPECT_EQ(row(o.id())->state.kind, Kind::done);
  EXPECT_EQ(row(o.id())->done, data.size());
  EXPECT_EQ(sentReports, std::vector<std::string>{"notes.txt|ok|"});
}

TEST_F(SendingTest, ChunksArePacedOneInFlightWith200msOfCredit) {
  manager->send({file("big.bin", pattern(2'000'000))});
  auto channel = attach(1'000'000.0);  // a full chunk every 65.536 ms
  const std::string id = lastOffer(*channel).id();
  channel->receive(accept(id, 0));
  auto chunks = [&] { return channel->sentOf(KVLEnvelope::kFileChunk).size(); };
  EXPECT_EQ(chunks(), 1u);
  EXPECT_EQ(clock.pendingTimers(), 0u);  // nothing more until the connection has taken it
  channel->completeOne();
  // At 1,000,000 bytes per second 65 ms earn 65,000 bytes, short of the 65,536 in a full chunk;
  // one more millisecond covers it.
  clock.advance(65ms);
  EXPECT_EQ(chunks(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(chunks(), 2u);
  // After a stall the sender catches up at most 200 ms: three chunks at once, then the pace.
  clock.advance(2s);
  // There are four rounds but credit for only three chunks, so the last one must send nothing.
  // Advancing by 0 ms fires timers that are already due without adding credit.
  for (int i = 0; i < 4; ++i) {
    channel->completeOne();
    clock.advance(0ms);
  }
  EXPECT_EQ(chunks(), 5u);
  // Three chunks use 196.608 of the 200 ms, leaving 3.392 ms of credit. The next one is due after
  // another 62.144 ms, so it is absent at 61 ms and present at 63 ms.
  clock.advance(61ms);
  EXPECT_EQ(chunks(), 5u);
  clock.advance(2ms);
  EXPECT_EQ(chunks(), 6u);
}

TEST_F(SendingTest, LostChannelResumesWithTheSameIdAndDigestAndOneChunkChain) {
  const std::string data = pattern(600'000);
  manager->send({file("resume.bin", data)});
  auto first = attach();
  const KVLFileOffer offered = lastOffer(*first);
  first->receive(accept(offered.id(), 0));
  first->completeOne();  // chunk 1 taken; chunk 2 waits for its pacing timer
  first->peerClosed();
  // An outgoing file survives the loss of its channel: it returns to the queue and is offered
  // again, not marked as failed.
  EXPECT_EQ(row(offered.id())->state.kind, Kind::waiting);

  // The clock has not moved, so a timer set for the first channel could still come due. If it
  // started a second chain of chunks next to the resumed one, the offset checks in deviceReceives
  // would fail.
  auto second = attach();  // within the same pacing interval
  const KVLFileOffer again = lastOffer(*second);
  EXPECT_EQ(again.id(), offered.id());
  EXPECT_EQ(again.sha256(), offered.sha256());
  // 65,536 is the end of the one chunk the first channel carried, so the two channels together
  // make up the file without overlap.
  const std::string rest = deviceReceives(*second, again.id(), 65'536);
  EXPECT_EQ(rest, data.substr(65'536));
  EXPECT_TRUE(first->sentOf(KVLEnvelope::kFileChunk).size() == 1);
}

TEST_F(SendingTest, EdgesOfTheAcceptedOffset) {
  struct Case {
    std::string what;
    std::string data;
    uint64_t offset;
    size_t chunks;
    std::string toDevice;  // empty: file_end follows
    std::string rowText;
  };
  // An offset equal to the size is valid and means the device already has the whole file: no
  // chunk, just the end. One past the size, 1001 of 1000, cannot be served and cancels the
  // transfer.
  const std::vector<Case> cases = {
      {"empty file", "", 0, 0, "", ""},
      {"offset equal to the size", pattern(1000), 1000, 0, "", ""},
      {"offset beyond the size", pattern(1000), 1001, 0, std::string(t::kCannotReadToDevice),
       std::string(t::kCannotRead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager->send({file("edge.bin", c.data)});
    auto channel = attach();
    const KVLFileOffer o = lastOffer(*channel);
    EXPECT_EQ(o.sha256(), sha256(c.data));
    channel->receive(accept(o.id(), c.offset));
    settle();
    EXPECT_EQ(channel->sentOf(KVLEnvelope::kFileChunk).size(), c.chunks);
    if (c.toDevice.empty()) {
      ASSERT_EQ(channel->sentOf(KVLEnvelope::kFileEnd).size(), 1u);
      EXPECT_EQ(row(o.id())->state.kind, Kind::verifying);
      channel->receive(result(o.id(), true));
    } else {
      EXPECT_EQ(lastWord(*channel, o.id()), "cancel " + c.toDevice);
      EXPECT_EQ(row(o.id())->state, FileTransferState::failed(c.rowText));
    }
    // Ends the connection before the next file is queued, so that file's offer goes out on the
    // next case's channel.
    manager->detach();
  }
}

TEST_F(SendingTest, FileShorterThanHashedEndsWithAReadFailure) {
  const fs::path path = file("shrinks.bin", pattern(200'000));
  manager->send({path});
  // Hashing must finish at 200,000 bytes before the file is cut. Otherwise the offer would
  // describe the shorter file, and sending it would succeed.
  settle();
  fs::resize_file(path, 100'000);
  auto channel = attach();
  const std::string id = lastOffer(*channel).id();
  deviceReceives(*channel, id, 0);
  EXPECT_EQ(lastWord(*channel, id), "cancel " + std::string(t::kCannotReadToDevice));
  EXPECT_EQ(row(id)->state, FileTransferState::failed(std::string(t::kReadFailed)));
}

TEST_F(SendingTest, HowAnOutgoingFileEnds) {
  struct Case {
    std::string what;
    std::function<void(FakeFileChannel&, const std::string& id)> act;
    // `row` is the final state in the list and `reports` are the calls to onSent. Results from the
    // device are reported, with an empty error when it gave no text, while cancels from either
    // side change only the row.
    FileTransferState row;
    std::vector<std::string> reports;
    std::vector<std::string> hostCancels;  // cancels the host sends about it
  };
  const std::vector<Case> cases = {
      {"failed result with a text",
       [](auto& c, auto& id) { c.receive(result(id, false, "容量不足")); },
       FileTransferState::failed("容量不足"), {"x.bin|failed|容量不足"}, {}},
      {"failed result without a text", [](auto& c, auto& id) { c.receive(result(id, false)); },
       FileTransferState::failed(std::string(t::kFailed)), {"x.bin|failed|"}, {}},
      {"device cancel with a reason",
       [](auto& c, auto& id) { c.receive(cancelMessage(id, "いらない")); },
       FileTransferState::failed("いらない"), {}, {}},
      {"device cancel without a reason",
       [](auto& c, auto& id) { c.receive(cancelMessage(id, "")); },
       FileTransferState::failed(std::string(t::kCancelledByDevice)), {}, {}},
      {"user cancel after the offer", [this](auto&, auto& id) { manager->cancel(id); },
       FileTransferState::failed(std::string(t::kCancelledHere)), {},
       {std::string(t::kCancelledHereToDevice)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sentReports.clear();
    // 100,000 bytes need two chunks, 65,536 and 34,464, so when the transfer ends there is still
    // one unsent that a leftover timer could release.
    manager->send({file("x.bin", pattern(100'000))});
    auto channel = attach();
    const std::string id = lastOffer(*channel).id();
    channel->receive(accept(id, 0));
    // Runs with the first chunk still in flight, since its completion has not been called yet.
    c.act(*channel, id);
    settle();
    EXPECT_EQ(row(id)->state, c.row);
    EXPECT_EQ(sentReports, c.reports);
    std::vector<std::string> cancels;
    for (const auto& e : channel->sentOf(KVLEnvelope::kFileCancel))
      cancels.push_back(e.file_cancel().reason());
    EXPECT_EQ(cancels, c.hostCancels);
    // Nothing more is sent for it, even when its pacing timer comes due.
    const size_t before = channel->sent.size();
    // Completes what was in flight and then lets a second pass, far longer than the pacing
    // interval. An ended transfer must take neither as a reason to go on.
    while (channel->completeOne()) {}
    clock.advance(1s);
    settle();
    EXPECT_EQ(channel->sent.size(), before);
    manager->detach();
  }
}

TEST_F(SendingTest, QueueOffersOneFileAtATimeAndSkipsFoldersAndMissingFiles) {
  const fs::path folder = test::freshFolder("a-folder");
  // The folder and the missing file get no row at all, not even a failed one, so only two files
  // remain of the four.
  manager->send({folder, outbox / "missing.bin", file("one.bin", "1"), file("two.bin", "22")});
  settle();
  ASSERT_EQ(lastList().size(), 2u);
  auto channel = attach();
  settle();
  auto offers = channel->sentOf(KVLEnvelope::kFileOffer);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].file_offer().name(), "one.bin");
  // A second accept while the first file is under way is ignored.
  channel->receive(accept(offers[0].file_offer().id(), 0));
  // Acting on the repeat would start a second chain of chunks for the same file, with two in
  // flight at once.
  channel->receive(accept(offers[0].file_offer().id(), 0));
  settle();
  EXPECT_EQ(channel->sentOf(KVLEnvelope::kFileChunk).size(), 1u);
  channel->receive(result(offers[0].file_offer().id(), true));
  // Read without running a queue: the result ends the first file, and the second file's offer goes
  // out inside the same receive.
  offers = channel->sentOf(KVLEnvelope::kFileOffer);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].file_offer().name(), "two.bin");
}

TEST_F(SendingTest, HashFinishingAfterTheSessionQueueIsGoneIsDropped) {
  auto owner = std::make_shared<int>(0);
  // Binds again with an owner whose lifetime stands for that of the session queue.
  manager->bind(session, clock, clock, owner);
  manager->send({file("late.bin", "late")});
  // Lets the hash job reach the io queue while the owner is still alive, so that it finishes only
  // after the owner is gone.
  session.drain();
  owner.reset();  // the session manager and its queue are gone
  io.drain();
  // Nothing may be posted back once the owner has expired, because the queue that would run it may
  // no longer exist.
  EXPECT_EQ(session.pending(), 0u);
}

TEST_F(SendingTest, UserCancelBeforeTheOfferSendsNothing) {
  manager->send({file("quiet.bin", "q")});
  const std::string id = lastList().at(0).id;
  manager->cancel(id);
  auto channel = attach();
  // Attaching would normally offer whatever is queued; the cancelled file must not be offered, and
  // with no offer made there is nothing to cancel on the device's side either.
  settle();
  EXPECT_TRUE(channel->sent.empty());
  EXPECT_EQ(row(id)->state, FileTransferState::failed(std::string(t::kCancelledHere)));
}

TEST_F(SendingTest, ResetFailsEveryQueuedFileEvenOneStillHashing) {
  manager->send({file("a.bin", "a"), file("b.bin", "b")});
  settle();
  manager->send({file("c.bin", "c")});  // its hash is still on the io queue
  manager->reset();
  // Runs the hash that was still waiting when reset was called. Its late result must not bring the
  // third file back to life or change its failed row.
  settle();
  ASSERT_EQ(lastList().size(), 3u);
  for (const auto& item : lastList())
    EXPECT_EQ(item.state, FileTransferState::failed(std::string(t::kDisconnected))) << item.name;
  auto channel = attach();
  settle();
  EXPECT_TRUE(channel->sent.empty());
}

TEST_F(SendingTest, ClipboardImageReplacesOneNotYetOfferedAndIsNeverListed) {
  manager->sendClipboardImage({1, 2, 3});
  // No offer has gone out yet, so the second image takes the place of the first, and the first
  // one's temporary file is deleted with it.
  manager->sendClipboardImage({4, 5, 6, 7});
  settle();
  EXPECT_TRUE(lastList().empty());
  std::vector<fs::path> temps(fs::directory_iterator(clipFolder), {});
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ((fs::status(temps[0]).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  auto channel = attach();
  const KVLFileOffer o = lastOffer(*channel);
  EXPECT_TRUE(o.clipboard());
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(o.name(), temps[0].filename().string());
  EXPECT_TRUE(o.name().starts_with("Mac-") && o.name().ends_with(".png"));
  // Four characters of "Mac-", eight in the middle and four of ".png" make 16.
  EXPECT_EQ(o.name().size(), 4 + 8 + 4u);
  EXPECT_EQ(deviceReceives(*channel, o.id(), 0), std::string("\x04\x05\x06\x07", 4));
  channel->receive(result(o.id(), true));
  settle();
  // The temporary file has to last until the device has answered, since the chunks are read from
  // it; after the result it is deleted.
  EXPECT_TRUE(fs::is_empty(clipFolder));
  EXPECT_TRUE(sentReports.empty());
  EXPECT_TRUE(lastList().empty());
}

TEST_F(SendingTest, ClipboardImagesNoLongerOfferedLeaveNothingInTheirFolder) {
  // An earlier run ended with an image queued; the folder is shared with nothing else of ours.
  writeFile(clipFolder / "Mac-0A1B2C3D.png", "old");
  writeFile(clipFolder / "notes.txt", "not an image of ours");
  create();
  // Creating a manager clears leftover images by their name pattern and leaves a file with another
  // name alone.
  EXPECT_FALSE(fs::exists(clipFolder / "Mac-0A1B2C3D.png"));
  EXPECT_TRUE(fs::exists(clipFolder / "notes.txt"));

  manager->sendClipboardImage({1, 2, 3});
  settle();
  // Two entries: notes.txt and the image just queued.
  EXPECT_EQ(std::distance(fs::directory_iterator(clipFolder), {}), 2);
  // Drops the fixture's manager with no channel ever attached, so the clean-up cannot depend on a
  // result or a cancel arriving.
  manager.reset();  // the host quits with the image still queued
  settle();
  std::vector<fs::path> left(fs::directory_iterator(clipFolder), {});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename(), "notes.txt");
}

// A run without a runtime folder that was killed with an image queued left it in a folder of its
// own in the temporary folder; the next run, with or without a runtime folder, removes both.
TEST_F(SendingTest, ClipboardImagesOfAKilledRunAreRemovedFromTheTemporaryFolder) {
  for (const bool runtimeFolder : {false, true}) {
    SCOPED_TRACE(runtimeFolder ? "with a runtime folder" : "without a runtime folder");
    const fs::path temp = freshFolder("tmp");
    // Points the temporary folder at one made for this test, so the sweep works on known content
    // and does not touch the machine's real one.
    ScopedEnv tmpdir("TMPDIR", temp.string());
    ScopedEnv runtime("XDG_RUNTIME_DIR",
                      runtimeFolder ? std::optional(freshFolder("runtime").string()) : std::nullopt);
    const fs::path left = temp / "Korvel-clip-vAjjOB";
    fs::create_directory(left);
    // Full access for the owner and none for anybody else, as a private temporary folder has.
    fs::permissions(left, fs::perms::owner_all);
    writeFile(left / "Mac-B08DB1F3.png", "old");
    // Makes create() leave the clipboard folder out of the configuration, so the manager picks its
    // own places from the environment set above.
    ownClipFolder = true;
    create();
    EXPECT_FALSE(fs::exists(left));
    // Lets go of the manager while the two variables are still set, so its own clean-up sees the
    // same folders it was created with.
    manager.reset();
    settle();
  }
}

}  // namespace
}  // namespace tavrin::test
