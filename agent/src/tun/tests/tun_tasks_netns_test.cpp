// The adapter set-up and its reader and writer tasks on a real TUN device, inside a network
// namespace made for this run (see run_in_netns.sh in the TUN layer's tests).
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netns_probe.h"
#include "rt/log.h"
#include "rt/runtime.h"
#include "tun/tun.h"

namespace quellmar::tun {
namespace {

using namespace std::chrono_literals;
using namespace tundev::testing;
namespace asio = boost::asio;

const Ipv4 OWN = {100, 64, 0, 1};
const Ipv4 PEER = {100, 64, 0, 2};
constexpr std::uint16_t PEER_PORT = 9;

// Stands for the data plane's command: the tasks only need some wrapping of a burst.
struct TestCommand {
  Burst burst;
};
auto wrap = [](Burst b) { return TestCommand{std::move(b)}; };

// A burst of these packets, as the data plane hands them to the writer.
Burst burst_of(std::initializer_list<Packet> packets) {
  auto burst = rt::BurstPool::make(64 * 1500, 64, 0)->take();
  for (const auto& p : packets) EXPECT_TRUE(burst->push(p));
  return burst;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

void sh(const std::string& command) {
  int status = 0;
  run_command(command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << command;
}

asio::awaitable<void> notify_end(asio::awaitable<void> task, std::shared_ptr<std::promise<void>> ended) {
  co_await std::move(task);
  ended->set_value();
}

class TunTasksNetns : public ::testing::Test {
 protected:
  void TearDown() override {
    log::install_sink({});
    run_command("ip link del wintun 2>/dev/null");
  }

  asio::any_io_executor ex() { return rt.executor(); }

  tundev::TunDevice device() {
    auto d = tundev::create_tun_device(ex(), adapter_settings(IpAddr::v4(100, 64, 0, 1)));
    if (!d.ok()) throw std::runtime_error(d.error());
    return std::move(d).value();
  }

  // Runs a task as the adapter would, and reports its end.
  std::future<void> spawn(asio::awaitable<void> task) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    asio::co_spawn(asio::make_strand(ex()), notify_end(std::move(task), ended), [](std::exception_ptr) {});
    return future;
  }

  template <class T>
  std::optional<T> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto waited = rt.block_on(
        [](asio::awaitable<T> op, std::chrono::milliseconds limit) -> asio::awaitable<std::optional<T>> {
          asio::steady_timer timer(co_await asio::this_coro::executor, limit);
          auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 1) co_return std::nullopt;
          co_return std::move(std::get<0>(r));
        }(std::move(op), limit));
    return waited;
  }

  // The next packet the reader posted, from the last burst or the next command; nullopt when the
  // channel ends or nothing comes.
  std::optional<Packet> next_packet(rt::QueueReceiver<TestCommand>& rx) {
    while (pending_.empty()) {
      auto command = within(rx.receive(), 5000ms);
      if (!command || !*command) return std::nullopt;
      const Burst& b = (*command)->burst;
      EXPECT_TRUE(b && !b->empty()) << "no empty bursts";
      for (std::size_t i = 0; b && i < b->size(); ++i) pending_.emplace_back((*b)[i].begin(), (*b)[i].end());
    }
    Packet p = std::move(pending_.front());
    pending_.pop_front();
    return p;
  }

  // The next packet carrying a UDP datagram to `port`, skipping anything else the kernel sends.
  std::optional<Packet> next_datagram(rt::QueueReceiver<TestCommand>& rx, std::uint16_t port) {
    for (int i = 0; i < 20; ++i) {
      auto packet = next_packet(rx);
      if (!packet) return std::nullopt;
      auto d = parse_udp_packet(*packet);
      if (d && d->dst_port == port) return packet;
    }
    return std::nullopt;
  }

  std::deque<Packet> pending_;

  rt::Runtime rt{2};
};

TEST_F(TunTasksNetns, OpenLogsTheLineConfiguresTheAdapterAndMovesPacketsThroughALinkFlap) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  log::install_sink([&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  });

