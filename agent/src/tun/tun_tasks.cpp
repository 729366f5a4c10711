#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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
  // Bursts whose packets are not all written yet; the unwritten ones begin at `written` in the first.
  std::vector<Burst> bursts;
  std::size_t written = 0;
  std::vector<PacketView> packets;
  std::vector<std::span<const std::uint8_t>> pieces;
  std::array<std::uint8_t, MAX_MERGED_HEADERS> headers;
  bursts.reserve(WRITE_BATCH + 1);
  pieces.reserve(tundev::MAX_WRITE_PIECES);
  // Whether the tail of the last burst waited a turn of the other tasks already.
  bool waited = false;
  for (;;) {
    bool arrived = false;
    if (bursts.empty()) {
      auto first = co_await tun_rx.receive();
      if (!first) co_return;
      bursts.push_back(std::move(*first));
      arrived = true;
    }
    // What else is queued by now is written in the same turn, without a wait per burst, and a run
    // may go on from one burst into the next.
    while (bursts.size() < WRITE_BATCH) {
      auto more = tun_rx.try_receive();
      if (!more) break;
      bursts.push_back(std::move(*more));
      arrived = true;
    }
    if (arrived) waited = false;
    packets.clear();
    for (std::size_t b = 0; b < bursts.size(); ++b)
      for (std::size_t i = b == 0 ? written : 0; i < bursts[b]->size(); ++i)
        packets.push_back((*bursts[b])[i]);
    std::size_t i = 0;
    while (i < packets.size()) {
      const std::span<const PacketView> rest = std::span<const PacketView>(packets).subspan(i);
      const MergedRun run = kinds.tcp || kinds.udp ? mergeable_run(rest, kinds) : MergedRun{};
      // A run that the next burst may go on with waits one turn of the task that makes them, so that
      // a stream is written in whole runs instead of cut at every burst.
      if (run.open && !waited) break;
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
    // The bursts written whole go back to their pools; what is left waits for the next turn.
    std::size_t consumed = written + i, whole = 0;
    while (whole < bursts.size() && consumed >= bursts[whole]->size()) consumed -= bursts[whole++]->size();
    bursts.erase(bursts.begin(), bursts.begin() + static_cast<std::ptrdiff_t>(whole));
    written = bursts.empty() ? 0 : consumed;
    packets.clear();
    if (!bursts.empty()) {
      // Held back: the other tasks of the thread (the data plane) get their turn, and what they hand
      // over meanwhile continues the run; if nothing comes, it is written as it is.
      waited = true;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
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
