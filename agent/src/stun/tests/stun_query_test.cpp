// stun_query against a real STUN server (coturn's turnserver in STUN-only mode) on loopback, a
// server that never answers, and a stray datagram that arrives before the reply.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "stun/stun.h"
#include "stun/stun_query.h"

namespace quellmar::stun {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Port 0 lets the system pick a free port for each socket bound to this endpoint.
const udp::endpoint LOOPBACK(asio::ip::address_v4::loopback(), 0);

SocketAddr loopback(std::uint16_t port) {
  SocketAddr a;
  a.ip = IpAddr::v4(127, 0, 0, 1);
  a.port = port;
  return a;
}

// Runs the query coroutine to completion on `io`. restart allows this on an io_context that has
// already run out of work. f.get() rethrows any exception from the coroutine, and `out` is set
// only when the coroutine ended normally.
Result<SocketAddr, std::string> run_query(asio::io_context& io, udp::socket& socket, SocketAddr server) {
  std::optional<Result<SocketAddr, std::string>> out;
  auto f = asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await stun_query(socket, server)); },
      asio::use_future);
  io.restart();
  io.run();
  f.get();
  return std::move(*out);
}

// A child process killed at the end of the test, and with the test process when that dies first.
class Child {
 public:
  // In the child, SIGKILL is asked for when the parent dies, stdout and stderr go to log_path, and
  // a failed exec exits with 127. In the parent, pid_ is the child's id, or -1 when fork failed.
  explicit Child(const std::vector<std::string>& argv, const std::string& log_path) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  // Kills the child, then reaps it so no zombie is left; SIGKILL cannot be caught, so waitpid
  // returns.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Only whether fork succeeded: a child whose exec failed still counts as started.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Binds an ephemeral port, reads its number and closes the socket on return, which leaves the port
// for the server to bind.
std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, LOOPBACK);
  return s.local_endpoint().port();
}

class TurnServer {
 public:
  // The temporary directory holds the server's pid file, user database and log; the port is chosen
  // before the child is started with it.
  TurnServer() : dir_(make_dir()), port_(free_udp_port()) {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1",
                                 "--listening-port=" + std::to_string(port_), "--no-cli", "--no-tls",
                                 "--no-dtls", "--no-tcp", "--no-rfc5780", "--relay-threads=1",
                                 "--log-file=stdout", "--simple-log", "--pidfile=" + (dir_ / "pid").string(),
                                 "--userdb=" + (dir_ / "turndb").string()},
        (dir_ / "log").string());
  }
  ~TurnServer() {
    // The server is killed before its directory is removed; errors from the removal are ignored.
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }

  // Polls with Binding requests of our own until the server answers.
  bool wait_ready(std::chrono::milliseconds limit) {
    asio::io_context io;
    udp::socket s(io, LOOPBACK);
    // Non-blocking, so a receive with nothing queued returns at once with an error, and the loop
    // sends again, about every 50 ms until the deadline.
    s.non_blocking(true);
    const auto request = build_binding_request(random_transaction_id());
    const auto deadline = Clock::now() + limit;
    std::array<std::uint8_t, 512> buf;
    while (Clock::now() < deadline) {
      boost::system::error_code ec;
      s.send_to(asio::buffer(request), udp::endpoint(asio::ip::address_v4::loopback(), port_), 0, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      udp::endpoint from;
      // Any datagram counts as ready; its content is not parsed.
      if (s.receive_from(asio::buffer(buf), from, 0, ec) > 0 && !ec) return true;
    }
    return false;
  }

  std::string log() const {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::filesystem::path make_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "stun-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates a directory with that unique name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  std::filesystem::path dir_;
  std::uint16_t port_;
  std::unique_ptr<Child> child_;
};

TEST(StunQuery, RealServerReportsOurLoopbackAddress) {
  TurnServer server;
  ASSERT_TRUE(server.wait_ready(std::chrono::seconds(10))) << "turnserver did not answer:\n" << server.log();

  asio::io_context io;
  udp::socket socket(io, LOOPBACK);
  auto r = run_query(io, socket, loopback(server.port()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_string(r.value()), "127.0.0.1:" + std::to_string(socket.local_endpoint().port()));
}

TEST(StunQuery, SilentServerTimesOutAfterTwoSeconds) {
  asio::io_context io;
  // Bound but never read, so the request goes unanswered and only the timer can end the query.
  udp::socket silent(io, LOOPBACK);
  udp::socket socket(io, LOOPBACK);

  const auto start = Clock::now();
  auto r = run_query(io, socket, loopback(silent.local_endpoint().port()));
  const auto took = Clock::now() - start;

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "STUN response timed out");
  // Bounds, not a benchmark: the wait must be the 2-second limit, not zero and not unbounded.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(StunQuery, FirstDatagramIsTakenWhoeverSentIt) {
  asio::io_context io;
  udp::socket silent(io, LOOPBACK);
  udp::socket socket(io, LOOPBACK);
  udp::socket stranger(io, LOOPBACK);

  // Queued before the query starts, so it is the first datagram the query sees.
  const std::vector<std::uint8_t> stray = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1,  2, 3,
                                           4,    5,    6, 7, 8,    9,    10,   11,   12, 0, 0x20,
                                           0,    8,    0, 1, 0,    0,    0,    0,    0,  0};
  // The stray is a Binding success with id bytes 1 to 12 and an XOR-MAPPED-ADDRESS of family 1
  // with a zero value; that id differs from the query's random one, so the parser fails on the id.
  stranger.send_to(asio::buffer(stray), socket.local_endpoint());
  // A short pause, so the datagram is already in the socket's queue when the receive starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const auto start = Clock::now();
  auto r = run_query(io, socket, loopback(silent.local_endpoint().port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "STUN transaction id mismatch");
  // Well under 2 seconds, which shows that the stray ended the query and the timer did not.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(StunQuery, IPv6ServerFromIPv4SocketFailsWithTheSocketError) {
  asio::io_context io;
  // Bound to the IPv4 wildcard, so a send to an IPv6 destination fails in the socket itself.
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  SocketAddr v6;
  v6.ip.v6 = true;
  // The address ::1 at port 3478.
  v6.ip.bytes[15] = 1;
  v6.port = 3478;

  auto r = run_query(io, socket, v6);
  ASSERT_FALSE(r.ok());
  boost::system::error_code expected(EAFNOSUPPORT, boost::system::system_category());
  // stun_query passes the system message for EAFNOSUPPORT through unchanged.
  EXPECT_EQ(r.error(), expected.message());
}

}  // namespace
}  // namespace quellmar::stun