  auto [tun_tx, tun_rx] = rt::make_queue<Burst>(ex(), 4);
  auto [cmd_tx, cmd_rx] = rt::make_queue<TestCommand>(ex(), 16);
  auto opened =
      within(open_tun_device(IpAddr::v4(100, 64, 0, 1), std::move(tun_rx), std::move(cmd_tx), wrap), 10s);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->ok()) << opened->error();
  {
    std::lock_guard lock(lines_mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with("Z  INFO quellmar_agent::tun: tun device up (100.64.0.0/10) mesh_ip=100.64.0.1\n"))
        << lines[0];
  }
  auto state = link_state("wintun");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->mtu, 1280u);
  EXPECT_TRUE(state->up);
  EXPECT_EQ(state->ipv4, std::vector<std::string>{"100.64.0.1/10"});

  // Adapter to command channel: one whole IPv4 packet of exactly its size per packet.
  UdpSocket socket(OWN, 0);
  socket.send_to(PEER, PEER_PORT, bytes(300, 1));
  auto read = next_datagram(cmd_rx, PEER_PORT);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 328u);
  EXPECT_EQ(parse_udp_packet(*read)->payload, bytes(300, 1));

  // TUN channel to adapter; an empty packet is skipped.
  ASSERT_EQ(tun_tx.try_send(burst_of({{}, udp_packet(PEER, OWN, 4000, socket.port(), bytes(500, 2))})),
            rt::TrySend::Sent);
  EXPECT_EQ(socket.receive(2s), bytes(500, 2));

  // The link flaps with a packet for the writer: both directions work again once it is up.
  sh("ip link set dev wintun down");
  ASSERT_EQ(tun_tx.try_send(burst_of({udp_packet(PEER, OWN, 4000, socket.port(), bytes(30, 5))})),
            rt::TrySend::Sent);
  std::this_thread::sleep_for(100ms);
  sh("ip link set dev wintun up");
  ASSERT_EQ(tun_tx.try_send(burst_of({udp_packet(PEER, OWN, 4000, socket.port(), bytes(40, 4))})),
            rt::TrySend::Sent);
  EXPECT_EQ(socket.receive(2s), bytes(40, 4));
  socket.send_to(PEER, PEER_PORT, bytes(30, 6));
  read = next_datagram(cmd_rx, PEER_PORT);
  ASSERT_TRUE(read) << "the reader must read on after the flap";
  EXPECT_EQ(parse_udp_packet(*read)->payload, bytes(30, 6));

  // A deleted interface is the device's end: the reader ends and releases its command sender.
  sh("ip link del wintun");
  auto end = within(cmd_rx.receive(), 5000ms);
  ASSERT_TRUE(end) << "the reader must end";
  EXPECT_FALSE(*end);
}

TEST_F(TunTasksNetns, OpenFailureIsTheLayersTextAndReleasesBothChannelEnds) {
  std::atomic<int> logged{0};
  log::install_sink([&](const std::string&) { ++logged; });
  sh("ip tuntap add dev wintun mode tap");

  auto [tun_tx, tun_rx] = rt::make_queue<Burst>(ex(), 4);
  auto [cmd_tx, cmd_rx] = rt::make_queue<TestCommand>(ex(), 16);
  auto opened =
      within(open_tun_device(IpAddr::v4(100, 64, 0, 1), std::move(tun_rx), std::move(cmd_tx), wrap), 10s);
  ASSERT_TRUE(opened);
  ASSERT_FALSE(opened->ok());
  EXPECT_EQ(opened->error(), "cannot open or create tun interface wintun: Invalid argument");
  EXPECT_EQ(logged.load(), 0);
  EXPECT_EQ(tun_tx.try_send(burst_of({bytes(20, 0)})), rt::TrySend::Closed);
  auto end = within(cmd_rx.receive(), 1000ms);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(TunTasksNetns, WriterSkipsEmptyPacketsAndEndsWhenTheChannelIsClosedAndDrained) {
  auto [reader, writer] = device().split();
  UdpSocket socket(OWN, 0);
  auto [tx, rx] = rt::make_queue<Burst>(ex(), 4);
  ASSERT_EQ(tx.try_send(burst_of({{}})), rt::TrySend::Sent);
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(tx.try_send(burst_of({udp_packet(PEER, OWN, 4000, socket.port(), bytes(100 + i, i))})),
              rt::TrySend::Sent);
  }
  tx.reset();

  auto ended = spawn(tun_writer_task(std::move(rx), std::move(writer)));
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(socket.receive(2s), bytes(100 + i, i));
  EXPECT_EQ(ended.wait_for(2s), std::future_status::ready);
}

