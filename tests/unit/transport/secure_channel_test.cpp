/*
 * Drives a SecureChannel over a fake connection, with each test playing the network by delivering
 * bytes, completing sends and reporting state changes. Received bytes are gathered into
 * length-prefixed frames, and each whole frame is decoded and passed to the message handler. An
 * end of stream, read error, bad frame, failure or cancellation finishes the channel, and the
 * close handler then gets one reason. close() by itself only cancels the connection; the reason
 * follows when the connection reports back.
 */
#include "transport/secure_channel.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"
#include "transport/fake/fake_connection.h"

namespace tavrin {
namespace {

using Endpoint = Connection::Endpoint;

// The time doubles as an identifier, so tests can tell from the recorded values which frames
// arrived and in what order.
KVLEnvelope ping(uint64_t t) {
  KVLEnvelope e;
  e.mutable_ping()->set_client_time_ns(t);
  return e;
}

// A frame whose body is a text envelope of exactly `length` bytes.
std::string frameOfLength(size_t length) {
  // The text field's tag and length prefixes take up part of the body, so the text has to be
  // shorter than the body; counting down finds the size that fits. Some lengths cannot be reached,
  // because a length prefix grows by a byte at 128, and then the result is empty, which the caller
  // has to check.
  for (size_t text = length; text > 0; --text) {
    KVLEnvelope e;
    e.mutable_text()->set_text(std::string(text, 'a'));
    std::string frame = Framing::encode(e);
    if (frame.size() == Framing::kHeaderSize + length) return frame;
  }
  return {};
}

// A started, ready channel over a fake connection that records what reaches its owner.
struct ChannelFixture : testing::Test {
  FakeClock clock;
  // Declared before the channel, as is the clock, because members are initialized in order and
  // create() uses both.
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<SecureChannel> channel = SecureChannel::create(conn, clock);
  std::vector<uint64_t> pings;     // client_time_ns of each ping, or 0 for any other envelope
  std::vector<std::string> closes;

