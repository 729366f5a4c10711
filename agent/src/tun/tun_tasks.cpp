#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Packets taken from the channel per turn of the writer.
constexpr std::size_t WRITE_BATCH = 64;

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

asio::awaitable<void> tun_writer_task(rt::QueueReceiver<Packet> tun_rx, tundev::TunWriteHalf writer) {
  const bool merge = writer.takes_merged_segments();
  std::vector<Packet> batch;
  Packet merged;
  for (;;) {
    auto packet = co_await tun_rx.receive();
    if (!packet) co_return;
    // What else is queued by now is written in the same turn, without a wait per packet.
    batch.clear();
    batch.push_back(std::move(*packet));
    while (batch.size() < WRITE_BATCH) {
      auto more = tun_rx.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    for (std::size_t i = 0; i < batch.size();) {
      const std::span<const Packet> rest = std::span<const Packet>(batch).subspan(i);
      const MergedSegments run = merge ? mergeable_run(rest, tundev::MAX_OFFLOAD_PACKET) : MergedSegments{};
      if (run.count > 1) {
        merge_run(rest, run, merged);
        (void)co_await writer.write(merged, tundev::WriteOffload{run.segment_size, run.header_len});
      } else if (!batch[i].empty()) {
        co_await write_whole(writer, batch[i]);
      }
      i += run.count;
    }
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
