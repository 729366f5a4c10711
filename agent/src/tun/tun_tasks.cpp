#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "rt/log.h"
#include "tun/coalesce.h"
#include "tun/tun.h"

namespace quellmar::tun {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// Long enough that a persistent read error stays cheap, short enough that a transient one loses
// little: the adapter queues what arrives meanwhile.
constexpr auto READ_ERROR_PAUSE = 10ms;
}  // namespace

tundev::TunSettings adapter_settings(const IpAddr& mesh_ip) {
  tundev::TunSettings settings{mesh_ip, IpAddr::v4(255, 192, 0, 0), ADAPTER_MTU, true};
  // TCP from this host reaches the data plane in 64 KiB pieces, cut into segments there: one read
  // and one batch of sends for dozens of packets.
  settings.segmentation_offload = true;
  return settings;
}

namespace {

// Bursts taken from the channel per turn of the writer.
constexpr std::size_t WRITE_BATCH = 16;

// Writes `packet` whole: the rest again until every byte is taken; a write taking zero bytes, or an
// error, loses the packet.
asio::awaitable<void> write_whole(tundev::TunWriteHalf& writer, std::span<const std::uint8_t> packet) {
  while (!packet.empty()) {
    auto n = co_await writer.write(packet);
    if (!n.ok() || *n == 0) co_return;
    packet = packet.subspan(std::min(*n, packet.size()));
  }
}

}  // namespace

asio::awaitable<void> tun_writer_task(rt::QueueReceiver<Burst> tun_rx, tundev::TunWriteHalf writer) {
  const MergeKinds kinds{writer.takes_merged_segments(), writer.takes_merged_datagrams()};
  std::vector<Burst> bursts;
  std::vector<PacketView> packets;
  std::vector<std::span<const std::uint8_t>> pieces;
  std::array<std::uint8_t, MAX_MERGED_HEADERS> headers;
  bursts.reserve(WRITE_BATCH);
  pieces.reserve(tundev::MAX_WRITE_PIECES);
  for (;;) {
    auto first = co_await tun_rx.receive();
    if (!first) co_return;
    // What else is queued by now is written in the same turn, without a wait per burst, and a run
    // may go on from one burst into the next.
    bursts.clear();
    bursts.push_back(std::move(*first));
    while (bursts.size() < WRITE_BATCH) {
      auto more = tun_rx.try_receive();
      if (!more) break;
      bursts.push_back(std::move(*more));
    }
    packets.clear();
    for (const auto& b : bursts)
      for (std::size_t i = 0; i < b->size(); ++i) packets.push_back((*b)[i]);
    for (std::size_t i = 0; i < packets.size();) {
      const std::span<const PacketView> rest = std::span<const PacketView>(packets).subspan(i);
      const MergedRun run = kinds.tcp || kinds.udp ? mergeable_run(rest, kinds) : MergedRun{};
      if (run.count > 1) {
        merged_headers(rest, run, headers);
        pieces.clear();
        pieces.push_back(std::span<const std::uint8_t>(headers).first(run.header_len));
        for (std::size_t k = 0; k < run.count; ++k) pieces.push_back(rest[k].subspan(run.header_len));
        (void)co_await writer.write(pieces, tundev::WriteOffload{run.segment_size, run.header_len, run.udp});
      } else if (!packets[i].empty()) {
        co_await write_whole(writer, packets[i]);
      }
      i += run.count;
    }
    // Back to their pools.
    packets.clear();
    bursts.clear();
  }
}

namespace detail {

asio::awaitable<void> pause_after_read_error() {
  asio::steady_timer pause(co_await asio::this_coro::executor, READ_ERROR_PAUSE);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

Result<tundev::TunDevice, std::string> create_adapter(asio::any_io_executor executor, const IpAddr& mesh_ip) {
  auto device = tundev::create_tun_device(std::move(executor), adapter_settings(mesh_ip));
  // The range in the text is fixed; it is not derived from the settings.
  if (device.ok()) log::info(TARGET, "tun device up (100.64.0.0/10)", {{"mesh_ip", to_string(mesh_ip)}});
  return device;
}

}  // namespace detail

}  // namespace quellmar::tun
