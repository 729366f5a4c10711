#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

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
// What a turn writes at least before the writer moves to its busy executor: a stream, not a ping or
// a few acknowledgements, which would wait for the other thread's wake-up.
constexpr std::size_t BUSY_BYTES = 32 << 10;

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

asio::awaitable<void> tun_writer_task(rt::QueueReceiver<Burst> tun_rx, tundev::TunWriteHalf writer,
                                      asio::any_io_executor busy_executor) {
  const MergeKinds kinds{writer.takes_merged_segments(), writer.takes_merged_datagrams()};
  const auto home = co_await asio::this_coro::executor;
  // Bursts whose packets are not all written yet; the unwritten ones begin at `written` in the first.
  std::vector<Burst> bursts;
  std::size_t written = 0;
  std::vector<PacketView> packets;
  std::vector<std::span<const std::uint8_t>> pieces;
  std::array<std::uint8_t, MAX_MERGED_HEADERS> headers;
  bursts.reserve(WRITE_BATCH + 1);
  pieces.reserve(tundev::MAX_WRITE_PIECES);
  // On `busy_executor`: the channel keeps the writer busy, and it takes what comes without waiting.
  bool away = false;
  for (bool end = false; !end;) {
    // The next burst, or an empty one (nothing more for now), or the channel's end: the last two let
    // go of what is held back.
    std::optional<Burst> item;
    if (away) {
      item = tun_rx.try_receive();
      if (!item) {
        // Waits at home, where the sender is: a lone packet later costs no wake-up of another thread.
        co_await asio::post(home, asio::use_awaitable);
        away = false;
        continue;
      }
    } else {
      item = co_await tun_rx.receive();
    }
    end = !item;
    bool flush = end || !*item;
    if (!flush) bursts.push_back(std::move(*item));
    // What else is queued by now is written in the same turn, without a wait per burst, and a run
    // may go on from one burst into the next.
    while (!flush && bursts.size() < WRITE_BATCH) {
      auto more = tun_rx.try_receive();
      if (!more) break;
      if (!*more) {
        flush = true;
      } else {
        bursts.push_back(std::move(*more));
      }
    }
    packets.clear();
    std::size_t bytes = 0;
    for (std::size_t b = 0; b < bursts.size(); ++b) {
      for (std::size_t i = b == 0 ? written : 0; i < bursts[b]->size(); ++i) {
        packets.push_back((*bursts[b])[i]);
        bytes += packets.back().size();
      }
    }
    if (!away && busy_executor && bytes >= BUSY_BYTES) {
      co_await asio::post(busy_executor, asio::use_awaitable);
      away = true;
    }
    std::size_t i = 0;
    while (i < packets.size()) {
      const std::span<const PacketView> rest = std::span<const PacketView>(packets).subspan(i);
      const MergedRun run = kinds.tcp || kinds.udp ? mergeable_run(rest, kinds) : MergedRun{};
      // A run that the next burst may go on with waits for it, so that a stream is written in whole
      // runs instead of cut at every burst; the data plane says when nothing more comes for now.
      if (run.open && !flush) break;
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
    // The bursts written whole go back to their pools; what is held back stays.
    std::size_t consumed = written + i, whole = 0;
    while (whole < bursts.size() && consumed >= bursts[whole]->size()) consumed -= bursts[whole++]->size();
    bursts.erase(bursts.begin(), bursts.begin() + static_cast<std::ptrdiff_t>(whole));
    written = bursts.empty() ? 0 : consumed;
    packets.clear();
  }
  if (away) co_await asio::post(home, asio::use_awaitable);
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
