// The transfer manager's receiving side, its list and its channel.
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "unit/features/file_transfer_fixture.h"

namespace tavrin::test {
namespace {

// ---- Receiving ----

TEST_F(FileTransferTest, EveryOfferRefusalSendsItsTextAndRecordsNothing) {
  constexpr uint64_t kLimit = FileTransferManager::kMaxFileSize;
  constexpr uint64_t kClipLimit = FileTransferManager::kMaxClipboardImage;
  // Each case starts from a valid three-byte offer. `setUp` adjusts the surroundings after the
  // manager is created and before the channel is attached, then `shape` alters the offer itself.
  struct Case {
    std::string what;
    std::function<void(KVLFileOffer&)> shape;
    std::function<void()> setUp;
    std::string reason;  // empty: accepted
  };
  // Limits are tested in pairs, the last accepted value beside the first refused one. For space
  // the need is twice the size plus the margin: a 1000-byte offer passes with 2000 + kSpaceMargin
  // bytes free and is refused with one byte less. Unknown free space does not refuse an offer.
  const std::vector<Case> cases = {
      {"digest of 31 bytes", [](auto& o) { o.set_sha256(std::string(31, 'x')); }, {},
       std::string(t::kMalformedOffer)},
      {"digest of 33 bytes", [](auto& o) { o.set_sha256(std::string(33, 'x')); }, {},
       std::string(t::kMalformedOffer)},
      {"empty id", [](auto& o) { o.set_id(""); }, {}, std::string(t::kMalformedOffer)},
      {"id of 65 characters", [](auto& o) { o.set_id(std::string(65, 'i')); }, {},
       std::string(t::kMalformedOffer)},
      {"id of 64 characters", [](auto& o) { o.set_id(std::string(64, 'i')); }, {}, ""},
      {"id of 64 characters with combining marks",
       [](auto& o) {
         // Each round adds a letter and a combining accent, which is two code points and three
         // UTF-8 bytes but one visible character. The id ends up at 128 code points and 192 bytes
         // and is still accepted, so the limit of 64 has to count visible characters.
         std::string id;
         for (int i = 0; i < 64; ++i) id += "e\u0301";
         o.set_id(id);
       },
       {}, ""},
      {"exactly 16 GiB", [](auto& o) { o.set_size(kLimit); }, {}, ""},
      {"one byte over 16 GiB", [](auto& o) { o.set_size(kLimit + 1); }, {},
       std::string(t::kTooLarge)},
      {"clipboard while sharing is off", [](auto& o) { o.set_clipboard(true); }, {},
       std::string(t::kClipboardOff)},
      {"clipboard image of exactly 20 MiB",
       [](auto& o) { o.set_clipboard(true); o.set_size(kClipLimit); },
       [this] { manager->setClipboardHooks({}, [] { return true; }); }, ""},
      {"clipboard image over 20 MiB",
       [](auto& o) { o.set_clipboard(true); o.set_size(kClipLimit + 1); },
       [this] { manager->setClipboardHooks({}, [] { return true; }); },
       std::string(t::kClipboardTooLarge)},
      {"not enough space", [](auto& o) { o.set_size(1000); },
       [this] { space = 2 * 1000 + FileTransferManager::kSpaceMargin - 1; },
       std::string(t::kNoSpace)},
      {"just enough space", [](auto& o) { o.set_size(1000); },
       [this] { space = 2 * 1000 + FileTransferManager::kSpaceMargin; }, ""},
      {"free space unknown", [](auto& o) { o.set_size(1000); }, [this] { space.reset(); }, ""},
      {"incoming folder cannot be made", [](auto&) {},
       [this] {
         // A regular file takes the place where the folder should be, so making the folder fails.
         // The manager received its folder at creation, hence the second create().
         incomingFolder = test::freshFolder("blocked") / "file";
         writeFile(incomingFolder, "x");
         create();
       },
       std::string(t::kCannotSave)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder and a new manager for each case keep clipboard hooks, rows and partial files of
    // one case out of the next; `space` is set back for the same reason.
    incomingFolder = test::freshFolder("incoming");
    create();
    space = uint64_t(1) << 50;
    if (c.setUp) c.setUp();
    auto channel = attach();
    KVLEnvelope e = offer("t1", "a.txt", "abc");
    c.shape(*e.mutable_file_offer());
    channel->receive(e);
    // Read back after `shape` has run, because several cases replace the id, one of them with an
    // empty string.
    const std::string id = e.file_offer().id();
    if (c.reason.empty()) {
      EXPECT_EQ(lastWord(*channel, id), "accept 0");
      // Clipboard images are accepted like other files but get no row, so only ordinary files are
      // looked up in the list.
      if (!e.file_offer().clipboard()) {
        ASSERT_TRUE(row(id));
        // `sending` is the state of a running transfer in either direction; here the device is the
        // one that sends.
        EXPECT_EQ(row(id)->state.kind, Kind::sending);
      }
    } else {
      EXPECT_EQ(lastWord(*channel, id), "cancel " + c.reason);
      EXPECT_TRUE(lastList().empty());
    }
  }
}

TEST_F(FileTransferTest, OfferWhileTheSameIdIsVerifyingIsRefused) {
  auto channel = attach();
  const std::string data = pattern(1000);
  channel->receive(offer("v", "v.bin", data));
  channel->receive(chunk("v", 0, data));
  channel->receive(end("v"));
  // Draining the session queue alone leaves the hashing job on the io queue, which holds the
  // transfer in its verifying state for the second offer.
  session.drain();  // verification waits on io
  channel->receive(offer("v", "v.bin", data));
  EXPECT_EQ(lastWord(*channel, "v"), "cancel " + std::string(t::kVerifying));
  settle();
  // The refusal concerns the second offer only: the first transfer finishes its verification and
  // still reports success under the shared id.
  EXPECT_EQ(lastWord(*channel, "v"), "result ok ");
}

TEST_F(FileTransferTest, ChunkAndEndChecksEndTheTransferWithTheirTexts) {
  const std::string data = pattern(300);
  struct Case {
    std::string what;
    std::vector<KVLEnvelope> messages;
    std::string toDevice;
    std::string rowText;
    uint64_t kept;  // bytes left in the partial file
  };
  // A chunk has to start exactly where the last one ended. In the gap case 100 bytes are in place,
  // so offset 150 is refused and 100 bytes stay. A misplaced chunk is answered with a cancel at
  // once, while missing bytes are noticed only at the end message and answered with a failed
  // result.
  const std::vector<Case> cases = {
      {"gap", {chunk("c", 0, data.substr(0, 100)), chunk("c", 150, data.substr(150, 10))},
       "cancel " + std::string(t::kOutOfPlace), std::string(t::kOutOfPlace), 100},
      {"repeated offset", {chunk("c", 0, data.substr(0, 100)), chunk("c", 0, data.substr(0, 100))},
       "cancel " + std::string(t::kOutOfPlace), std::string(t::kOutOfPlace), 100},
      {"beyond the size", {chunk("c", 0, data), chunk("c", 300, "x")},
       "cancel " + std::string(t::kOutOfPlace), std::string(t::kOutOfPlace), 300},
      {"end with a byte missing", {chunk("c", 0, data.substr(0, 299)), end("c")},
       "result failed " + std::string(t::kSizeMismatch), std::string(t::kSizeMismatch), 299},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one content and therefore one partial file path. Without the removal a
    // leftover would make the offer resume past zero, and the offsets in the messages would no
    // longer fit.
    fs::remove(partOf(data));
    auto channel = attach();
    channel->receive(offer("c", "c.bin", data));
    for (const auto& m : c.messages) channel->receive(m);
    settle();
    EXPECT_EQ(lastWord(*channel, "c"), c.toDevice);
    ASSERT_TRUE(row("c"));
    EXPECT_EQ(row("c")->state, FileTransferState::failed(c.rowText));
    EXPECT_EQ(fs::file_size(partOf(data)), c.kept);
    // A new offer of the same content (under another id) resumes from what is kept.
    channel->receive(offer("again", "c.bin", data));
    EXPECT_EQ(lastWord(*channel, "again"), "accept " + std::to_string(c.kept));
    // A cancel by the user also deletes the partial file, so this ends the resumed reception and
    // leaves nothing behind for the next case.
    manager->cancel("again");
  }
}

TEST_F(FileTransferTest, WriteErrorEndsTheTransferAndKeepsThePartialFile) {
  auto channel = attach();
  const std::string data = pattern(200'000);
  channel->receive(offer("w", "w.bin", data));
  channel->receive(chunk("w", 0, data.substr(0, 1000)));
  // The file size limit makes the next write fail (EFBIG) instead of raising SIGXFSZ.
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto old = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The partial file already holds 1000 bytes, so under this limit the next write cannot place
  // even one byte. A higher limit would allow a short write and change the size checked at the
  // end.
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  // The write has to happen inside receive, because the limit is lifted on the next line without
  // any queue being run.
  channel->receive(chunk("w", 1000, data.substr(1000, 1000)));
  // The limit applies to the whole process, so it is lifted before the expectations run and before
  // the signal's old handling returns; in the other order a write in between could end the test
  // program.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old);
  // The two sides get different wording: the device is told one text in the cancel, and the row
  // shows another.
  EXPECT_EQ(lastWord(*channel, "w"), "cancel " + std::string(t::kCannotWriteToDevice));
  EXPECT_EQ(row("w")->state, FileTransferState::failed(std::string(t::kCannotWrite)));
  EXPECT_EQ(fs::file_size(partOf(data)), 1000u);
}

TEST_F(FileTransferTest, ReceivedFileIsVerifiedSavedAndReported) {
  auto channel = attach();
  const std::string data = pattern(250'000);
  deviceSends(*channel, "r1", "report.pdf", data);
  EXPECT_EQ(lastWord(*channel, "r1"), "result ok ");
  // The device learns the name the file was really saved under, which can differ from the offered
  // one when that was cleaned or already taken.
  EXPECT_EQ(channel->sentOf(KVLEnvelope::kFileResult).back().file_result().saved_name(),
            "report.pdf");
  EXPECT_EQ(readFile(downloads / "report.pdf"), data);
  // The partial file must be gone once the saved copy exists, or a later offer of the same content
  // would find bytes to resume from.
  EXPECT_FALSE(fs::exists(partOf(data)));
  auto r = row("r1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state.kind, Kind::done);
  EXPECT_EQ(r->done, data.size());
  EXPECT_EQ(r->savedURL, downloads / "report.pdf");
  EXPECT_EQ(received, std::vector<fs::path>{downloads / "report.pdf"});
  struct stat st {};
  ASSERT_EQ(stat((downloads / "report.pdf").c_str(), &st), 0);
  // Saved files are readable and writable by their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTransferTest, LostChannelKeepsThePartialFileAndANewOfferResumesIt) {
  auto channel = attach();
  const std::string data = pattern(5'000'000);
  channel->receive(offer("first", "big.bin", data));
  // Six chunks of 500,000 bytes, so exactly 3,000,000 of the 5,000,000 bytes are on disk when the
  // connection drops.
  for (uint64_t at = 0; at < 3'000'000; at += 500'000)
    channel->receive(chunk("first", at, data.substr(at, 500'000)));
  channel->peerClosed();
  // A reception fails when its channel is lost, because resuming it is up to the device, which
  // makes a new offer. An outgoing file goes back to waiting instead.
  EXPECT_EQ(row("first")->state, FileTransferState::failed(std::string(t::kChannelLost)));
  EXPECT_EQ(row("first")->done, 3'000'000u);
  EXPECT_EQ(fs::file_size(partOf(data)), 3'000'000u);

  auto again = attach();
  again->receive(offer("second", "big.bin", data));
  EXPECT_EQ(lastWord(*again, "second"), "accept 3000000");
  // Progress starts from the bytes already kept, so the resumed row does not begin at zero.
  EXPECT_EQ(row("second")->done, 3'000'000u);
  for (uint64_t at = 3'000'000; at < data.size(); at += 500'000)
    again->receive(chunk("second", at, data.substr(at, 500'000)));
  again->receive(end("second"));
  settle();
  EXPECT_EQ(lastWord(*again, "second"), "result ok ");
  EXPECT_EQ(readFile(downloads / "big.bin"), data);
}

TEST_F(FileTransferTest, DigestMismatchRemovesThePartialFileAndTheNextOfferStartsAtZero) {
  auto channel = attach();
  const std::string data = pattern(1000);
  std::string wrong = data;
  // One flipped bit leaves the size right, so the end message passes the size check and only the
  // digest can reveal the damage.
  wrong[500] ^= 1;
  channel->receive(offer("m", "m.bin", data));
  channel->receive(chunk("m", 0, wrong));
  channel->receive(end("m"));
  settle();
  EXPECT_EQ(lastWord(*channel, "m"), "result failed " + std::string(t::kCorrupt));
  EXPECT_EQ(row("m")->state, FileTransferState::failed(std::string(t::kCorrupt)));
  // Kept bytes would be resumed from by the next offer, which would then fail on the same wrong
  // byte again; the file is therefore removed and the next accept starts at 0.
  EXPECT_FALSE(fs::exists(partOf(data)));
  EXPECT_TRUE(fs::is_empty(downloads));
  channel->receive(offer("m2", "m.bin", data));
  EXPECT_EQ(lastWord(*channel, "m2"), "accept 0");
}

TEST_F(FileTransferTest, PartialFileLargerThanTheOfferStartsOver) {
  const std::string data = pattern(1000);
  // 1500 bytes are stored under the name for a 1000-byte file. Resuming at 1500 would lie beyond
  // the offered size, so the file is cut to nothing and accepted at 0.
  writeFile(partOf(data), pattern(1500));
  auto channel = attach();
  channel->receive(offer("p", "p.bin", data));
  EXPECT_EQ(lastWord(*channel, "p"), "accept 0");
  EXPECT_EQ(fs::file_size(partOf(data)), 0u);
}

TEST_F(FileTransferTest, EmptyFileIsAcceptedAtZeroAndSaved) {
  auto channel = attach();
  // No chunk is sent for an empty file, so the end message alone has to bring it through
  // verification and into Downloads.
  deviceSends(*channel, "e", "empty.txt", "");
  EXPECT_EQ(lastWord(*channel, "e"), "result ok ");
  EXPECT_TRUE(fs::exists(downloads / "empty.txt"));
  EXPECT_EQ(fs::file_size(downloads / "empty.txt"), 0u);
}

TEST_F(FileTransferTest, HostileNamesAreSavedInsideDownloadsUnderSafeNames) {
  const fs::path outside = test::freshFolder("outside");
  // The link's target does not exist. A check that follows links would take the name for free, and
  // a write through it would create a file in `outside`; the expected "link 2.txt" shows that the
  // link itself counts as occupying the name.
  fs::create_symlink(outside / "target.txt", downloads / "link.txt");
  writeFile(downloads / "a.txt", "old a");
  writeFile(downloads / "a 2.txt", "old a 2");
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "字";
    return s;
  }();
  // The byte limit decides here: 78 characters of three bytes are 234 bytes, and ".txt" brings the
  // name to 238. One more character would make 241, over the limit of 240. The extension survives
  // the cut.
  const std::string cjk78 = [] {
    std::string s;
    for (int i = 0; i < 78; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string offered;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {"../../etc/passwd", "passwd"},
      {"/etc/shadow", "shadow"},
      {"  .hidden", "hidden"},
      {"a:b", "ab"},
      {"...", "file"},
      {"evil\u202Etxt.exe", "eviltxt.exe"},
      {"zero\u200Bwidth.txt", "zerowidth.txt"},
      {"line\nbreak\\x.txt", "linebreakx.txt"},
      {cjk + ".txt", cjk78 + ".txt"},
      {"link.txt", "link 2.txt"},
      {"a.txt", "a 3.txt"},
  };
  auto channel = attach();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    // Different content in each case gives each transfer a partial file of its own and lets the
    // read-back below tell which case wrote which file.
    const std::string data = "content " + std::to_string(n);
    const std::string id = "h" + std::to_string(n++);
    deviceSends(*channel, id, c.offered, data);
    EXPECT_EQ(lastWord(*channel, id), "result ok ");
    EXPECT_EQ(channel->sentOf(KVLEnvelope::kFileResult).back().file_result().saved_name(),
              c.saved);
    EXPECT_EQ(readFile(downloads / c.saved), data);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_symlink(downloads / "link.txt"));
  EXPECT_EQ(readFile(downloads / "a.txt"), "old a");
  EXPECT_EQ(readFile(downloads / "a 2.txt"), "old a 2");
  // The partial files' folder keeps nothing of completed transfers.
  EXPECT_TRUE(fs::is_empty(incomingFolder));
}

TEST(FileStoreTest, SafeNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"  .hidden", "hidden"},
      {"a:b", "ab"},
      {"...", "file"},
      {"", "file"},
      {"dir/", "file"},
      {"\u202E\u200B", "file"},
      {"  名前 .txt  ", "名前 .txt"},
  };
  // Only the last path component counts, so "dir/" leaves an empty name, and a name that has
  // nothing left after cleaning becomes "file".
  for (const auto& [offered, safe] : cases) EXPECT_EQ(file_store::safeName(offered), safe) << offered;
  // Long names: at most 200 characters and 240 bytes, cut on a character boundary.
  EXPECT_EQ(file_store::safeName(std::string(300, 'x')), std::string(200, 'x'));
  // The first three letters give way to one three-byte character, so the input is 598 characters
  // in 600 bytes. 200 characters of it take 202 bytes: here the character limit cuts before the
  // byte limit does.
  const std::string longCjk = file_store::safeName(std::string(600, 'x').replace(0, 3, "字"));
  EXPECT_LE(longCjk.size(), file_store::kMaxNameBytes);
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "字";
  EXPECT_EQ(file_store::safeName(cjk).size(), 240u);  // 80 whole characters
}

TEST(FileStoreTest, HashingReadsWholeFilesRefusesLinksWhenAskedAndStopsOnRequest) {
  const fs::path folder = test::freshFolder("hash");
  // Three full reads and a rest of 5 bytes, so a loop that drops a short last read would give the
  // wrong size and digest.
  const std::string data = pattern(3 * file_store::kHashReadSize + 5);
  writeFile(folder / "f.bin", data);
  fs::create_symlink(folder / "f.bin", folder / "link.bin");
  auto digest = file_store::hashFile(folder / "f.bin");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, data.size());
  EXPECT_EQ(digest->sha256, sha256(data));
  EXPECT_TRUE(file_store::hashFile(folder / "link.bin"));
  // Links are followed by default; with the second argument true the same link gives no digest at
  // all.
  EXPECT_FALSE(file_store::hashFile(folder / "link.bin", true));
  EXPECT_FALSE(file_store::hashFile(folder / "missing.bin"));
  int asked = 0;  // stop after the first 1 MiB read
  // The callback says no the first time and yes the second. The count of exactly 2 shows that
  // hashing gives up at the first yes and returns nothing, instead of a digest of half a file.
  EXPECT_FALSE(file_store::hashFile(folder / "f.bin", false, [&] { return ++asked > 1; }));
  EXPECT_EQ(asked, 2);
}

TEST(FileStoreTest, MimeTypesFromTheExtension) {
  EXPECT_EQ(file_store::mimeType("/x/notes.txt"), "text/plain");
  EXPECT_EQ(file_store::mimeType("/x/Mac-0A1B2C3D.png"), "image/png");
  // A missing or unknown extension gives an empty type, not a generic one.
  EXPECT_EQ(file_store::mimeType("/x/no-extension"), "");
  EXPECT_EQ(file_store::mimeType("/x/data.zzqqxx"), "");
}

TEST_F(FileTransferTest, CancelWhileVerifyingIsNeverReportedAsReceived) {
  for (bool byUser : {true, false}) {
    SCOPED_TRACE(byUser ? "user" : "device");
    auto channel = attach();
    // The two rounds use different seeds, so the partial file that may remain from one is not
    // resumed by the other.
    const std::string data = pattern(4000, byUser ? 1 : 2);
    const std::string id = byUser ? "u" : "d";
    channel->receive(offer(id, id + ".bin", data));
    channel->receive(chunk(id, 0, data));
    channel->receive(end(id));
    // This puts the transfer into verification but leaves the hashing on the io queue, so the
    // cancel arrives before any result exists.
    session.drain();
    if (byUser)
      manager->cancel(id);
    else
      channel->receive(cancelMessage(id, ""));
    settle();
    EXPECT_TRUE(fs::is_empty(downloads));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(row(id)->state,
              FileTransferState::failed(std::string(byUser ? t::kCancelledHere
                                                           : t::kCancelledByDevice)));
    // After a cancel by the device the host sends nothing back, so the last word about the id is
    // still the accept from the start.
    EXPECT_EQ(lastWord(*channel, id),
              byUser ? "cancel " + std::string(t::kCancelledHereToDevice) : "accept 0");
  }
}

TEST_F(FileTransferTest, CancelWhileVerifyingEndsTheRowAtOnceAndTheLateResultChangesNothing) {
  struct Case {
    const char* name;
    bool byUser;
    // Decides how far the io work gets before the cancel. In both settings the session queue is
    // left alone, so the manager has not yet heard how the verification went.
    bool verifiedBeforeCancel;  // hashed and moved into Downloads, the result not yet back
  };
  const Case cases[] = {{"user, while hashing", true, false},
                        {"user, after the move", true, true},
                        {"device, while hashing", false, false},
                        {"device, after the move", false, true}};
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = attach();
    const std::string data = pattern(5000, ++seed);
    const std::string id = "c" + std::to_string(seed);
    channel->receive(offer(id, id + ".bin", data));
    channel->receive(chunk(id, 0, data));
    channel->receive(end(id));
    // Only the main queue runs, which delivers the published list. Draining io as well would let
    // the hashing finish and remove the difference between the cases.
    main.drain();
    ASSERT_EQ(lists.back().front().state.kind, Kind::verifying);
    if (c.verifiedBeforeCancel) {
      // Hashes the file and moves it into Downloads, while the outcome stays undelivered. The
      // cancel then meets a file that is already in its final place.
      io.drain();
      ASSERT_TRUE(fs::exists(downloads / (id + ".bin")));
    }
    if (c.byUser)
      manager->cancel(id);
    else
      channel->receive(cancelMessage(id, ""));

    // At once, before the verification's result comes back.
    const FileTransferState cancelled = FileTransferState::failed(
        std::string(c.byUser ? t::kCancelledHere : t::kCancelledByDevice));
    const std::string told =
        c.byUser ? "cancel " + std::string(t::kCancelledHereToDevice) : "accept 0";
    // Reads the raw list instead of calling row(), because row() settles the queues and would let
    // the late result in before the immediate state is checked.
    main.drain();
    ASSERT_FALSE(lists.back().empty());
    EXPECT_EQ(lists.back().front().id, id);
    EXPECT_EQ(lists.back().front().state, cancelled);
    EXPECT_EQ(lastWord(*channel, id), told);
    if (c.byUser) {
      EXPECT_FALSE(fs::exists(partOf(data)));
    }

    settle();
    EXPECT_EQ(row(id)->state, cancelled);
    EXPECT_EQ(lastWord(*channel, id), told) << "the device heard of the verification";
    // Holds for the cases after the move too: a file that had already reached Downloads is taken
    // out again once the late result meets a cancelled transfer.
    EXPECT_TRUE(fs::is_empty(downloads));
    EXPECT_TRUE(received.empty());
    if (c.byUser) {
      EXPECT_TRUE(fs::is_empty(incomingFolder));
    } else if (!c.verifiedBeforeCancel) {
      // Checked only when the cancel came during hashing. After the move the received bytes had
      // already left the partial file's place.
      EXPECT_EQ(fs::file_size(partOf(data)), data.size()) << "the device may resume";
    }
    // Empties the finished rows, so the front row checked in the next case belongs to that case.
    manager->clearFinished();
  }
}

TEST_F(FileTransferTest, CancelsOfAReceptionAndWhatTheyKeep) {
  auto channel = attach();
  const std::string data = pattern(3000);
  channel->receive(offer("x", "x.bin", data));
  channel->receive(chunk("x", 0, data.substr(0, 1000)));
  // The device's own reason becomes the row's text unchanged; the built-in text is used only when
  // the reason is empty.
  channel->receive(cancelMessage("x", "端末で取り消し"));
  EXPECT_EQ(row("x")->state, FileTransferState::failed("端末で取り消し"));
  EXPECT_EQ(fs::file_size(partOf(data)), 1000u);  // the device may resume

  // A new id with the same content picks up the 1000 bytes that the device's cancel left behind.
  // The user's cancel below is the one that deletes them.
  channel->receive(offer("y", "x.bin", data));
  EXPECT_EQ(lastWord(*channel, "y"), "accept 1000");
  manager->cancel("y");
  EXPECT_EQ(lastWord(*channel, "y"), "cancel " + std::string(t::kCancelledHereToDevice));
  EXPECT_EQ(row("y")->state, FileTransferState::failed(std::string(t::kCancelledHere)));
  EXPECT_FALSE(fs::exists(partOf(data)));
}

TEST_F(FileTransferTest, TwoReceptionsOfTheSameContentNeverShareThePartialFile) {
  auto channel = attach();
  const std::string data = pattern(3000);
  channel->receive(offer("old", "s.bin", data));
  channel->receive(chunk("old", 0, data.substr(0, 1000)));
  // The same content is offered while the first reception is still open. The newer offer wins: the
  // older one is cancelled, and its 1000 bytes pass to the new id.
  channel->receive(offer("new", "s.bin", data));
  EXPECT_EQ(lastWord(*channel, "old"), "cancel " + std::string(t::kTakenOver));
  EXPECT_EQ(lastWord(*channel, "new"), "accept 1000");
  // Its offset would be the right one, so only the ended id keeps it out. If it were written, the
  // file would stand at 2000 and the new reception's chunk at 1000 would be out of place.
  channel->receive(chunk("old", 1000, data.substr(1000, 1000)));  // ignored
  channel->receive(chunk("new", 1000, data.substr(1000)));
  channel->receive(end("new"));
  settle();
  EXPECT_EQ(readFile(downloads / "s.bin"), data);
}

TEST_F(FileTransferTest, ClipboardImageGoesToTheHookNotToDownloadsAndIsNeverListed) {
  std::vector<std::vector<uint8_t>> images;
  // The first hook takes the finished image and the second answers whether sharing is on; without
  // a yes from it the offer would be refused.
  manager->setClipboardHooks([&](std::vector<uint8_t> png) { images.push_back(std::move(png)); },
                             [] { return true; });
  auto channel = attach();
  const std::string png = "\x89PNG fake image bytes";
  channel->receive(offer("img", "clip.png", png, true));
  for (const auto& list : lists)
    for (const auto& item : list) EXPECT_FALSE(item.clipboard);
  channel->receive(chunk("img", 0, png));
  channel->receive(end("img"));
  settle();
  // The device still gets an ordinary result, although the image leaves neither a file in
  // Downloads nor a partial file.
  EXPECT_EQ(lastWord(*channel, "img"), "result ok ");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(std::string(images[0].begin(), images[0].end()), png);
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_FALSE(fs::exists(partOf(png)));
  EXPECT_FALSE(row("img"));
}

// ---- The list ----

TEST_F(FileTransferTest, FinishedRowsKeepTheFiveNewestAndAnIdOnce) {
  auto channel = attach();
  // Each transfer finishes before the next is offered, so identical content does not make one take
  // over another. With six finished rows and room for five, the oldest, f0, drops out.
  for (int i = 0; i < 6; ++i) deviceSends(*channel, "f" + std::to_string(i), "f.txt", "x");
  std::vector<std::string> ids;
  for (const auto& item : lastList()) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f5", "f4", "f3", "f2", "f1"}));
  // The same id ending again is listed once, at the front, with its latest row.
  channel->receive(offer("f3", "g.txt", "yy"));
  // The reused id ends as failed. Its earlier successful row is replaced and moves from third
  // place to the front, and the other four keep their order.
  channel->peerClosed();
  ids.clear();
  for (const auto& item : lastList()) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f3", "f5", "f4", "f2", "f1"}));
  EXPECT_EQ(lastList().front().state.kind, Kind::failed);

  manager->clearFinished();
  EXPECT_TRUE(lastList().empty());
}

TEST_F(FileTransferTest, ChunkProgressIsPublishedAtMostEvery200ms) {
  auto channel = attach();
  const std::string data = pattern(1000);
  channel->receive(offer("p", "p.bin", data));
  // Publishes the new row, and the 200 ms are counted from that publication.
  settle();
  const size_t before = lists.size();
  channel->receive(chunk("p", 0, data.substr(0, 100)));
  settle();
  EXPECT_EQ(lists.size(), before);  // within 200 ms of the forced publication
  clock.advance(std::chrono::milliseconds(200));
  channel->receive(chunk("p", 100, data.substr(100, 100)));
  settle();
  ASSERT_EQ(lists.size(), before + 1);
  // 200 and not 100: the first chunk's progress was held back, not lost, and shows up with the
  // next list that goes out.
  EXPECT_EQ(lists.back().front().done, 200u);
}

TEST_F(FileTransferTest, NewerChannelReplacesTheOlderOne) {
  auto first = attach();
  const std::string data = pattern(1000);
  first->receive(offer("in", "in.bin", data));
  // Attached while the first channel is still open and in the middle of a reception, so the
  // manager has to close the old one and end its transfer itself.
  auto second = attach(5'000'000.0);
  EXPECT_TRUE(first->isClosed());
  EXPECT_FALSE(second->isClosed());  // the first one's close did not detach it
  EXPECT_EQ(manager->rateBytesPerSec(), 5'000'000.0);
  EXPECT_EQ(row("in")->state, FileTransferState::failed(std::string(t::kChannelLost)));
  // The older channel's messages no longer reach the manager.
  first->receive(offer("late", "late.bin", data));
  // The old channel object can still be handed messages, but an offer through it makes no row, so
  // it cannot disturb the new connection.
  EXPECT_FALSE(row("late"));
  second->receive(offer("now", "now.bin", data));
  EXPECT_EQ(lastWord(*second, "now"), "accept 0");
}

TEST_F(FileTransferTest, OldPartialFilesAreRemovedAtCreation) {
  const auto now = fs::file_time_type::clock::now();
  writeFile(incomingFolder / "old.part", "x");
  writeFile(incomingFolder / "recent.part", "x");
  writeFile(incomingFolder / "old.other", "x");
  // The age limit lies between six and eight days. The eight-day-old file with another extension
  // shows that age alone is not enough: only ".part" files are removed.
  fs::last_write_time(incomingFolder / "old.part", now - std::chrono::hours(24 * 8));
  fs::last_write_time(incomingFolder / "recent.part", now - std::chrono::hours(24 * 6));
  fs::last_write_time(incomingFolder / "old.other", now - std::chrono::hours(24 * 8));
  // A time past what the clock's nanoseconds hold (year 2400) is in the future, not old.
  writeFile(incomingFolder / "future.part", "x");
  // 13,569,465,600 seconds after 1970 are about 1.36e19 nanoseconds, more than the roughly 9.22e18
  // a signed 64-bit count can hold. An age check that overflows on this could take the file for a
  // very old one and delete it.
  const timespec year2400[2] = {{13569465600, 0}, {13569465600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (incomingFolder / "future.part").c_str(), year2400, 0), 0);
  create();
  EXPECT_FALSE(fs::exists(incomingFolder / "old.part"));
  EXPECT_TRUE(fs::exists(incomingFolder / "recent.part"));
  EXPECT_TRUE(fs::exists(incomingFolder / "old.other"));
  EXPECT_TRUE(fs::exists(incomingFolder / "future.part"));
}

}  // namespace
}  // namespace tavrin::test
