// The batched datagram layer over loopback in a namespace of its own: trains of datagrams leave in
// one message and arrive as one, and every datagram comes out as it went in, also when the kernel
// refuses trains and the layer falls back to single datagrams.
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rt/udp_batch.h"

namespace quellmar::rt {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return b;
}

void set_loopback_mtu(int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ifr.ifr_mtu = mtu;
  ASSERT_EQ(::ioctl(s, SIOCSIFMTU, &ifr), 0) << std::strerror(errno);
  ::close(s);
}

struct Received {
  Bytes bytes;
  std::size_t length;
  udp::endpoint from;
};

class UdpBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { set_loopback_mtu(65536); }
  void TearDown() override { set_loopback_mtu(65536); }

  // Room for every datagram a test sends, as the data plane's socket has.
  udp::socket bound() {
    udp::socket s(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    s.non_blocking(true);
    s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    return s;
  }

  // Everything that arrives within a second after the last datagram, in order.
  std::vector<Received> receive_all(udp::socket& s, UdpReceiveBatch& batch, std::size_t expect) {
    std::vector<Received> got;
    while (got.size() < expect) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      if (!batch.fill(s.native_handle())) continue;
      for (; !batch.empty(); batch.pop()) {
        const auto& d = batch.front();
        EXPECT_FALSE(d.error) << d.error.message();
        got.push_back({Bytes(d.bytes.begin(), d.bytes.end()), d.length, d.from});
      }
    }
    return got;
  }

  asio::io_context io_;
};

// Datagrams for two destinations, interleaved in runs: equal sizes, a shorter one closing a train,
// a longer one that must start a new train, and empty ones.
std::vector<std::pair<int, Bytes>> mixed_queue() {
  std::vector<std::pair<int, Bytes>> q;
  std::uint8_t seed = 0;
  for (int i = 0; i < 150; ++i) q.push_back({0, pattern(1312, seed++)});
  q.push_back({0, pattern(700, seed++)});
  q.push_back({0, pattern(1312, seed++)});
  q.push_back({1, pattern(1312, seed++)});
  q.push_back({0, pattern(1400, seed++)});
  q.push_back({0, Bytes{}});
  for (int i = 0; i < 5; ++i) q.push_back({1, pattern(100, seed++)});
  q.push_back({1, pattern(148, seed++)});
  return q;
}

void check_arrival(const std::vector<std::pair<int, Bytes>>& queue, int dest,
                   const std::vector<Received>& got, const udp::endpoint& sender) {
  std::vector<Bytes> want;
  for (const auto& [d, b] : queue)
    if (d == dest) want.push_back(b);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].length, want[i].size()) << "datagram " << i;
    EXPECT_EQ(got[i].bytes, want[i]) << "datagram " << i;
    EXPECT_EQ(got[i].from, sender) << "datagram " << i;
  }
}

TEST_F(UdpBatchTest, TrainsArriveAsTheDatagramsThatWentIn) {
  auto sender = bound();
  udp::socket receivers[2] = {bound(), bound()};
  // Receive offload starts with the first fill, as the data plane's first receive.
  UdpReceiveBatch ins[2] = {{64, 2048}, {64, 2048}};
  for (int d = 0; d < 2; ++d) EXPECT_FALSE(ins[d].fill(receivers[d].native_handle()));
  UdpSendBatch out;
  const auto queue = mixed_queue();
  for (const auto& [d, b] : queue) out.add(b, receivers[d].local_endpoint());
  ASSERT_EQ(out.flush(sender.native_handle()), UdpSendBatch::Flush::Done);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.datagrams_sent(), queue.size());
  // 150 equal datagrams and their neighbours need few messages: they went as trains.
  EXPECT_LT(out.send_calls(), 3u);

  for (int d = 0; d < 2; ++d) {
    UdpReceiveBatch& in = ins[d];
    std::size_t expect = 0;
    for (const auto& entry : queue) expect += entry.first == d;
    auto got = receive_all(receivers[d], in, expect);
    check_arrival(queue, d, got, sender.local_endpoint());
    // The trains arrived whole: far fewer receives than datagrams.
    if (d == 0) {
      EXPECT_LT(in.receive_calls(), 5u);
    }
  }
}

TEST_F(UdpBatchTest, ADatagramLongerThanTheLimitIsReportedWithItsLength) {
  auto sender = bound();
  auto receiver = bound();
  UdpSendBatch out;
  // Alone, and as a train of three.
  out.add(pattern(3000, 1), receiver.local_endpoint());
  out.add(pattern(100, 2), sender.local_endpoint());  // another destination in between
  for (int i = 0; i < 3; ++i) out.add(pattern(2100, 3), receiver.local_endpoint());
  out.add(pattern(2048, 4), receiver.local_endpoint());
  ASSERT_EQ(out.flush(sender.native_handle()), UdpSendBatch::Flush::Done);
  UdpReceiveBatch in(64, 2048);
  auto got = receive_all(receiver, in, 5);
  ASSERT_EQ(got.size(), 5u);
  const std::size_t lengths[] = {3000, 2100, 2100, 2100, 2048};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].length, lengths[i]) << i;
    EXPECT_LE(got[i].bytes.size(), 2048u) << i;
  }
  EXPECT_EQ(got[4].bytes, pattern(2048, 4));
}

TEST_F(UdpBatchTest, WhenTheKernelRefusesTrainsEveryDatagramStillGoesOut) {
  // A train whose datagrams are larger than the device's MTU is refused (they would need IP
  // fragments); sent one by one they are fragmented and put together again on arrival.
  set_loopback_mtu(1000);
  auto sender = bound();
  auto receiver = bound();
  UdpSendBatch out;
  std::vector<std::pair<int, Bytes>> queue;
  for (std::uint8_t i = 0; i < 40; ++i) queue.push_back({0, pattern(1312, i)});
  for (const auto& [d, b] : queue) out.add(b, receiver.local_endpoint());
  ASSERT_EQ(out.flush(sender.native_handle()), UdpSendBatch::Flush::Done);
  // And later batches go out one by one from the start.
  for (std::uint8_t i = 40; i < 50; ++i) {
    queue.push_back({0, pattern(1312, i)});
    out.add(queue.back().second, receiver.local_endpoint());
  }
  ASSERT_EQ(out.flush(sender.native_handle()), UdpSendBatch::Flush::Done);
  UdpReceiveBatch in(64, 2048);
  auto got = receive_all(receiver, in, queue.size());
  check_arrival(queue, 0, got, sender.local_endpoint());
}

}  // namespace
}  // namespace quellmar::rt