  void SetUp() override {
    channel->setOnMessage([this](const KVLEnvelope& e) {
      pings.push_back(e.has_ping() ? e.ping().client_time_ns() : 0);
    });
    channel->setOnClose([this](const std::string& reason) { closes.push_back(reason); });
    // Both handlers are in place before the start, so no message or close can slip past the
    // recorders.
    channel->start();
    conn->reportReady();
  }
  // A running channel keeps itself alive through its connection (state handler, pending
  // read): end it as the queue would, the read completing with the socket's close.
  void TearDown() override {
    channel->close();
    conn->reportCancelled();
    if (conn->readPending()) conn->deliver({}, false, std::string("closed"));
  }
};

TEST_F(ChannelFixture, SplitFramesArriveOnceWholeAndSeveralInOneReadInOrder) {
  ASSERT_TRUE(conn->readPending());
  EXPECT_EQ(conn->lastReadSize, SecureChannel::kMaxRead);
  const std::string one = Framing::encode(ping(1));
  // The frame is cut at bytes 2 and 5, and nothing may reach the handler until its last piece is
  // in.
  ASSERT_TRUE(conn->deliver(one.substr(0, 2)));
  ASSERT_TRUE(conn->deliver(one.substr(2, 3)));
  EXPECT_TRUE(pings.empty());
  ASSERT_TRUE(conn->deliver(one.substr(5)));
  EXPECT_EQ(pings, (std::vector<uint64_t>{1}));

  // An envelope with no field set encodes to an empty body; it still counts as a frame and is
  // recorded as 0.
  ASSERT_TRUE(conn->deliver(Framing::encode(ping(2)) + Framing::encode(KVLEnvelope()) +
                            Framing::encode(ping(3))));
  EXPECT_EQ(pings, (std::vector<uint64_t>{1, 2, 0, 3}));
  EXPECT_TRUE(conn->readPending());
  EXPECT_TRUE(closes.empty());
}

TEST_F(ChannelFixture, LastReceiveMovesOnlyWithBytes) {
  const auto created = channel->lastReceive();
  clock.advance(std::chrono::seconds(5));
  // One byte completes no message, yet it counts as received data; the clock step before it left
  // the time unchanged.
  ASSERT_TRUE(conn->deliver("\x01"));
  EXPECT_EQ(channel->lastReceive(), created + std::chrono::seconds(5));
}

TEST_F(ChannelFixture, OversizeHeaderEndsAtOnceWhileTheLimitWaitsForItsBody) {
  // The limit is inclusive: a header announcing exactly the maximum is accepted, and the channel
  // goes on reading for the body.
  ASSERT_TRUE(conn->deliver(Framing::header(Framing::kMaxFrameLength) + "abc"));
  EXPECT_TRUE(closes.empty());
  EXPECT_TRUE(conn->readPending());

  auto other = std::make_shared<FakeConnection>();
  auto tooLong = SecureChannel::create(other, clock);
  std::vector<std::string> reasons;
  tooLong->setOnClose([&](const std::string& r) { reasons.push_back(r); });
  tooLong->start();
  other->reportReady();
  ASSERT_TRUE(other->deliver(Framing::header(Framing::kMaxFrameLength + 1)));
  EXPECT_EQ(reasons, (std::vector<std::string>{"invalid message frame"}));
  EXPECT_EQ(other->cancelCount, 1);
  // With neither a pending read nor a state handler left, the connection no longer keeps the
  // channel alive.
  EXPECT_FALSE(other->readPending());
  EXPECT_FALSE(other->hasStateHandler());
}

TEST_F(ChannelFixture, LoweredLimitEndsTheChannelAndRaisingItAppliesToTheNextFrame) {
  channel->setMaxFrameLength(SecureChannel::kMaxHandshakeFrameLength);
  const std::string atLimit = frameOfLength(SecureChannel::kMaxHandshakeFrameLength);
  ASSERT_FALSE(atLimit.empty());
  ASSERT_TRUE(conn->deliver(atLimit.substr(0, Framing::kHeaderSize)));
  EXPECT_TRUE(closes.empty());
  // The handler lifts the limit while the same read still holds the next, larger header.
  channel->setOnMessage([this](const KVLEnvelope&) {
    pings.push_back(0);
    channel->setMaxFrameLength(Framing::kMaxFrameLength);
  });
  // This read finishes the first frame and brings a header one byte over the old limit. It passes
  // only because the limit is looked up again for each header, after the previous message's
  // handler has run.
  ASSERT_TRUE(conn->deliver(atLimit.substr(Framing::kHeaderSize) +
                            Framing::header(SecureChannel::kMaxHandshakeFrameLength + 1)));
  EXPECT_EQ(pings.size(), 1u);
  EXPECT_TRUE(closes.empty());

  auto other = std::make_shared<FakeConnection>();
  auto limited = SecureChannel::create(other, clock);
  std::vector<std::string> reasons;
  limited->setOnClose([&](const std::string& r) { reasons.push_back(r); });
  limited->setMaxFrameLength(SecureChannel::kMaxHandshakeFrameLength);
  limited->start();
  other->reportReady();
  // This length is fine under the default limit, so the rejection comes from the lowered one, set
  // before the start.
  ASSERT_TRUE(other->deliver(Framing::header(Framing::kMaxFrameLength)));
  EXPECT_EQ(reasons, (std::vector<std::string>{"invalid message frame"}));
  EXPECT_EQ(other->cancelCount, 1);
}

TEST_F(ChannelFixture, UndecodableBodyEndsWithInvalidFrameAfterEarlierFrames) {
  // The two 0xff bytes form an unfinished varint, so the body cannot be parsed. Ping 1 was already
  // delivered; ping 2, behind the bad frame, is dropped.
  ASSERT_TRUE(conn->deliver(Framing::encode(ping(1)) + Framing::header(2) + "\xff\xff" +
                            Framing::encode(ping(2))));
  EXPECT_EQ(pings, (std::vector<uint64_t>{1}));
  EXPECT_EQ(closes, (std::vector<std::string>{"invalid message frame"}));
}

TEST_F(ChannelFixture, CloseInsideOnMessageStillDeliversTheRestThenClosesOnce) {
  channel->setOnMessage([this](const KVLEnvelope& e) {
    pings.push_back(e.ping().client_time_ns());
    channel->close();
  });
  // All three frames come in one read, so the close made while handling ping 1 does not hold back
  // pings 2 and 3.
  ASSERT_TRUE(conn->deliver(Framing::encode(ping(1)) + Framing::encode(ping(2)) +
                            Framing::encode(ping(3))));
  EXPECT_EQ(pings, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(closes.empty());
  EXPECT_GE(conn->cancelCount, 1);
  // The pending read completes with an error before the cancelled state is reported.
  conn->deliver({}, false, std::string("Operation canceled"));
  conn->reportCancelled();
  // The first event to arrive sets the reason: the read error came before the cancelled state, so
  // "cancelled" is not reported.
  EXPECT_EQ(closes, (std::vector<std::string>{"receive: Operation canceled"}));
}

TEST_F(ChannelFixture, ReplacingOnMessageInsideItRoutesTheRestOfTheReadToTheNewHandler) {
  std::vector<uint64_t> handedOver;
  channel->setOnMessage([&](const KVLEnvelope& e) {
    pings.push_back(e.ping().client_time_ns());
    // The handler is replaced while it is still running. Frames 2 and 3 already sit in the same
    // read, so the channel has to fetch the current handler for each frame.
    channel->setOnMessage([&](const KVLEnvelope& next) {
      handedOver.push_back(next.ping().client_time_ns());
    });
  });
  ASSERT_TRUE(conn->deliver(Framing::encode(ping(1)) + Framing::encode(ping(2)) +
                            Framing::encode(ping(3))));
  EXPECT_EQ(pings, (std::vector<uint64_t>{1}));
  EXPECT_EQ(handedOver, (std::vector<uint64_t>{2, 3}));
}

TEST_F(ChannelFixture, FramesThenEndOfStreamInOneRead) {
  // The end of stream comes with the data, and both frames must be handled before the close is
  // reported.
  ASSERT_TRUE(conn->deliver(Framing::encode(ping(1)) + Framing::encode(ping(2)), true));
  EXPECT_EQ(pings, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(closes, (std::vector<std::string>{"closed by peer"}));
  EXPECT_FALSE(conn->readPending());
}

TEST_F(ChannelFixture, FramesThenReadErrorInOneRead) {
  // Bytes that arrive together with an error are still parsed first.
  ASSERT_TRUE(conn->deliver(Framing::encode(ping(4)), false, std::string("Connection reset")));
  EXPECT_EQ(pings, (std::vector<uint64_t>{4}));
  EXPECT_EQ(closes, (std::vector<std::string>{"receive: Connection reset"}));
}

TEST_F(ChannelFixture, OnCloseRunsExactlyOnceWithTheFirstReason) {
  channel->close();
  channel->close();
  conn->reportCancelled();
  conn->reportCancelled();
  // An end of stream after the cancellation must not add a second reason.
  conn->deliver({}, true);
  channel->close();
  EXPECT_EQ(closes, (std::vector<std::string>{"cancelled"}));
  EXPECT_TRUE(channel->isClosed());
  // Finishing clears both handlers, which also releases whatever they captured.
  EXPECT_FALSE(channel->onMessage());
  EXPECT_FALSE(channel->onClose());
}

TEST_F(ChannelFixture, SendsAfterCloseAreDroppedAndTheirDoneNeverRuns) {
  int done = 0;
  channel->send(ping(1), [&] { ++done; });
  conn->completeSends();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(conn->sent, (std::vector<std::string>{Framing::encode(ping(1))}));

  // Ping 2 reaches the connection before the close, so it counts as sent, but its callback is
  // skipped because the channel finishes first. Pings 3 to 5 never reach the connection, which
  // leaves two sends and one callback.
  channel->send(ping(2), [&] { ++done; });
  channel->close();
  conn->reportCancelled();
  conn->completeSends();  // the send in flight finishes after the channel did
  channel->send(ping(3), [&] { ++done; });
  channel->send(ping(4));
  channel->sendAndClose(ping(5));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(conn->sent.size(), 2u);
}

TEST_F(ChannelFixture, DoneIsSkippedWhenTheSendFails) {
  int done = 0;
  channel->send(ping(1), [&] { ++done; });
  conn->completeSends(std::string("Broken pipe"));
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(closes.empty());  // a failed send is left to the read path
}

TEST_F(ChannelFixture, SendAndCloseClosesAfterTheSendCompletesEvenWithError) {
  channel->sendAndClose(ping(9));
  // Cancelling now could cut off the message, so the close waits for the send to complete, whether
  // it succeeds or fails.
  EXPECT_EQ(conn->cancelCount, 0);
  conn->completeSends(std::string("Broken pipe"));
  EXPECT_EQ(conn->cancelCount, 1);
  conn->reportCancelled();
  EXPECT_EQ(closes, (std::vector<std::string>{"cancelled"}));
}

TEST(SecureChannel, FailedConnectionFinishesWithItsErrorAndReleasesTheChannel) {
  FakeClock clock;
  auto conn = std::make_shared<FakeConnection>();
  std::weak_ptr<SecureChannel> weak;
  std::string reason;
  {
    auto channel = SecureChannel::create(conn, clock);
    weak = channel;
    channel->setOnClose([&](const std::string& r) { reason = r; });
    // The scope ends next and drops the test's only owning pointer, so from there the weak pointer
    // shows whether the channel holds itself.
    channel->start();
  }
  EXPECT_FALSE(weak.expired()) << "a started channel keeps itself alive";
  conn->reportFailed("handshake failure");
  EXPECT_EQ(reason, "failed: handshake failure");
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(conn->cancelCount, 1);
}

TEST(SecureChannel, PeerAddressText) {
  struct Case {
    Endpoint endpoint;
    const char* peer;
  };
  // An IPv4 address mapped into IPv6 loses its prefix only in dotted form; the hexadecimal
  // spelling stays as it is. A zone such as %en0 is cut off, and an endpoint of kind other gives
  // "unknown" whatever its text.
  const Case cases[] = {
      {{Endpoint::Kind::ipv6, "::ffff:192.168.1.20"}, "192.168.1.20"},
      {{Endpoint::Kind::ipv6, "fe80::1%en0"}, "fe80::1"},
      {{Endpoint::Kind::ipv6, "::ffff:c0a8:114"}, "::ffff:c0a8:114"},
      {{Endpoint::Kind::ipv6, "::1"}, "::1"},
      {{Endpoint::Kind::ipv4, "10.0.0.7"}, "10.0.0.7"},
      {{Endpoint::Kind::name, "studio.local"}, "studio.local"},
      {{Endpoint::Kind::other, "whatever"}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(SecureChannel::address(c.endpoint), c.peer) << c.peer;
  auto conn = std::make_shared<FakeConnection>(Endpoint{Endpoint::Kind::ipv6, "::ffff:10.1.2.3"});
  // The channel's own peer text goes through the same conversion.
  EXPECT_EQ(SecureChannel::create(conn)->peer(), "10.1.2.3");
}

}  // namespace
}  // namespace tavrin
