#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/log.h"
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
  return {mesh_ip, IpAddr::v4(255, 192, 0, 0), ADAPTER_MTU, true};
}

asio::awaitable<void> tun_writer_task(rt::QueueReceiver<Packet> tun_rx, tundev::TunWriteHalf writer) {
  for (;;) {
    auto packet = co_await tun_rx.receive();
    if (!packet) co_return;
    std::span<const std::uint8_t> rest(*packet);
    while (!rest.empty()) {
      auto n = co_await writer.write(rest);
      if (!n.ok() || *n == 0) break;  // this packet is lost; the next one is tried
      rest = rest.subspan(std::min(*n, rest.size()));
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
