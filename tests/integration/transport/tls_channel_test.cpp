// SecureChannel over real TLS on loopback: the server side as the session manager builds it
// (dual-stack acceptor on a serial queue, TlsConnection with HostIdentity's server context),
// OpenSSL clients driven from the test thread.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "platform/serial_queue.h"
#include "support/temp_home.h"
#include "transport/host_identity.h"
#include "transport/secure_channel.h"
#include "transport/tls_connection.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

KVLEnvelope ping(uint64_t t) {
  KVLEnvelope e;
  e.mutable_ping()->set_client_time_ns(t);
  return e;
}

// What the server side saw, in order: "peer <text>", "message <ping time>", "close <reason>".
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Waits for the next event; "" after the timeout.
  std::string next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return {};
    std::string e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> events_;
};

// Behaviour of the server's channels for each received ping.
enum class Reply { echoPong, sendAndClose, none };

class Server {
 public:
  Server(const HostIdentity& identity, Reply reply)
      : tls_(identity.serverContext()), acceptor_(queue_.context()), reply_(reply) {
    queue_.sync([&] {
      acceptor_.open(asio::ip::tcp::v6());
      acceptor_.set_option(asio::ip::v6_only(false));
      acceptor_.bind({asio::ip::tcp::v6(), 0});
      acceptor_.listen();
      accept();
    });
  }
  // Ends the channels still running (a running channel holds itself through its connection),
  // lets their ends run, then stops the queue.
  ~Server() {
    queue_.sync([&] {
      acceptor_.close();
      for (const auto& weak : channels_)
        if (auto channel = weak.lock()) channel->close();
    });
    queue_.sync([] {});
    queue_.shutdown();
  }
  uint16_t port() { return queue_.sync([&] { return acceptor_.local_endpoint().port(); }); }
  Events events;
  SerialQueue queue_{"korvel.session"};

 private:
  void accept() {
    acceptor_.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto channel = SecureChannel::create(TlsConnection::create(std::move(socket), tls_));
      channels_.push_back(channel);
      events.add("peer " + channel->peer());
      std::weak_ptr<SecureChannel> weak = channel;
      channel->setOnMessage([this, weak](const KVLEnvelope& e) {
        events.add(e.has_file_chunk() ? "chunk " + std::to_string(e.file_chunk().data().size())
                                      : "message " + std::to_string(e.ping().client_time_ns()));
        auto self = weak.lock();
        KVLEnvelope answer;
        answer.mutable_pong()->set_client_time_ns(e.ping().client_time_ns());
        if (reply_ == Reply::echoPong) self->send(answer);
        if (reply_ == Reply::sendAndClose) self->sendAndClose(answer);
      });
      channel->setOnClose([this](const std::string& reason) { events.add("close " + reason); });
      channel->start();
      accept();
    });
  }

  std::shared_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  Reply reply_;
  std::vector<std::weak_ptr<SecureChannel>> channels_;  // on the queue
};

asio::ssl::context clientContext(int maxVersion) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  if (maxVersion) SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
  context.set_verify_mode(asio::ssl::verify_none);
  return context;
}

struct Client {
  explicit Client(int maxVersion = 0) : context(clientContext(maxVersion)) {}
  void connect(const char* address, uint16_t port) {
    stream.lowest_layer().connect({asio::ip::make_address(address), port});
    stream.handshake(asio::ssl::stream_base::client);
  }
  void write(const std::string& bytes) { asio::write(stream, asio::buffer(bytes)); }
  // Reads one whole frame; nullopt at the end of the stream.
  std::optional<KVLEnvelope> readFrame() {
    std::string header(4, '\0');
    std::error_code ec;
    asio::read(stream, asio::buffer(header), ec);
    if (ec) return std::nullopt;
    std::string body(Framing::readLength(header), '\0');
    asio::read(stream, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    return Framing::decode(header + body);
  }
  std::error_code readToEnd() {
    char byte;
    std::error_code ec;
    stream.read_some(asio::buffer(&byte, 1), ec);
    return ec;
  }

  asio::io_context io;
  asio::ssl::context context;
  asio::ssl::stream<asio::ip::tcp::socket> stream{io, context};
};

class TlsChannel : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    identity_ = new HostIdentity(HostIdentity::findOrCreate(test::freshFolder("tls") / "tls"));
  }
  static void TearDownTestSuite() {
    delete identity_;
    identity_ = nullptr;
  }
  static HostIdentity* identity_;
};
HostIdentity* TlsChannel::identity_ = nullptr;

TEST_F(TlsChannel, Tls13ClientSeesTheHostCertificateAndFramesFlowBothWays) {
  Server server(*identity_, Reply::echoPong);
  Client client;
  client.connect("127.0.0.1", server.port());
  EXPECT_EQ(server.events.next(), "peer 127.0.0.1") << "IPv4 through the dual-stack listener";
  EXPECT_EQ(SSL_version(client.stream.native_handle()), TLS1_3_VERSION);
  X509* cert = SSL_get0_peer_certificate(client.stream.native_handle());
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  EXPECT_EQ(HostIdentity::fingerprint(std::string_view(reinterpret_cast<char*>(der), len)),
            identity_->fingerprint());
  OPENSSL_free(der);

  // One frame split over three writes (three TLS records), then three frames in one write.
  const std::string first = Framing::encode(ping(1));
  client.write(first.substr(0, 3));
  client.write(first.substr(3, 2));
  client.write(first.substr(5));
  client.write(Framing::encode(ping(2)) + Framing::encode(ping(3)) + Framing::encode(ping(4)));
  for (uint64_t t : {1, 2, 3, 4}) {
    EXPECT_EQ(server.events.next(), "message " + std::to_string(t));
    auto pong = client.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->pong().client_time_ns(), t);
  }

  client.stream.shutdown();  // TLS close alert: a clean end of stream
  EXPECT_EQ(server.events.next(), "close closed by peer");
  EXPECT_EQ(server.events.next(500ms), "") << "onClose runs once";
}

