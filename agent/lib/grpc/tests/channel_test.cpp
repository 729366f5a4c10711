// The channel against the official gRPC server (the control-plane fixture's echo service and its
// scriptable registration methods).
#include "grpc/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control_plane_fixture.h"
#include "grpc/framing.h"
#include "rt/channels.h"
#include "rt/runtime.h"

namespace quellmar::grpc {
namespace {

namespace asio = boost::asio;
using testing::ControlPlaneFixture;

// Methods of the fixture. Sized answers with a message whose size is the decimal number in the
// request, and Length answers with the request's length as decimal text. The last two are the
// scripted registration and map-stream methods.
constexpr char ECHO_UNARY[] = "/quellmar.test.Echo/Unary";
constexpr char ECHO_STREAM[] = "/quellmar.test.Echo/Stream";
constexpr char ECHO_SIZED[] = "/quellmar.test.Echo/Sized";
constexpr char ECHO_LENGTH[] = "/quellmar.test.Echo/Length";
constexpr char BEGIN[] = "/quellmar.v1.RegistrationService/Begin";
constexpr char STREAM[] = "/quellmar.v1.MapStreamService/Stream";

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each byte is i*31+seed truncated to 8 bits, so messages of the same size differ by seed and
// stream messages can be told apart by their index.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// run hands the coroutine to rt_.block_on and returns the value it produces.
class ChannelTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  rt::Runtime rt_{2};
};

TEST_F(ChannelTest, UnaryRoundTripsUpToTheLimitInBothDirections) {
  ControlPlaneFixture cp;
  auto outcome = run([&]() -> asio::awaitable<std::vector<std::size_t>> {
    auto ch = co_await connect(cp.url(), TlsTrust{});
    std::vector<std::size_t> sizes;
    // Sizes 0 and 1 cover the smallest frames, and the last size is exactly the receive limit,
    // which must still arrive.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100000}, MAX_RECEIVE_MESSAGE_SIZE}) {
      auto request = pattern(n, 7);
      auto reply = co_await ch->unary(ECHO_UNARY, request);
      if (!reply.ok()) throw StatusError(reply.error());
      if (*reply != request) throw std::runtime_error("echo differs at size " + std::to_string(n));
      sizes.push_back(reply->size());
    }
    // Requests have no limit of their own.
    auto length = co_await ch->unary(ECHO_LENGTH, Bytes(6 << 20, 1));
    if (!length.ok() || *length != text_bytes(std::to_string(6 << 20)))
      throw std::runtime_error("large request");
    co_return sizes;
  }());
  EXPECT_EQ(outcome.size(), 4u);
  auto recorded = cp.requests("Echo/Unary");
  ASSERT_FALSE(recorded.empty());
  // The fixture records each request's metadata, and the channel must identify itself with a
  // quellmar-grpc user agent.
  EXPECT_TRUE(recorded[0]["metadata"]["user-agent"].get<std::string>().starts_with("quellmar-grpc/"));
}