TEST_F(TunTasksNetns, AFailedWriteLosesOnlyItsPacket) {
  auto [reader, writer] = device().split();
  UdpSocket socket(OWN, 0);
  auto [tx, rx] = rt::make_queue<Burst>(ex(), 4);
  auto ended = spawn(tun_writer_task(std::move(rx), std::move(writer)));

  // IP version 0: the kernel refuses the write; the next packet of the same burst still goes.
  ASSERT_EQ(tx.try_send(burst_of({Packet(28, 0), udp_packet(PEER, OWN, 4000, socket.port(), bytes(60, 1))})),
            rt::TrySend::Sent);
  EXPECT_EQ(socket.receive(2s), bytes(60, 1));

  // A link that is down refuses every write until it is up again.
  sh("ip link set dev wintun down");
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(tx.try_send(burst_of({udp_packet(PEER, OWN, 4000, socket.port(), bytes(60, 10 + i))})),
              rt::TrySend::Sent);
  }
  std::this_thread::sleep_for(200ms);
  sh("ip link set dev wintun up");
  ASSERT_EQ(tx.try_send(burst_of({udp_packet(PEER, OWN, 4000, socket.port(), bytes(60, 2))})),
            rt::TrySend::Sent);
  EXPECT_EQ(socket.receive(2s), bytes(60, 2));
  EXPECT_FALSE(socket.receive(100ms));

  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  tx.reset();
  EXPECT_EQ(ended.wait_for(2s), std::future_status::ready);
}

// `p` (from udp_packet) as datagram `id` of its flow, with its checksums; `bad` spoils the UDP one.
Packet numbered(Packet p, std::uint16_t id, bool bad = false) {
  p[4] = static_cast<std::uint8_t>(id >> 8), p[5] = static_cast<std::uint8_t>(id);
  auto fold = [](std::uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
  };
  auto sum = [](const std::uint8_t* d, std::size_t n, std::uint32_t s) {
    for (std::size_t i = 0; i + 1 < n; i += 2) s += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
    if (n & 1) s += static_cast<std::uint32_t>(d[n - 1] << 8);
    return s;
  };
  p[10] = p[11] = 0;
  const std::uint16_t ip = fold(sum(p.data(), 20, 0));
  p[10] = static_cast<std::uint8_t>(ip >> 8), p[11] = static_cast<std::uint8_t>(ip);
  const std::size_t udp_len = p.size() - 20;
  const std::uint16_t udp =
      fold(sum(p.data() + 20, udp_len, sum(p.data() + 12, 8, 17 + static_cast<std::uint32_t>(udp_len))));
  p[26] = static_cast<std::uint8_t>(udp >> 8), p[27] = static_cast<std::uint8_t>(udp ^ (bad ? 1 : 0));
  return p;
}

std::uint64_t rx_packets(const std::string& device) {
  int status = 0;
  return std::stoull(run_command("cat /sys/class/net/" + device + "/statistics/rx_packets", &status));
}

TEST_F(TunTasksNetns, WriterMergesARunOfDatagramsThatTheKernelCutsAgain) {
  auto [reader, writer] = device().split();
  const bool merges = writer.takes_merged_datagrams();
  UdpSocket socket(OWN, 0);
  auto [tx, rx] = rt::make_queue<Burst>(ex(), 4);
  auto ended = spawn(tun_writer_task(std::move(rx), std::move(writer)));

  // Ten datagrams of one size and a shorter one, one whose checksum is wrong, four more.
  auto burst = rt::BurstPool::make(64 * 1500, 64, 0)->take();
  std::vector<Packet> want;
  std::uint16_t id = 100;
  for (int i = 0; i < 16; ++i, ++id) {
    const auto payload = bytes(i == 10 ? 300 : 1000, static_cast<std::uint8_t>(i));
    const bool bad = i == 11;
    ASSERT_TRUE(burst->push(numbered(udp_packet(PEER, OWN, 4000, socket.port(), payload), id, bad)));
    if (!bad) want.push_back(payload);
  }
  const auto before = rx_packets("wintun");
  ASSERT_EQ(tx.try_send(std::move(burst)), rt::TrySend::Sent);
  ASSERT_EQ(tx.try_send(Burst{}), rt::TrySend::Sent);  // nothing more for now
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(socket.receive(2s), want[i]) << "datagram " << i;
  EXPECT_FALSE(socket.receive(100ms)) << "the datagram with the wrong checksum is dropped";
  // One packet for each run of the kernel's own receive offload, else one per datagram.
  EXPECT_EQ(rx_packets("wintun") - before, merges ? 3u : 16u);
  tx.reset();
  EXPECT_EQ(ended.wait_for(2s), std::future_status::ready);
}

