// Runs the agent's TUN reader and writer on a Wintun device, for the tests under Wine: every packet
// the reader posts is handed back to the writer, as the data plane would hand over a decrypted
// one. The adapter is opened through the driver library found by the default search order (the
// test's stand-in); its interface is left unconfigured, since Wine has no IP helper functions for
// that. Prints one line per event on standard output:
//
//   "device open", "reader ended", "writer ended", or "error: <message>" (exit status 1).
//
// When the reader ends, one more packet, "after the reader", goes to the writer, and the writer's
// channel is closed, so the writer ends once it has written what it holds.
#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "rt/channels.h"
#include "rt/console.h"
#include "rt/runtime.h"
#include "tun/tun.h"
#include "tundev/wintun.h"

namespace {

namespace asio = boost::asio;
using namespace quellmar;
using tun::Packet;

void say(const std::string& line) { rt::write_std(rt::StdStream::Out, line + "\n"); }

asio::awaitable<int> run() {
  auto ex = co_await asio::this_coro::executor;
  auto api = tundev::wintun::load_api();
  if (!api) {
    say("error: " + api.error());
    co_return 1;
  }
  auto device = tundev::wintun::open_device(ex, std::move(api).value(), "wintun", [](const NET_LUID&) {
    return Result<std::monostate, std::string>(std::monostate{});
  });
  if (!device) {
    say("error: " + device.error());
    co_return 1;
  }
  say("device open");
  auto [reader, writer] = std::move(*device).split();
  auto [tun_tx, tun_rx] = rt::make_queue<tun::Burst>(ex, 256);
  auto [command_tx, command_rx] = rt::make_queue<tun::Burst>(ex, 16);

  auto done = std::make_shared<rt::detail::Notify>(ex, 2);
  asio::co_spawn(
      ex,
      [](rt::QueueReceiver<tun::Burst> rx, tundev::TunWriteHalf w,
         std::shared_ptr<rt::detail::Notify> d) -> asio::awaitable<void> {
        co_await tun::tun_writer_task(std::move(rx), std::move(w));
        say("writer ended");
        rt::detail::wake(*d);
      }(std::move(tun_rx), std::move(writer), done),
      asio::detached);

  // The echo side holds the only other sender of the writer's channel; it lets go of it when the
  // reader's end closes the command channel.
  auto echo = [](rt::QueueReceiver<tun::Burst> rx, rt::QueueSender<tun::Burst> tx) -> asio::awaitable<void> {
    while (auto burst = co_await rx.receive()) (void)tx.try_send(std::move(*burst));
    std::string marker = "after the reader";
    (void)tx.try_send(rt::one_packet_burst(Packet(marker.begin(), marker.end())));
  };
  asio::co_spawn(ex, echo(std::move(command_rx), std::move(tun_tx)), asio::detached);

  co_await tun::tun_reader_task(std::move(reader), std::move(command_tx), [](tun::Burst b) { return b; });
  say("reader ended");
  co_await rt::detail::wait_single(*done);
  co_return 0;
}

}  // namespace

int main() {
  rt::Runtime runtime(2);
  int status = runtime.block_on(run());
  runtime.shutdown();
  return status;
}
