/*
 * Drives a transfer manager through its public calls and the messages a device would send, then
 * lets a test read what came out. The free functions build protocol envelopes that a test feeds to
 * a channel's receive; the manager's answers pile up in the channel's sent list, and its reports
 * land in lists, received and sentReports. Work the manager posts stays queued until the test
 * drains a runner, so a test can stop between two steps or call settle to finish them. A manager
 * must exist before attach, and timers fire only when the test advances the clock.
 */
#pragma once
// The transfer manager's test fixture: a fake file channel, the session, io and main queues
// run by hand, a fake clock for pacing and throttling, and real files in temporary folders.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "features/file_transfer_manager.h"
#include "features/file_transfer_texts.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/manual_runner.h"
#include "support/temp_home.h"
#include "unit/features/file_transfer_fakes.h"

namespace tavrin::test {

namespace fs = std::filesystem;
namespace t = file_texts;

using Kind = FileTransferState::Kind;

// Returns the 32 raw digest bytes, not hexadecimal text, which is the form the offer's digest
// field carries.
inline std::string sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), length);
}

// Repeatable test content. The i >> 9 term shifts the sequence by one every 512 bytes, so data
// written at the wrong offset shows up: with seed 7, byte 0 is 119 and byte 512 is 120, where i *
// 131 alone would repeat every 256 bytes. A different seed gives different content, hence a
// different digest.
inline std::string pattern(size_t size, unsigned seed = 7) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = char((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
  return data;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Size and digest are computed from `data`, so the offer is consistent as built; a test that wants
// a bad one changes the fields afterwards.
inline KVLEnvelope offer(const std::string& id, const std::string& name, const std::string& data,
                  bool clipboard = false) {
  KVLEnvelope e;
  auto* o = e.mutable_file_offer();
  o->set_id(id);
  o->set_name(name);
  o->set_size(data.size());
  o->set_sha256(sha256(data));
  o->set_clipboard(clipboard);
  return e;
}

inline KVLEnvelope chunk(const std::string& id, uint64_t offset, const std::string& data) {
  KVLEnvelope e;
  e.mutable_file_chunk()->set_id(id);
  e.mutable_file_chunk()->set_offset(offset);
  e.mutable_file_chunk()->set_data(data);
  return e;
}

inline KVLEnvelope end(const std::string& id) {
  KVLEnvelope e;
  e.mutable_file_end()->set_id(id);
  return e;
}

inline KVLEnvelope accept(const std::string& id, uint64_t offset) {
  KVLEnvelope e;
  e.mutable_file_accept()->set_id(id);
  e.mutable_file_accept()->set_offset(offset);
  return e;
}

inline KVLEnvelope result(const std::string& id, bool ok, const std::string& error = "") {
  KVLEnvelope e;
  e.mutable_file_result()->set_id(id);
  e.mutable_file_result()->set_ok(ok);
  e.mutable_file_result()->set_error(error);
  return e;
}

inline KVLEnvelope cancelMessage(const std::string& id, const std::string& reason) {
  KVLEnvelope e;
  e.mutable_file_cancel()->set_id(id);
  e.mutable_file_cancel()->set_reason(reason);
  return e;
}

class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { create(); }

  // May be called again in the middle of a test to replace the manager. The incoming folder is
  // handed over by value, so a new value needs another create(), while downloads, clipFolder and
  // space are read through lambdas and take effect as soon as a test changes them.
  void create() {
    FileTransferManager::Config config;
    config.main = &main;
    config.io = &io;
    config.incomingFolder = incomingFolder;
    config.downloads = [this] { return downloads; };
    if (!ownClipFolder) config.clipFolder = [this] { return clipFolder; };
    config.freeSpace = [this](const fs::path&) { return space; };
    config.mimeType = [](const fs::path& p) {
      return p.extension() == ".txt" ? std::string("text/plain") : std::string();
    };
    manager = FileTransferManager::create(std::move(config));
    manager->bind(session, clock, clock);
    FileTransferManager::Reports reports;
    reports.onChange = [this](const std::vector<FileTransferItem>& list) { lists.push_back(list); };
    reports.onReceived = [this](const fs::path& p) { received.push_back(p); };
    reports.onSent = [this](const std::string& name, bool ok, const std::string& error) {
      sentReports.push_back(name + "|" + (ok ? "ok" : "failed") + "|" + error);
    };
    manager->setReports(std::move(reports));
  }

  std::shared_ptr<FakeFileChannel> attach(double rate = 1'000'000.0) {
    auto channel = std::make_shared<FakeFileChannel>(clock);
    manager->attach(channel, rate);
    return channel;
  }

  // Runs every queue until nothing is left.
  void settle() {
    // One queue's task may post to another, so the rounds repeat until a whole round runs nothing.
    // The clock is not moved, so paced chunks still waiting on a timer stay unsent.
    while (io.drain() + session.drain() + main.drain() > 0) {}
  }

  // The reference points into `lists`, so it must not be kept across a later publication, which
  // may reallocate the vector. Because this settles first, it cannot be used to look at a state
  // between two queues; such tests read lists.back() directly.
  const std::vector<FileTransferItem>& lastList() {
    settle();
    static const std::vector<FileTransferItem> empty;
    return lists.empty() ? empty : lists.back();
  }

  std::optional<FileTransferItem> row(const std::string& id) {
    for (const auto& item : lastList())
      if (item.id == id) return item;
    return std::nullopt;
  }

  // What the device was told last about `id`: "cancel <reason>" or "result <ok> <error>".
  static std::string lastWord(const FakeFileChannel& channel, const std::string& id) {
    // Searches from the newest envelope back, and also reports an accept as "accept <offset>". A
    // successful result carries no error text, so it reads "result ok " with a trailing space. An
    // id that was never answered gives an empty string.
    for (auto it = channel.sent.rbegin(); it != channel.sent.rend(); ++it) {
      if (it->has_file_cancel() && it->file_cancel().id() == id)
        return "cancel " + it->file_cancel().reason();
      if (it->has_file_result() && it->file_result().id() == id)
        return "result " + std::string(it->file_result().ok() ? "ok " : "failed ") +
               it->file_result().error();
      if (it->has_file_accept() && it->file_accept().id() == id)
        return "accept " + std::to_string(it->file_accept().offset());
    }
    return "";
  }

  // The device sends `data` whole as `id` (offer, chunks from the accepted offset, end).
  void deviceSends(FakeFileChannel& channel, const std::string& id, const std::string& name,
                   const std::string& data, size_t chunkSize = 100'000) {
    // The accept is looked up without settling, so the manager has to answer an offer inside
    // receive. substr shortens the last chunk: 250,000 bytes go as 100,000, 100,000 and 50,000.
    // Empty data sends no chunk, just the offer and the end.
    channel.receive(offer(id, name, data));
    const auto accepts = channel.sentOf(KVLEnvelope::kFileAccept);
    ASSERT_FALSE(accepts.empty());
    for (uint64_t at = accepts.back().file_accept().offset(); at < data.size(); at += chunkSize)
      channel.receive(chunk(id, at, data.substr(at, chunkSize)));
    channel.receive(end(id));
    settle();
  }

  // The name depends on digest and size alone, not on the transfer's id or file name, which is why
  // a later offer of the same content finds the same partial file.
  fs::path partOf(const std::string& data) {
    return incomingFolder / file_store::partName(sha256(data), data.size());
  }

  fs::path incomingFolder = test::freshFolder("incoming");
  fs::path downloads = test::freshFolder("Downloads");
  fs::path clipFolder = test::freshFolder("clip");
  bool ownClipFolder = false;  // true: the manager uses and sweeps the real clipboard folders
  fs::path outbox = test::freshFolder("outbox");
  // 1 PiB by default, so space does not limit a test unless it sets this; an empty optional stands
  // for free space that could not be determined.
  std::optional<uint64_t> space = uint64_t(1) << 50;
  // The queues and the clock are declared before the manager, so the fixture lets go of the
  // manager first, while the objects it was given pointers and references to still exist.
  ManualTaskRunner session, io, main;
  FakeClock clock;
  std::shared_ptr<FileTransferManager> manager;
  std::vector<std::vector<FileTransferItem>> lists;
  std::vector<fs::path> received;
  std::vector<std::string> sentReports;
};

}  // namespace tavrin::test
