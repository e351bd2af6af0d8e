// The plain TCP transport on loopback, inside the test environment's private network namespace.

#include "hostcore/tcp_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavrin::legacy {
namespace {

// Collects the listener's accepted connections for the test thread.
class Accepted {
 public:
  // The callback takes ownership of the connection under the lock, then wakes next(), which may
  // already be waiting on the test thread.
  TCPListener::AcceptHandler handler() {
    return [this](std::unique_ptr<TCPConnection> c) {
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(c));
      ready_.notify_all();
    };
  }
  // The next accepted connection; nullptr when none comes for a long while (a failure).
  std::unique_ptr<TCPConnection> next() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a connection accepted before next() was called
    // is returned at once.
    if (!ready_.wait_for(lock, std::chrono::seconds(60), [&] { return !connections_.empty(); }))
      return nullptr;
    auto c = std::move(connections_.front());
    connections_.pop_front();
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<TCPConnection>> connections_;
};

// Both ends of one loopback connection. A test closes one side by resetting its pointer.
struct Pair {
  std::unique_ptr<TCPConnection> client, server;
};

// Starts a listener on port 0 for each test, so the kernel picks a free port and the tests read it
// back with boundPort().
class TcpTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.start(accepted_.handler());
    ASSERT_NE(listener_.boundPort(), 0);
  }
  // The accepted connection is matched to the client only by arrival order. Every earlier
  // connection must therefore have been taken from accepted_ before this is called, or the two
  // ends would belong to different connections.
  Pair connect(const std::string& host = "127.0.0.1") {
    Pair p;
    p.client = TCPConnection::connect(host, listener_.boundPort());
    p.server = accepted_.next();
    return p;
  }
  // Builds only the length prefix, so that tests can announce lengths that do not fit what
  // follows. The length counts the type byte and the payload, but not these four bytes.
  static Bytes frameHeader(uint32_t length) {
    ByteWriter w;
    w.u32(length);
    return w.take();
  }

  TCPListener listener_{0};
  Accepted accepted_;
};

