// The agent's TUN adapter: set-up, and the two tasks that move packets between the adapter and the
// data plane, in bursts of packets (rt/packet_burst.h). The writer writes every packet of the TUN
// channel into the adapter; the reader posts every packet it reads from the adapter on the command
// channel. Neither logs; only the writer's merge (coalesce.h) looks at a packet's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/channels.h"
#include "rt/net_addr.h"
#include "rt/packet_burst.h"
#include "rt/result.h"
#include "rt/task.h"
#include "tundev/tun_device.h"

namespace quellmar::tun {

using Packet = std::vector<std::uint8_t>;
using Burst = rt::BurstHandle;

// Success, or the TUN layer's error message.
using OpenResult = Result<std::monostate, std::string>;

inline constexpr std::string_view TARGET = "quellmar_agent::tun";
// The adapter's MTU of 1280 keeps what it produces within the reader's one buffer.
inline constexpr std::size_t READ_BUFFER_LEN = 1500;
inline constexpr std::uint32_t ADAPTER_MTU = 1280;

// The mesh address on the mesh 100.64.0.0/10 (netmask 255.192.0.0), MTU 1280, up, the TUN layer's
// default name.
tundev::TunSettings adapter_settings(const IpAddr& mesh_ip);

// Writes each packet of each burst whole; skips empty ones. A failed write (a write taking zero
// bytes counts as failed) loses that packet only: the adapter may be down for a while or out of
// buffer space, and the next packet goes through once it is back. Ends when the channel is closed
// and drained. Where the device takes merged packets, consecutive TCP segments or UDP datagrams of
// one flow that wait in the channel together go in one write (coalesce.h), and a failed write loses
// them together. A run that the last burst ends in the middle of waits for the next burst, which may
// continue it, until an empty burst (the sender has nothing more for now) or the channel's end comes
// instead. Each burst goes back to its pool once written. With `busy_executor`, the task moves there
// while the channel keeps it busy with more than a few packets, and back when the channel is empty:
// writing runs the system's stack for each packet, and the thread that feeds the channel goes on
// meanwhile, while a lone packet is written where it was handed over.
boost::asio::awaitable<void> tun_writer_task(rt::QueueReceiver<Burst> tun_rx, tundev::TunWriteHalf writer,
                                             boost::asio::any_io_executor busy_executor = {});

// Bursts the reader reads into: room for two of the largest packets of segmentation offload (TCP
// hands over up to 64 KiB at a time) or up to READ_BURST_PACKETS small ones (UDP, ping).
inline constexpr std::size_t READ_BURST_BYTES = 2 * tundev::MAX_OFFLOAD_PACKET;
inline constexpr std::size_t READ_BURST_PACKETS = 64;
inline constexpr std::size_t READ_BURSTS_KEPT = 12;

namespace detail {
// After a failed read: a short pause, so that an error that persists costs a few wake-ups a second
// instead of a core.
boost::asio::awaitable<void> pause_after_read_error();
}  // namespace detail

// Reads what the adapter holds into bursts and posts each burst, wrapped by `wrap`, waiting while the
// channel is full: the first packet of a burst is waited for, the rest are taken as long as the
// adapter has them without waiting, up to a full burst. A closed channel drops the burst and the loop
// goes on. A failed read loses at most that packet and reading goes on; only a zero-byte read, the
// device's end, ends the task (after posting what it read before). A packet that is to go as it is
// stays within READ_BUFFER_LEN, as without offload: a longer one is lost like a read error.
template <class Command, class Wrap>
boost::asio::awaitable<void> tun_reader_task(tundev::TunReadHalf reader, rt::QueueSender<Command> commands,
                                             Wrap wrap) {
  // Kept for reuse: the bursts that the data plane's sealing batches hold while in flight (their
  // segments are cut from them there), and two more, so that a steady stream allocates none.
  auto pool = rt::BurstPool::make(READ_BURST_BYTES, READ_BURST_PACKETS, READ_BURSTS_KEPT);
  for (;;) {
    Burst burst = pool->take();
    bool ended = false, failed = false;
    while (!burst->full()) {
      auto room = burst->room(tundev::MAX_OFFLOAD_PACKET);
      if (room.empty()) break;
      tundev::ReadOffload offload;
      Result<std::size_t, std::error_code> n =
          burst->empty() ? co_await reader.read(room, offload) : reader.try_read(room, offload);
      if (!n.ok()) {
        if (n.error() == std::errc::resource_unavailable_try_again) break;
        // A packet too long for the buffer has been consumed, so reading on cannot meet it again.
        if (n.error() == std::errc::message_size) continue;
        failed = true;
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      if (*n > READ_BUFFER_LEN && offload.segment_size == 0) continue;
      burst->commit(*n, offload);
    }
    if (!burst->empty()) {
      // Refused once the data plane has ended: the burst is dropped and reading goes on. With room
      // in the channel the push needs no wait.
      auto command = wrap(std::move(burst));
      if (commands.try_send_or_keep(command) == rt::TrySend::Full)
        (void)co_await commands.send(std::move(command));
    }
    if (ended) co_return;
    if (failed) co_await detail::pause_after_read_error();
  }
}

namespace detail {
// Creates the device with adapter_settings and, on success, logs that it is up.
Result<tundev::TunDevice, std::string> create_adapter(boost::asio::any_io_executor executor,
                                                      const IpAddr& mesh_ip);
}  // namespace detail

// Opens the adapter and starts the writer and the reader as tasks of their own, keeping no handle:
// on `packet_executor` (the packet thread) when given, the writer moving to `writer_executor` when
// busy; else each on a strand of the caller's executor. On failure `tun_rx` and `commands` are
// released and the error is the TUN layer's message.
template <class Command, class Wrap>
boost::asio::awaitable<OpenResult> open_tun_device(IpAddr mesh_ip, rt::QueueReceiver<Burst> tun_rx,
                                                   rt::QueueSender<Command> commands, Wrap wrap,
                                                   boost::asio::any_io_executor packet_executor = {},
                                                   boost::asio::any_io_executor writer_executor = {}) {
  auto executor = packet_executor ? packet_executor : co_await boost::asio::this_coro::executor;
  auto device = detail::create_adapter(executor, mesh_ip);
  if (!device.ok()) {
    tun_rx.reset();
    commands.reset();
    co_return fail(std::move(device).error());
  }
  auto [reader, writer] = std::move(*device).split();
  auto spawn = [&](boost::asio::any_io_executor thread, boost::asio::awaitable<void> task) {
    if (thread) {
      rt::TaskHandle::spawn_on_thread(thread, std::move(task));
    } else {
      rt::TaskHandle::spawn(executor, std::move(task));
    }
  };
  spawn(packet_executor, tun_writer_task(std::move(tun_rx), std::move(writer), writer_executor));
  spawn(packet_executor, tun_reader_task(std::move(reader), std::move(commands), std::move(wrap)));
  co_return std::monostate{};
}

}  // namespace quellmar::tun