TEST_F(ChannelTest, ResponseAboveTheLimitIsOutOfRange) {
  ControlPlaneFixture cp;
  auto results = run([&]() -> asio::awaitable<std::vector<Result<Bytes, Status>>> {
    auto ch = co_await connect(cp.url(), TlsTrust{});
    auto a = co_await ch->unary(ECHO_SIZED, text_bytes("4194304"));
    // 4194305 is one byte over the limit, so the decoder rejects the message from its length
    // prefix alone.
    auto b = co_await ch->unary(ECHO_SIZED, text_bytes("4194305"));
    // The channel stays usable after the oversize call was cut off.
    auto c = co_await ch->unary(ECHO_UNARY, text_bytes("still here"));
    if (!c.ok() || *c != text_bytes("still here")) throw std::runtime_error("channel broken after oversize");
    std::vector<Result<Bytes, Status>> out;
    out.push_back(std::move(a));
    out.push_back(std::move(b));
    co_return out;
  }());
  auto& at_limit = results.at(0);
  auto& above = results.at(1);
  ASSERT_TRUE(at_limit.ok()) << to_string(at_limit.error());
  EXPECT_EQ(at_limit->size(), 4194304u);
  ASSERT_FALSE(above.ok());
  EXPECT_EQ(above.error().code, Code::OutOfRange);
  EXPECT_EQ(above.error().message,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

TEST_F(ChannelTest, StatusesFromTrailersAndTrailersOnly) {
  // Three scripted Begin replies for the three calls below. The first is an error status whose
  // message needs percent-encoding, the second is a reply without a message, and the third is a
  // raw message sent after a 0.2 s delay.
  nlohmann::json script = {{"begin", nlohmann::json::array({
                                         {{"status", {{"code", 7}, {"message", "caf\u00e9 100% \"no\""}}}},
                                         {{"empty", true}},
                                         {{"raw", "0a03616263"}, {"delay", 0.2}},
                                     })}};
  ControlPlaneFixture cp(script);
  auto results = run([&]() -> asio::awaitable<std::vector<Result<Bytes, Status>>> {
    auto ch = co_await connect(cp.url(), TlsTrust{});
    std::vector<Result<Bytes, Status>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await ch->unary(BEGIN, {}));
    co_return out;
  }());
  ASSERT_EQ(results.size(), 3u);
  ASSERT_FALSE(results[0].ok());
  EXPECT_EQ(results[0].error().code, Code::PermissionDenied);
  // The literal % in "100%" and the quotes survive the encoding round trip.
  EXPECT_EQ(results[0].error().message, "caf\u00e9 100% \"no\"");
  EXPECT_TRUE(
      to_string(results[0].error())
          .starts_with(R"(status: PermissionDenied, message: "café 100% \"no\"", details: [], metadata: {)"))
      << to_string(results[0].error());
  ASSERT_FALSE(results[1].ok());
  EXPECT_EQ(results[1].error().code, Code::Internal);
  // A reply that carries no message yields Internal with this text.
  EXPECT_EQ(results[1].error().message, "Missing response message.");
  ASSERT_TRUE(results[2].ok());
  // The raw hex 0a03616263 arrives as exactly those five bytes.
  EXPECT_EQ(*results[2], (Bytes{0x0a, 0x03, 'a', 'b', 'c'}));
}

TEST_F(ChannelTest, BidiStreamCarriesLargeMessagesWithASlowReader) {
  ControlPlaneFixture cp;
  constexpr int COUNT = 12;
  // 3 << 20 is 3145728 bytes per message, sent 12 times.
  constexpr std::size_t SIZE = 3 << 20;  // well above every flow-control window in play
  auto received = run([&]() -> asio::awaitable<int> {
    auto ch = co_await connect(cp.url(), TlsTrust{});
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::make_queue<Bytes>(ex, 4);
    auto queue = std::make_shared<rt::QueueReceiver<Bytes>>(std::move(rx));
    // The source holds the receiver through a shared_ptr, so the receiver lives as long as the
    // channel keeps the source.
    MessageSource source = [queue]() -> asio::awaitable<std::optional<Bytes>> {
      co_return co_await queue->receive();
    };
    auto opened = co_await ch->bidi_stream(ECHO_STREAM, std::move(source));
    if (!opened.ok()) throw StatusError(opened.error());
    auto stream = std::move(*opened);
    // Everything is sent before anything is read: the reader holds the server back, the server
    // holds the sender back, and nothing is lost.
    asio::co_spawn(
        ex,
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < COUNT; ++i) co_await tx.send(pattern(SIZE, static_cast<std::uint8_t>(i)));
          // Dropping the sender ends the request messages; only then can the echo call finish and
          // next() return nullopt.
          tx.reset();
        },
        asio::detached);
    asio::steady_timer pause(ex, std::chrono::milliseconds(500));
    // Half a second without reading lets the sender and the server run into flow control before
    // the reader starts.
    co_await pause.async_wait(asio::use_awaitable);
    int n = 0;
    for (;;) {
      auto item = co_await stream.next();
      if (!item) break;
      if (!item->ok()) throw StatusError(item->error());
      // Message n must carry seed n, so both the order and the content are checked.
      if (**item != pattern(SIZE, static_cast<std::uint8_t>(n))) throw std::runtime_error("message differs");
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(received, COUNT);
}

TEST_F(ChannelTest, StreamEndsWithStatusAndWithLostConnection) {
  // Two scripted streams, one for each bidi_stream call in turn. The first sends bytes 01 02 and
  // ends with code 14. The second sends 03, waits for one request, sleeps and then drops the
  // connection.
  nlohmann::json script = {
      {"streams",
       nlohmann::json::array({
           {{"actions", {{{"send_raw", "0102"}}, {{"status", {{"code", 14}, {"message", "bye"}}}}}}},
           {{"actions", {{{"send_raw", "03"}}, {{"wait_requests", 1}}, {{"sleep", 0.2}}, {{"drop", true}}}}},
       })}};
  ControlPlaneFixture cp(script);
  struct Outcome {
    std::vector<Result<Bytes, Status>> first, second;
    // Needs an initial value; it is overwritten by the unary call that follows the streams.
    Result<Bytes, Status> after_drop = fail(Status());
  };
  auto out = run([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    auto ch = co_await connect(cp.url(), TlsTrust{});
    auto ex = co_await asio::this_coro::executor;
    for (auto* items : {&o.first, &o.second}) {
      auto [tx, rx] = rt::make_queue<Bytes>(ex, 4);
      auto queue = std::make_shared<rt::QueueReceiver<Bytes>>(std::move(rx));
      // One request is queued before the stream opens, so the source's first call returns it at
      // once and the second script's wait for a request is met.
      co_await tx.send(text_bytes("hello"));
      MessageSource source = [queue]() -> asio::awaitable<std::optional<Bytes>> {
        co_return co_await queue->receive();
      };
      auto opened = co_await ch->bidi_stream(STREAM, std::move(source));
      if (!opened.ok()) throw StatusError(opened.error());
      while (auto item = co_await opened->next()) items->push_back(std::move(*item));
      // After the end, next() keeps answering the end.
      if (co_await opened->next()) throw std::runtime_error("item after the end");
    }
    // After the drop, the unary call on the same channel fails with Unknown.
    o.after_drop = co_await ch->unary(ECHO_UNARY, text_bytes("x"));
    co_return o;
  }());
  ASSERT_EQ(out.first.size(), 2u);
  EXPECT_EQ(*out.first[0], (Bytes{1, 2}));
  ASSERT_FALSE(out.first[1].ok());
  // Code 14 from the script maps to Unavailable.
  EXPECT_EQ(out.first[1].error().code, Code::Unavailable);
  EXPECT_EQ(out.first[1].error().message, "bye");

  ASSERT_EQ(out.second.size(), 2u);
  EXPECT_EQ(*out.second[0], (Bytes{3}));
  ASSERT_FALSE(out.second[1].ok());
  EXPECT_EQ(out.second[1].error().code, Code::Unavailable);
  // A lost connection ends the stream with an Unavailable item before the end.
  EXPECT_TRUE(out.second[1].error().message.starts_with("connection lost: "))
      << out.second[1].error().message;

  ASSERT_FALSE(out.after_drop.ok());
  EXPECT_EQ(out.after_drop.error().code, Code::Unknown);
  EXPECT_TRUE(out.after_drop.error().message.starts_with("Service was not ready: "))
      << out.after_drop.error().message;
}

TEST_F(ChannelTest, EndedStreamLetsGoOfItsWaitingRequestSource) {
  ControlPlaneFixture cp;  // Stream ends with OK at once
  bool released = run([&]() -> asio::awaitable<bool> {
    auto ch = co_await connect(cp.url(), TlsTrust{});
    auto ex = co_await asio::this_coro::executor;
    // The sender stays, so the source waits for a request that never comes.
    auto [tx, rx] = rt::make_queue<Bytes>(ex, 1);
    auto queue = std::make_shared<rt::QueueReceiver<Bytes>>(std::move(rx));
    // Watches the receiver without keeping it alive, so it expires only once every copy of the
    // source has been destroyed.
    std::weak_ptr<rt::QueueReceiver<Bytes>> watch = queue;
    {
      MessageSource source = [queue]() -> asio::awaitable<std::optional<Bytes>> {
        co_return co_await queue->receive();
      };
      // Leaves the lambda's capture as the only owner of the receiver.
      queue.reset();
      auto opened = co_await ch->bidi_stream(STREAM, std::move(source));
      if (!opened.ok()) throw StatusError(opened.error());
      // The stream ends at once, while the source is still waiting inside receive for a request
      // that never comes.
      while (co_await opened->next()) {
      }
    }
    asio::steady_timer pause(ex);
    // Polls up to 250 times at 20 ms intervals, 5 seconds in all, for the channel to destroy the
    // source.
    for (int i = 0; i < 250 && !watch.expired(); ++i) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return watch.expired();
  }());
  EXPECT_TRUE(released);
}

TEST_F(ChannelTest, TlsWithTheTestCaByAddressAndByName) {
  ControlPlaneFixture cp(nlohmann::json::object(), true);
  // Both an IP address and a host name must verify against the fixture's CA certificate.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto replies = run([&]() -> asio::awaitable<std::vector<Result<Bytes, Status>>> {
      auto ch = co_await connect(cp.tls_url(host), TlsTrust{cp.ca_pem()});
      std::vector<Result<Bytes, Status>> out;
      out.push_back(co_await ch->unary(ECHO_UNARY, text_bytes("over tls")));
      co_return out;
    }());
    auto& reply = replies.at(0);
    ASSERT_TRUE(reply.ok()) << host << ": " << to_string(reply.error());
    EXPECT_EQ(*reply, text_bytes("over tls"));
  }
}

}  // namespace
}  // namespace quellmar::grpc