// Runs the work and returns the kind of the WireError it throws. If nothing is thrown, the failure
// is already recorded and the returned kind only satisfies the signature. Other exceptions pass
// through to the test.
WireError::Kind errorKind(const std::function<void()>& work) {
  try {
    work();
  } catch (const WireError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no WireError";
  return WireError::Kind::io;
}

TEST_F(TcpTransport, PeersAreNamedInTheirOwnFamily) {
  struct Case {
    const char* host;
    const char* peer;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
  for (const auto& c : cases) {
    Pair p = connect(c.host);
    EXPECT_EQ(p.server->peerAddress(), c.peer);
    EXPECT_EQ(p.client->peerAddress(), c.host);
  }
}

TEST_F(TcpTransport, FrameLengthsAtTheLimits) {
  Pair p = connect();
  // Length 1: the type byte and nothing else.
  Bytes one = frameHeader(1);
  one.push_back(0x14);
  p.client->send(one);
  auto m = p.server->readMessage();
  EXPECT_EQ(m.type, 0x14);
  EXPECT_TRUE(m.payload.empty());

  // The largest accepted length, sent from another thread while this one reads.
  Bytes big = frameHeader(kMaxMessageLength);
  big.push_back(0xA0);
  // Four header bytes plus the counted bytes. One of the counted bytes is the type, which is why
  // the payload below is kMaxMessageLength - 1 long.
  big.resize(4 + kMaxMessageLength, 0x5A);
  // A frame this large may not fit the socket buffers, so a send on the reading thread could block
  // before the read begins.
  auto sending = std::async(std::launch::async, [&] { p.client->send(big); });
  m = p.server->readMessage();
  sending.get();
  EXPECT_EQ(m.type, 0xA0);
  EXPECT_EQ(m.payload.size(), kMaxMessageLength - 1);
  EXPECT_EQ(m.payload.back(), 0x5A);

  // Zero leaves no room for the type byte, and the other value is one past the limit. Only the
  // header is sent, so the reader has to reject the length itself without waiting for a body. Each
  // value gets a new connection.
  for (uint32_t bad : {0u, kMaxMessageLength + 1}) {
    Pair q = connect();
    q.client->send(frameHeader(bad));
    try {
      q.server->readMessage();
      ADD_FAILURE() << bad << " accepted";
    } catch (const WireError& e) {
      EXPECT_EQ(e.kind(), WireError::Kind::tooLarge);
      EXPECT_EQ(e.length(), int64_t(bad));
    }
  }
}

TEST_F(TcpTransport, PeerClosingMidFrameIsClosed) {
  Pair p = connect();
  Bytes partial = frameHeader(10);
  // The header announces 10 bytes, but only 3 follow: the type and two payload bytes. The reader
  // is still owed 7 when the stream ends.
  partial.insert(partial.end(), {0x01, 1, 2});
  p.client->send(partial);
  p.client.reset();
  EXPECT_EQ(errorKind([&] { p.server->readMessage(); }), WireError::Kind::closed);
}

TEST_F(TcpTransport, CloseWakesABlockedReaderAndHappensOnce) {
  Pair p = connect();
  // The reader may block before or after close() runs. Both orders must end in the same error, so
  // the test needs no sleep.
  auto reading = std::async(std::launch::async, [&] {
    return errorKind([&] { p.server->readMessage(); });
  });
  p.server->close();
  p.server->close();
  EXPECT_EQ(reading.get(), WireError::Kind::closed);
  EXPECT_TRUE(p.server->isClosed());
  EXPECT_EQ(errorKind([&] { p.server->send(Bytes{1}); }), WireError::Kind::closed);
  EXPECT_EQ(errorKind([&] { p.server->readExactly(1); }), WireError::Kind::closed);
  // On a closed connection this returns false, whereas send and readExactly throw.
  EXPECT_FALSE(p.server->waitWritable(0));
  // The client sees the shutdown as the end of the stream.
  EXPECT_EQ(errorKind([&] { p.client->readExactly(1); }), WireError::Kind::closed);
}

TEST_F(TcpTransport, SendingToAClosedPeerFailsWithoutSignal) {
  Pair p = connect();
  p.client.reset();
  // The first writes may still be accepted by the kernel; a later one fails (EPIPE or reset).
  const Bytes chunk(64 * 1024, 1);
  // At most 1000 chunks of 64 KiB are tried, about 62 MiB, so the loop ends even if no write ever
  // fails. An unhandled SIGPIPE would end the whole test process instead of reaching the catch.
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    try {
      p.server->send(chunk);
    } catch (const WireError& e) {
      failed = true;
      EXPECT_NE(e.kind(), WireError::Kind::tooLarge);
    }
  }
  EXPECT_TRUE(failed);
}

TEST_F(TcpTransport, ConcurrentSendsDoNotInterleave) {
  Pair p = connect();
  p.client->setNoDelay();
  p.client->setNotSentLowWater(16 * 1024);
  // Nothing has been sent yet, so the socket must count as writable even with the low-water mark
  // set.
  EXPECT_TRUE(p.client->waitWritable(10'000));
  constexpr int kFrames = 200;
  // Each payload is filled with its own type byte. A single byte from the other sender inside a
  // frame then makes the comparison with Bytes(3000, m.type) fail.
  auto sender = [&](uint8_t type) {
    const Bytes payload(3000, type);
    for (int i = 0; i < kFrames; ++i) p.client->send(encodeMessage(MsgType(type), payload));
  };
  std::thread a(sender, uint8_t(MsgType::stats));
  std::thread b(sender, uint8_t(MsgType::notice));
  int counts[256] = {};
  for (int i = 0; i < 2 * kFrames; ++i) {
    const auto m = p.server->readMessage();
    ASSERT_EQ(m.payload.size(), 3000u);
    ASSERT_EQ(Bytes(3000, m.type), m.payload) << "frame " << i << " mixed";
    ++counts[m.type];
  }
  a.join();
  b.join();
  EXPECT_EQ(counts[uint8_t(MsgType::stats)], kFrames);
  EXPECT_EQ(counts[uint8_t(MsgType::notice)], kFrames);
}

TEST_F(TcpTransport, ListenerErrorsAndStop) {
  TCPListener second(listener_.boundPort());
  try {
    second.start([](std::unique_ptr<TCPConnection>) {});
    ADD_FAILURE() << "second listener bound a port in use";
  } catch (const WireError& e) {
    EXPECT_EQ(e.kind(), WireError::Kind::io);
    // rfind with position 0 tests for a prefix. The text after it is the reason for the failure,
    // which is not compared.
    EXPECT_EQ(std::string(e.what()).rfind("io error: bind: ", 0), 0u) << e.what();
  }
  // A failed start must not leave a descriptor behind.
  EXPECT_EQ(second.fd(), -1);

  // Saved before stop(), so the connect below does not depend on what boundPort() returns
  // afterwards.
  const uint16_t port = listener_.boundPort();
  EXPECT_GE(listener_.fd(), 0);
  listener_.stop();
  EXPECT_EQ(listener_.fd(), -1);
  try {
    TCPConnection::connect("127.0.0.1", port);
    ADD_FAILURE() << "connected after stop";
  } catch (const WireError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("io error: connect: ", 0), 0u) << e.what();
  }
}

// Descriptors of this process, counted in /proc.
size_t openDescriptors() {
  // The iterator's own descriptor for the directory is counted too. It is part of every count, so
  // comparisons between two calls still hold.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(TcpListener, ADestroyedListenerHasReleasedItsDescriptors) {
  // The listener's queue thread must not carry its socket, poller and timer past the
  // destructor: a descriptor released later frees a slot under someone else's feet.
  const size_t before = openDescriptors();
  // A late release would depend on thread timing, so one round could miss it. Each round compares
  // with the count from before the first listener.
  for (int i = 0; i < 200; ++i) {
    {
      TCPListener listener(0);
      listener.start([](std::unique_ptr<TCPConnection>) {});
      ASSERT_NE(listener.boundPort(), 0);
      listener.failedAccepts();
    }
    ASSERT_EQ(openDescriptors(), before) << "after listener " << i;
  }
}

TEST_F(TcpTransport, AcceptingResumesAfterRunningOutOfDescriptors) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // Fill every descriptor slot below a low limit, then free exactly one for the client.
  int highest = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit low = original;
  // The limit is one more than the highest number allowed. With highest at 20 the limit is 24,
  // which leaves 21, 22 and 23 free besides any gaps lower down.
  low.rlim_cur = rlim_t(highest + 4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> spare;
  // dup takes the lowest free number, so this fills the gaps as well and stops when the limit
  // makes it fail.
  for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
  ASSERT_GE(spare.size(), 2u);
  // The client's socket takes this slot. Its connect can still succeed, because the kernel
  // completes the handshake before the listener accepts.
  close(spare.back());
  spare.pop_back();

  // The listener's accept fails for want of a descriptor, and must try again later.
  auto client = TCPConnection::connect("127.0.0.1", listener_.boundPort());
  while (listener_.failedAccepts() == 0) std::this_thread::yield();
  // Now a retried accept has a slot for the server's end.
  close(spare.back());
  spare.pop_back();
  auto server = accepted_.next();
  for (int fd : spare) close(fd);
  // Restored before the assertion that can end the test, so a listener that stopped accepting does
  // not leave later tests with the low limit.
  setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(server) << "the listener stopped accepting";
  client->send(encodeMessage(MsgType::ping, {}));
  EXPECT_EQ(server->readMessage().type, uint8_t(MsgType::ping));
}

TEST(TcpListener, AddressTexts) {
  sockaddr_storage v4{};
  auto& in4 = reinterpret_cast<sockaddr_in&>(v4);
  in4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.1.20", &in4.sin_addr);
  sockaddr_storage mapped{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(mapped);
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.0.0.7", &in6.sin6_addr);
  // The copy keeps the AF_INET6 family, and only the address and scope are replaced.
  sockaddr_storage v6 = mapped;
  inet_pton(AF_INET6, "fe80::1", &reinterpret_cast<sockaddr_in6&>(v6).sin6_addr);
  // A scope is set to show that the text leaves it out: fe80::1, with no %2 at the end.
  reinterpret_cast<sockaddr_in6&>(v6).sin6_scope_id = 2;
  // A family that is neither IPv4 nor IPv6 gives a fixed word instead of an error.
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;

  EXPECT_EQ(TCPListener::addressString(v4), "192.168.1.20");
  EXPECT_EQ(TCPListener::addressString(mapped), "10.0.0.7");
  EXPECT_EQ(TCPListener::addressString(v6), "fe80::1");
  EXPECT_EQ(TCPListener::addressString(unix), "unknown");
}

}  // namespace
}  // namespace tavrin::legacy
