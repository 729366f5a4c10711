// Answers no gRPC server gives, from hand-made HTTP/2 frames (raw_h2_server.py): the status the
// channel derives from each.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "grpc/channel.h"
#include "rt/channels.h"
#include "rt/error.h"
#include "rt/runtime.h"

// The process environment, handed to posix_spawn so the Python server inherits it.
extern char** environ;

namespace quellmar::grpc {
namespace {

namespace asio = boost::asio;

// Runs raw_h2_server.py as a child process that serves the named scenarios, and learns its port
// through a file in a private temporary directory; destruction kills and reaps the child and
// deletes the directory.
class RawServer {
 public:
  explicit RawServer(const std::vector<std::string>& scenarios) {
    char tmpl[] = "/tmp/quellmar-rawh2-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::vector<std::string> argv = {"/usr/bin/python3", QUELLMAR_GRPC_TEST_DIR "/raw_h2_server.py",
                                     dir_ + "/port"};
    argv.insert(argv.end(), scenarios.begin(), scenarios.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // If spawning fails, pid_ is -1 and the destructor sends no signal.
    if (posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    // Polls for the port file up to 500 times at 20 ms, about 10 seconds, before reading it.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ + "/port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream(dir_ + "/port") >> port_;
  }
  ~RawServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  // The header block of request `request` on connection `connection`, as the server received it.
  std::vector<std::uint8_t> request_block(int connection, int request) const {
    // Files are named port.<connection>.<request>.hpack beside the port file, both indices counted
    // from 0.
    std::ifstream in(dir_ + "/port." + std::to_string(connection) + "." + std::to_string(request) + ".hpack",
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// What call() gives back: connect_error is empty when the connect succeeded, and calls then holds
// one result per call, in order.
struct Outcome {
  std::string connect_error;
  std::vector<Result<Bytes, Status>> calls;
};

// Connects and makes `calls` unary calls; a failed connect is kept as its printed report.
Outcome call(rt::Runtime& rt, const std::string& url, int calls = 1) {
  return rt.block_on([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    std::shared_ptr<Channel> ch;
    try {
      ch = co_await connect(url, TlsTrust());
    } catch (...) {
      out.connect_error = format_error_report(std::current_exception());
      co_return out;
    }
    for (int i = 0; i < calls; ++i) {
      // A one-byte request holding the value 1; every call on this connection goes to /raw/Call.
      Bytes request(1, 1);
      out.calls.push_back(co_await ch->unary("/raw/Call", std::move(request)));
    }
    co_return out;
  }());
}

TEST(RawHttp2, StatusesDerivedFromTheResponse) {
  struct Case {
    const char* scenario;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"http404", Code::Unimplemented, "HTTP status code 404"},
      {"no_status", Code::Internal, "protocol error: missing grpc-status"},
      {"reset", Code::Unavailable, "stream reset by the server: REFUSED_STREAM"},
      {"truncated", Code::Internal, "protocol error: the response ended inside a message"},
      {"status", Code::InvalidArgument, "bad input: caf\u00e9%"},
      {"two_blocks", Code::NotFound, "gone"},
  };
  // The server gets every scenario name in table order, and the loop below connects once per case
  // in that same order.
  std::vector<std::string> scenarios;
  for (const auto& c : cases) scenarios.push_back(c.scenario);
  RawServer server(scenarios);
  rt::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto out = call(rt, server.url());
    ASSERT_EQ(out.connect_error, "");
    ASSERT_EQ(out.calls.size(), 1u);
    ASSERT_FALSE(out.calls[0].ok());
    EXPECT_EQ(out.calls[0].error().code, c.code);
    EXPECT_EQ(out.calls[0].error().message, c.message);
    // Only the status case is checked for details and metadata: exactly {1, 2, 3}, and the
    // content-type header alone.
    if (std::string_view(c.scenario) == "status") {
      EXPECT_EQ(out.calls[0].error().details, (std::vector<std::uint8_t>{1, 2, 3}));
      EXPECT_EQ(out.calls[0].error().metadata, (std::vector<Header>{{"content-type", "application/grpc"}}));
    }
  }
}

TEST(RawHttp2, GoawayEndsTheCallAndLaterCallsAreNotReady) {
  RawServer server({"goaway"});
  rt::Runtime rt(2);
  // Two calls on one connection: GOAWAY cuts the first, and the second finds the channel unusable.
  auto out = call(rt, server.url(), 2);
  ASSERT_EQ(out.calls.size(), 2u);
  ASSERT_FALSE(out.calls[0].ok());
  EXPECT_EQ(out.calls[0].error().code, Code::Unavailable) << to_string(out.calls[0].error());
  ASSERT_FALSE(out.calls[1].ok());
  EXPECT_EQ(out.calls[1].error().code, Code::Unknown);
  EXPECT_TRUE(out.calls[1].error().message.starts_with("Service was not ready: "))
      << out.calls[1].error().message;
}

TEST(RawHttp2, ResponseEndEndsTheStreamWhileRequestsStayOpen) {
  RawServer server({"ends_first"});
  rt::Runtime rt(2);
  auto items = rt.block_on([&]() -> asio::awaitable<std::vector<Result<Bytes, Status>>> {
    auto ch = co_await connect(server.url(), TlsTrust());
    auto ex = co_await asio::this_coro::executor;
    // The request side never sends and never ends.
    auto [tx, rx] = rt::make_queue<Bytes>(ex, 1);
    // Held through a shared_ptr because QueueReceiver is move-only and the lambda captures by
    // copy.
    auto queue = std::make_shared<rt::QueueReceiver<Bytes>>(std::move(rx));
    MessageSource source = [queue]() -> asio::awaitable<std::optional<Bytes>> {
      co_return co_await queue->receive();
    };
    // A stream still waiting after 5 s is cut off, so the outcome shows instead of a hang.
    auto limit = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(5));
    asio::co_spawn(
        ex,
        [limit, ch]() -> asio::awaitable<void> {
          // as_tuple turns cancellation into an error code instead of an exception; only a timer
          // that actually expired closes the channel.
          auto [ec] = co_await limit->async_wait(asio::as_tuple(asio::use_awaitable));
          if (!ec) ch->close();
        },
        asio::detached);
    std::vector<Result<Bytes, Status>> out;
    auto opened = co_await ch->bidi_stream("/raw/Stream", std::move(source));
    if (!opened.ok()) throw StatusError(opened.error());
    while (auto item = co_await opened->next()) out.push_back(std::move(*item));
    // Stops the watchdog so that it cannot close the channel after the stream ended normally.
    limit->cancel();
    co_return out;
  }());
  // Exactly one message must arrive; on failure the output shows the second item's error when
  // there is one.
  ASSERT_EQ(items.size(), 1u) << (items.size() > 1 && !items[1].ok() ? to_string(items[1].error()) : "");
  ASSERT_TRUE(items[0].ok());
  EXPECT_EQ(*items[0], (Bytes{0x08, 0x01}));
}

// The decoded fields of one header block, the first of its connection.
std::vector<Header> decode_block(std::vector<std::uint8_t> block) {
  // A fresh inflater has an empty dynamic table, which is why only the first block of a connection
  // decodes correctly.
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return {};
  std::vector<Header> out;
  const std::uint8_t* in = block.data();
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // The final argument 1 marks the input as the whole block; each call consumes n bytes and
    // emits at most one field.
    auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    // A decoding error ends the loop and keeps the fields that came before it.
    if (n < 0) break;
    in += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      out.push_back({std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                     std::string(reinterpret_cast<char*>(nv.value), nv.valuelen)});
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    // No progress with no input left would loop forever, so the loop ends here too.
    if (n == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return out;
}

TEST(RawHttp2, RequestsCarryTheSchemeOfTheUri) {
  // An unknown scheme is dialled in the clear, yet the request still names it.
  const std::pair<std::string, std::string> cases[] = {{"http", "http"}, {"ftp", "ftp"}, {"FTP", "ftp"}};
  RawServer server({"ok", "ok", "ok"});
  rt::Runtime rt(2);
  // Each call() opens a new connection, so this counter names that connection's files in order.
  int connection = 0;
  for (const auto& [scheme, sent] : cases) {
    SCOPED_TRACE(scheme);
    auto out = call(rt, server.url(scheme));
    ASSERT_EQ(out.connect_error, "");
    ASSERT_TRUE(out.calls.at(0).ok()) << to_string(out.calls[0].error());
    auto fields = decode_block(server.request_block(connection++, 0));
    auto it = std::find_if(fields.begin(), fields.end(), [](const Header& h) { return h.name == ":scheme"; });
    ASSERT_NE(it, fields.end());
    EXPECT_EQ(it->value, sent);
  }
}

// The peak resident set of this process so far.
long peak_resident_kib() {
  // Linux reports VmHWM in kB as the high-water mark of resident memory; the function returns 0
  // when the line is absent.
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

TEST(RawHttp2, HeaderBlocksAreBoundedPerCall) {
  struct Case {
    const char* scenario;
    Code code;
    std::string message;  // of the first call; a prefix
    bool later_call_ok;   // the connection still serves the next call
  };
  const std::string too_large = "transport error: header list larger than 16384 bytes";
  const Case cases[] = {
      {"bomb_headers+ok", Code::Internal, too_large, true},
      {"bomb_trailers+ok", Code::Internal, too_large, true},
      // More CONTINUATION frames than nghttp2 takes for one block end the whole connection.
      {"continuation_flood", Code::Unavailable, "connection lost: http2 error: ", false},
  };
  std::vector<std::string> scenarios;
  for (const auto& c : cases) scenarios.push_back(c.scenario);
  RawServer server(scenarios);
  rt::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // VmHWM only rises, so growth shows only past the highest peak of earlier cases; integer
    // division rounds down to whole MiB.
    long before = peak_resident_kib();
    auto out = call(rt, server.url(), 2);
    long grown_mib = (peak_resident_kib() - before) / 1024;
    std::printf("%s: peak resident set grew by %ld MiB\n", c.scenario, grown_mib);
    ASSERT_EQ(out.connect_error, "");
    ASSERT_EQ(out.calls.size(), 2u);
    ASSERT_FALSE(out.calls[0].ok());
    std::printf("%s: %s\n", c.scenario, to_string(out.calls[0].error()).c_str());
    EXPECT_EQ(out.calls[0].error().code, c.code);
    EXPECT_TRUE(out.calls[0].error().message.starts_with(c.message)) << out.calls[0].error().message;
    // When the oversized block failed only its own call, the same connection must still answer the
    // second call with the usual reply.
    if (c.later_call_ok) {
      ASSERT_TRUE(out.calls[1].ok()) << to_string(out.calls[1].error());
      EXPECT_EQ(*out.calls[1], (Bytes{0x08, 0x01}));
    } else {
      EXPECT_FALSE(out.calls[1].ok());
    }
    // Keeping every decoded header of the block took over 500 MiB.
    EXPECT_LT(grown_mib, 64);
  }
}

TEST(RawHttp2, ServerThatIsNotHttp2FailsTheConnect) {
  RawServer server({"not_h2"});
  rt::Runtime rt(2);
  auto out = call(rt, server.url());
  // The report is nested: the transport error, then the handshake error as its first cause.
  EXPECT_TRUE(
      out.connect_error.starts_with("Error: transport error\n\nCaused by:\n    0: http2 handshake error\n"))
      << out.connect_error;
}

}  // namespace
}  // namespace quellmar::grpc