TEST_F(TlsChannel, Tls12OnlyClientIsRefused) {
  Server server(*identity_, Reply::none);
  Client client(TLS1_2_VERSION);
  EXPECT_THROW(client.connect("127.0.0.1", server.port()), std::system_error);
  EXPECT_EQ(server.events.next(), "peer 127.0.0.1");
  const std::string closed = server.events.next();
  EXPECT_EQ(closed.rfind("close failed: ", 0), 0u) << closed;
}

TEST_F(TlsChannel, SendAndCloseDeliversTheAnswerThenACleanEnd) {
  Server server(*identity_, Reply::sendAndClose);
  Client client;
  client.connect("::1", server.port());
  EXPECT_EQ(server.events.next(), "peer ::1");
  client.write(Framing::encode(ping(7)));
  auto answer = client.readFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->pong().client_time_ns(), 7u);
  EXPECT_EQ(client.readToEnd(), asio::error::eof);
  EXPECT_EQ(server.events.next(), "message 7");
  EXPECT_EQ(server.events.next(), "close cancelled");
}

TEST_F(TlsChannel, OversizeLengthEndsTheChannelBeforeAnyBody) {
  Server server(*identity_, Reply::none);
  Client client;
  client.connect("127.0.0.1", server.port());
  EXPECT_EQ(server.events.next(), "peer 127.0.0.1");
  client.write(Framing::encode(ping(1)) + Framing::header(Framing::kMaxFrameLength + 1));
  EXPECT_EQ(server.events.next(), "message 1");
  EXPECT_EQ(server.events.next(), "close invalid message frame");
  EXPECT_EQ(client.readToEnd(), asio::error::eof);
}

TEST_F(TlsChannel, FrameOfExactlyTheLimitArrivesWholeOverManyReads) {
  Server server(*identity_, Reply::none);
  Client client;
  client.connect("127.0.0.1", server.port());
  EXPECT_EQ(server.events.next(), "peer 127.0.0.1");
  KVLEnvelope big;
  big.mutable_file_chunk()->set_data(std::string(Framing::kMaxFrameLength - 11, 'z'));
  const std::string frame = Framing::encode(big);
  ASSERT_EQ(Framing::readLength(frame), Framing::kMaxFrameLength);
  client.write(frame + Framing::encode(ping(8)));
  EXPECT_EQ(server.events.next(), "chunk " + std::to_string(Framing::kMaxFrameLength - 11));
  EXPECT_EQ(server.events.next(), "message 8");
}

TEST_F(TlsChannel, PeerThatDropsTcpWithoutTheCloseAlertEndsAsClosedByPeer) {
  Server server(*identity_, Reply::none);
  Client client;
  client.connect("127.0.0.1", server.port());
  EXPECT_EQ(server.events.next(), "peer 127.0.0.1");
  client.write(Framing::encode(ping(5)));
  EXPECT_EQ(server.events.next(), "message 5");
  client.stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send);  // FIN, no alert
  EXPECT_EQ(server.events.next(), "close closed by peer");
}

// A running channel is held through its connection's waiting work. A queue that stops drops
// that work unrun, and the channels still open on it (in their TLS handshake, idle, or with
// their end just queued) must go with the queue instead of keeping each other alive.
TEST_F(TlsChannel, ChannelsStillOpenWhenTheirQueueStopsGoWithIt) {
  Client handshaking, idle, closing;
  std::vector<std::weak_ptr<SecureChannel>> channels;
  pid_t queueThread = 0;
  {
    SerialQueue queue("korvel.session");
    queueThread = queue.sync([] { return gettid(); });
    asio::ip::tcp::acceptor acceptor(queue.context(), {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    auto open = [&](Client& client, bool handshake) {
      client.stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      channels.push_back(queue.sync([&] {
        auto channel = SecureChannel::create(TlsConnection::create(acceptor.accept(), identity_->serverContext()));
        channel->start();
        return std::weak_ptr<SecureChannel>(channel);
      }));
      if (handshake) client.stream.handshake(asio::ssl::stream_base::client);
    };
    open(handshaking, false);
    open(idle, true);
    open(closing, true);
    queue.sync([&] {
      channels.back().lock()->close();  // its end is queued behind this item
      acceptor.close();
      queue.shutdown();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // only ends a failing wait
  auto freed = [&] {
    return std::all_of(channels.begin(), channels.end(), [](const auto& weak) { return weak.expired(); });
  };
  // The queue stopped itself, so its thread goes on alone; it has ended once its task is gone.
  // Until then it may still hold what the TLS library keeps per thread, which the leak check at
  // the program's exit would count.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(queueThread);
  auto ended = [&] { return freed() && !std::filesystem::exists(task); };
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  for (size_t i = 0; i < channels.size(); ++i) EXPECT_TRUE(channels[i].expired()) << "channel " << i;
  EXPECT_FALSE(std::filesystem::exists(task)) << "the stopped queue's thread ended";
}

}  // namespace
}  // namespace tavrin
