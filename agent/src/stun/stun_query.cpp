/*
 * Runs one STUN Binding exchange over a caller's UDP socket. It sends a request with a fresh
 * transaction id, then races the first received datagram against a 2-second timer, and hands
 * whatever arrives first to the parser.
 */
#include "stun/stun_query.h"

#include <array>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/udp_endpoint.h"
#include "stun/stun.h"

namespace quellmar::stun {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto REPLY_TIMEOUT = std::chrono::seconds(2);
constexpr std::size_t RECEIVE_BUFFER_LEN = 512;

}  // namespace

asio::awaitable<Result<SocketAddr, std::string>> stun_query(udp::socket& socket, SocketAddr server) {
  using namespace asio::experimental::awaitable_operators;
  // Errors come back as tuple members instead of exceptions, so each one becomes a failed Result.
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

  TransactionId txid = random_transaction_id();
  const auto request = build_binding_request(txid);

  auto [send_error, sent] =
      co_await socket.async_send_to(asio::buffer(request), to_udp_endpoint(server), use_tuple);
  (void)sent;
  if (send_error) co_return fail(send_error.message());

  std::array<std::uint8_t, RECEIVE_BUFFER_LEN> buffer{};
  udp::endpoint sender;
  asio::steady_timer timer(co_await asio::this_coro::executor, REPLY_TIMEOUT);
  // The || operator cancels whichever operation loses; index 1 means the timer finished first.
  auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), sender, use_tuple) ||
                           timer.async_wait(use_tuple));
  if (outcome.index() == 1) co_return fail(std::string(ERR_TIMED_OUT));
  auto [receive_error, received] = std::get<0>(outcome);
  if (receive_error) co_return fail(receive_error.message());
  // The sender is not checked: a datagram from another source fails in the parser on its type or
  // id.
  co_return parse_binding_response(std::span(buffer.data(), received), txid);
}

}  // namespace quellmar::stun