TEST_F(TunTasksNetns, ReaderWaitsWhileTheCommandChannelIsFull) {
  auto [reader, writer] = device().split();
  UdpSocket socket(OWN, 0);
  auto [tx, rx] = rt::make_queue<TestCommand>(ex(), 1);
  auto ended = spawn(tun_reader_task(std::move(reader), std::move(tx), wrap));

  for (std::uint8_t i = 0; i < 4; ++i) socket.send_to(PEER, PEER_PORT, bytes(30, i));
  std::this_thread::sleep_for(300ms);
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto packet = next_datagram(rx, PEER_PORT);
    ASSERT_TRUE(packet) << "packet " << int(i) << " was lost";
    EXPECT_EQ(parse_udp_packet(*packet)->payload, bytes(30, i));
  }
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
}

TEST_F(TunTasksNetns, ReaderLosesAPacketTooLongForItsBufferAndReadsOn) {
  auto [reader, writer] = device().split();
  UdpSocket socket(OWN, 0);
  auto [tx, rx] = rt::make_queue<TestCommand>(ex(), 16);
  auto ended = spawn(tun_reader_task(std::move(reader), std::move(tx), wrap));

  sh("ip link set dev wintun mtu 1600");
  socket.send_to(PEER, PEER_PORT, bytes(1540, 1));
  socket.send_to(PEER, PEER_PORT, bytes(30, 2));
  for (int i = 0; i < 20; ++i) {
    auto packet = next_packet(rx);
    ASSERT_TRUE(packet) << "the reader must read on";
    ASSERT_LE(packet->size(), READ_BUFFER_LEN - 1) << "no cut-short packet";
    auto d = parse_udp_packet(*packet);
    if (d && d->dst_port == PEER_PORT) {
      EXPECT_EQ(d->payload, bytes(30, 2));
      break;
    }
  }
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
}

TEST_F(TunTasksNetns, ReaderDropsPacketsOnceTheCommandChannelIsClosedAndReadsOn) {
  auto [reader, writer] = device().split();
  UdpSocket socket(OWN, 0);
  auto [tx, rx] = rt::make_queue<TestCommand>(ex(), 16);
  auto ended = spawn(tun_reader_task(std::move(reader), std::move(tx), wrap));
  rx.reset();

  for (std::uint8_t i = 0; i < 20; ++i) socket.send_to(PEER, PEER_PORT, bytes(30, i));
  EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout);
  // It is still reading, not stuck on the closed channel: the device's end, behind the dropped
  // packets, ends it.
  sh("ip link del wintun");
  EXPECT_EQ(ended.wait_for(2s), std::future_status::ready);
}

// A stream comes in bursts: a run cut at the end of one waits for the next, which continues it in the
// same write, and the last one waits for the word that nothing more comes for now.
TEST_F(TunTasksNetns, AnOpenRunWaitsForTheNextBurstOrTheWordThatNoneComes) {
  auto [reader, writer] = device().split();
  const bool merges = writer.takes_merged_datagrams();
  UdpSocket socket(OWN, 0);
  auto [tx, rx] = rt::make_queue<Burst>(ex(), 4);
  auto ended = spawn(tun_writer_task(std::move(rx), std::move(writer)));
  std::uint16_t id = 500;
  auto run_of = [&](int n, std::uint8_t seed) {
    auto burst = rt::BurstPool::make(64 * 1500, 64, 0)->take();
    for (int i = 0; i < n; ++i, ++id)
      EXPECT_TRUE(
          burst->push(numbered(udp_packet(PEER, OWN, 4000, socket.port(), bytes(1000, seed + i)), id)));
    return burst;
  };
  const auto before = rx_packets("wintun");
  ASSERT_EQ(tx.try_send(run_of(10, 0)), rt::TrySend::Sent);
  if (merges) {
    EXPECT_FALSE(socket.receive(200ms)) << "held back for the next burst";
  }
  ASSERT_EQ(tx.try_send(run_of(6, 10)), rt::TrySend::Sent);
  if (merges) {
    EXPECT_FALSE(socket.receive(200ms)) << "still open";
  }
  ASSERT_EQ(tx.try_send(Burst{}), rt::TrySend::Sent);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(socket.receive(2s), bytes(1000, static_cast<std::uint8_t>(i))) << "datagram " << i;
  EXPECT_EQ(rx_packets("wintun") - before, merges ? 1u : 16u);
  // The channel's end lets go of a held run too.
  ASSERT_EQ(tx.try_send(run_of(3, 40)), rt::TrySend::Sent);
  tx.reset();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(socket.receive(2s), bytes(1000, static_cast<std::uint8_t>(40 + i)));
  EXPECT_EQ(ended.wait_for(2s), std::future_status::ready);
}

}  // namespace
}  // namespace quellmar::tun
