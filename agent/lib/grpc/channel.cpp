/*
 * Implements a gRPC client over one HTTP/2 connection, with nghttp2 doing the framing and
 * Boost.Asio, optionally with OpenSSL TLS, doing the transport. connect_to resolves, dials,
 * negotiates TLS with ALPN h2 when asked, then Connection::handshake starts a read loop and a
 * write loop on the connection's strand and waits for the server's SETTINGS. Each RPC is a Call
 * shared between the caller's coroutine and that strand: nghttp2 callbacks push decoded messages
 * and a final error into its locked queue and wake the waiters through capacity-one channels. A
 * pump on the call's own strand feeds stream requests, throttled by pending_send, and received
 * bytes go back to flow control only as the reader drains the queue.
 */
#include "grpc/channel.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "grpc/builtin_roots.h"
#include "grpc/framing.h"
#include "grpc/uri.h"
#include "rt/text.h"

namespace quellmar::grpc {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Wraps the PEM text compiled into the binary; load_trust later parses it certificate by
// certificate into the TLS context's store.
TlsTrust TlsTrust::builtin_roots() { return TlsTrust{std::string(builtin_roots_pem())}; }

namespace {

// Sent as the user-agent header of every request that start_call submits.
constexpr char USER_AGENT[] = "quellmar-grpc/0.1.0";
// Receive windows: a stream may hold 1 MiB the reader has not taken yet; larger messages flow
// because bytes of an incomplete message are released as they arrive.
constexpr std::int32_t STREAM_WINDOW = 1 << 20;
// Applied to stream 0 by nghttp2_session_set_local_window_size in handshake; at 16 MiB it lets
// sixteen streams each fill a full 1 MiB stream window before the connection window runs dry.
constexpr std::int32_t CONNECTION_WINDOW = 16 << 20;
// A stream's request side pulls its next message only when less than this is waiting to be sent.
constexpr std::size_t SEND_HIGH_WATER = 256 << 10;
// Upper bound on what write_loop gathers before one socket write; the check runs before each
// nghttp2_session_mem_send, so a batch can overshoot by the size of its last chunk.
constexpr std::size_t WRITE_BATCH = 256 << 10;
// The most a response's header block (headers or trailers) may hold once decoded, counted as
// HTTP/2 counts it: name, value and 32 bytes per field. HPACK lets a few bytes on the wire stand for
// a whole table entry, so without a bound one block of 135 KB decoded into over 500 MB of headers.
// 16 KiB is what the usual gRPC clients allow for metadata.
constexpr std::size_t MAX_HEADER_LIST = 16 << 10;
// Added per field in on_header; for example grpc-status with value 0 counts as 11 + 1 + 32 = 44
// bytes.
constexpr std::size_t HEADER_FIELD_OVERHEAD = 32;

// Completion token that hands back error codes inside a tuple instead of throwing, so the loops
// below can branch on them as values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// With a channel of capacity one, try_send fails when a wake-up is already buffered, so signals
// coalesce; every waiter must recheck its condition rather than count wake-ups.
void wake(Notify& n) { n.try_send(boost::system::error_code{}); }

// Builds a nested exception chain: the last string becomes the innermost Error and each earlier
// one wraps the chain built so far. For example, {"transport error", "dns error", msg} throws
// "transport error", caused by "dns error", caused by msg. With a single entry the loop never runs
// and a plain Error is thrown.
[[noreturn]] void throw_chain(std::initializer_list<std::string> outer_first) {
  std::vector<std::string> chain(outer_first);
  std::exception_ptr e = std::make_exception_ptr(Error(chain.back()));
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
    try {
      throw_with_cause(*it, e);
    } catch (...) {
      e = std::current_exception();
    }
  }
  std::rethrow_exception(e);
}

// Pseudo-headers and gRPC status fields are kept out of the metadata that on_frame_recv hands to
// the caller.
bool is_reserved_header(std::string_view name) {
  return name.starts_with(':') || name == "grpc-status" || name == "grpc-message" ||
         name == "grpc-status-details-bin";
}

// Linear scan that returns the first match, so a repeated name yields its earliest value.
const Header* find_header(const std::vector<Header>& block, std::string_view name) {
  for (const auto& h : block)
    if (h.name == name) return &h;
  return nullptr;
}

// The view points into the block's strings and stays valid only while that block is left
// unchanged.
std::optional<std::string_view> header_value(const std::vector<Header>& block, std::string_view name) {
  if (auto* h = find_header(block, name)) return std::string_view(h->value);
  return std::nullopt;
}

// nghttp2 calls back through C frames, which an exception must not cross: a failure (only ever an
// allocation) fails the session instead.
template <auto Fn>
struct Guard;
// The specialization deduces the return and argument types from the function pointer, so call has
// exactly the C signature nghttp2 expects. Any exception becomes NGHTTP2_ERR_CALLBACK_FAILURE,
// which makes the nghttp2 receive or send call fail; read_loop or write_loop then turns that
// failure into lose.
template <class R, class... A, R (*Fn)(A...)>
struct Guard<Fn> {
  static R call(A... args) noexcept {
    try {
      return Fn(args...);
    } catch (...) {
      return static_cast<R>(NGHTTP2_ERR_CALLBACK_FAILURE);
    }
  }
};

// The response is complete once the server has ended its side. A request side still open would
// keep the stream, and with it the call, alive until the server chose to reset it, which it need
// not do.
void end_request_side(nghttp2_session* s, std::int32_t stream_id) {
  // A zero result means the local side is still open; a reset with NO_ERROR closes the stream as a
  // whole once the response is done.
  if (nghttp2_session_get_stream_local_close(s, stream_id) == 0)
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
}

// Maps a server RST_STREAM code to a gRPC code; any code not listed, such as PROTOCOL_ERROR,
// becomes Internal.
Code code_from_h2_error(std::uint32_t error_code) {
  switch (error_code) {
    case NGHTTP2_REFUSED_STREAM:
      return Code::Unavailable;
    case NGHTTP2_CANCEL:
      return Code::Cancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::ResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::PermissionDenied;
    default:
      return Code::Internal;
  }
}

}  // namespace

namespace detail {

// Per-RPC state. The queue holds response messages in arrival order, followed by at most one
// failure, which also sets finished. A successful end adds no item: finish_call only sets
// finished, so a reader sees an empty queue with finished set as a clean end.
struct Call {
  explicit Call(asio::any_io_executor ex)
      : notify(ex, 1), send_space(ex, 1), pump_strand(asio::make_strand(ex)) {}

  // Shared between the connection's strand and the caller; guarded by `mutex`.
  std::mutex mutex;
  // Decoded messages, plus a final failing Status if the call failed.
  std::deque<Result<Bytes, Status>> items;
  // Set only when an HTTP 200 header block arrives without END_STREAM; open_stream waits for this
  // or for finished.
  bool headers_done = false;
  bool finished = false;  // no further item will come
  // Response metadata with the reserved names removed; it is copied into every Status that ends
  // the call.
  std::vector<Header> headers;
  // Bytes the pump has handed to send that read_body has not yet copied into a DATA frame; the
  // pump waits while this reaches SEND_HIGH_WATER.
  std::size_t pending_send = 0;
  // notify wakes readers when items, headers or finished change; send_space wakes the pump when
  // pending_send falls or the call finishes.
  Notify notify;
  Notify send_space;

  // The request pump runs on its own strand; its cancellation is emitted there.
  asio::strand<asio::any_io_executor> pump_strand;
  asio::cancellation_signal pump_cancel;
  // Emitting into the signal after the pump has ended would reach operations long gone.
  bool pump_running = false;

  // The connection's strand only.
  std::int32_t stream_id = -1;
  // Set by on_stream_close or lose; after that, nghttp2 no longer has the stream, so no RST or
  // resume may target it.
  bool stream_closed = false;
  // Stays 0 until the first non-informational header block, becomes -1 when that block had no
  // usable :status, and otherwise holds the code.
  int http_status = 0;
  // Fields of the header block being decoded; cleared when each HEADERS frame begins and again
  // after on_frame_recv has processed the block.
  std::vector<Header> block;
  std::size_t block_size = 0;  // of `block`, as MAX_HEADER_LIST counts it
  // Status taken from the trailers, or from a trailers-only or non-200 header block.
  std::optional<Status> trailer_status;
  // A failure of the response as it arrived; it ends the call whatever else the stream carried.
  std::optional<Status> transport_failure;
  FrameDecoder decoder;
  std::size_t deferred = 0;  // received bytes not yet returned to the flow-control windows
  // Framed request bytes waiting for read_body; send_off marks how far read_body has copied, and
  // send erases that prefix lazily.
  Bytes send_buf;
  std::size_t send_off = 0;
  bool send_eof = false;
  // Set when read_body returned NGHTTP2_ERR_DEFERRED; nghttp2 won't ask for body bytes again until
  // send calls nghttp2_session_resume_data.
  bool send_deferred = false;
};

namespace {

// Adds an item; `terminal` ends the call. Items after the end are dropped.
void push_item(Call& c, Result<Bytes, Status> item, bool terminal) {
  {
    std::lock_guard lock(c.mutex);
    // Once a call has finished it keeps its first ending; later failures, such as one from lose
    // after on_stream_close, are dropped.
    if (c.finished) return;
    c.items.push_back(std::move(item));
    if (terminal) c.finished = true;
  }
  // Both channels are woken because the pump also waits on send_space for finished.
  wake(c.notify);
  wake(c.send_space);
}

// Ends the call without adding an item; it is used for a successful close and for local
// cancellation.
void finish_call(Call& c) {
  {
    std::lock_guard lock(c.mutex);
    c.finished = true;
  }
  wake(c.notify);
  wake(c.send_space);
}

// Posted to the pump's strand because pump_running and pump_cancel are touched only there. A
// terminal cancellation aborts whatever the pump is awaiting, including a wait inside the source,
// and the pump then leaves through its catch.
void cancel_pump(const std::shared_ptr<Call>& c) {
  asio::post(c->pump_strand, [c] {
    if (c->pump_running) c->pump_cancel.emit(asio::cancellation_type::terminal);
  });
}

// Checks the predicate under the mutex and only sleeps on the channel when it fails. Because
// wake-ups can be stale or coalesced, every return from async_receive loops back to check again.
template <class Pred>
asio::awaitable<void> wait_until(Call& c, Notify& n, Pred pred) {
  for (;;) {
    {
      std::lock_guard lock(c.mutex);
      if (pred(c)) co_return;
    }
    try {
      co_await n.async_receive(asio::use_awaitable);
    } catch (...) {
      // A cancelled wait leaves Boost 1.81's buffered channel refusing try_send; reset restores it.
      n.reset();
      throw;
    }
  }
}

}  // namespace

// Owns the socket, the TLS stream and the nghttp2 session, and touches the session only on
// strand_. calls_ keeps each open stream's Call alive, because nghttp2 stores only a raw pointer
// to it as stream user data.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, Uri uri, bool tls)
      : strand_(asio::make_strand(ex)),
        ssl_ctx_(ssl::context::tls_client),
        stream_(strand_, ssl_ctx_),
        wake_writer_(strand_, asio::steady_timer::time_point::max()),
        ready_notify_(ex, 1),
        uri_(std::move(uri)),
        tls_(tls) {}

  // Both loops hold a shared_ptr to this object, so the session is deleted only after they have
  // returned.
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  ssl::context& ssl_context() { return ssl_ctx_; }
  ssl::stream<tcp::socket>& stream() { return stream_; }
  const Uri& uri() const { return uri_; }

  // Starts HTTP/2 on the established transport and waits for the server's settings.
  asio::awaitable<void> handshake();

  // A closed connection reports its close reason in preference to a GOAWAY.
  std::optional<std::string> not_ready_reason() {
    std::lock_guard lock(state_mutex_);
    if (closed_) return close_reason_;
    if (goaway_) return std::string("the server is going away");
    return std::nullopt;
  }
  // Requires the server's SETTINGS; a GOAWAY alone leaves the connection reported as open.
  bool is_open() {
    std::lock_guard lock(state_mutex_);
    return ready_ && !closed_;
  }

  void start_call(std::shared_ptr<Call> call, std::string path);
  void send(std::shared_ptr<Call> call, Bytes framed, bool eof);
  void cancel(std::shared_ptr<Call> call);
  void consumed(std::shared_ptr<Call> call);
  void close();

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  // The timer never expires by itself; cancelling it completes write_loop's pending wait. If the
  // writer is mid-write instead, it calls mem_send again afterwards anyway, so no queued frame is
  // missed.
  void kick_writer() { wake_writer_.cancel(); }
  void lose(std::string reason);

  // Returns the Call pointer passed to nghttp2_submit_request, or null for a stream that has none.
  static Call* call_of(nghttp2_session* s, std::int32_t id) {
    return static_cast<Call*>(nghttp2_session_get_stream_user_data(s, id));
  }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t,
                           void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                           nghttp2_data_source*, void*);

  asio::strand<asio::any_io_executor> strand_;
  ssl::context ssl_ctx_;
  ssl::stream<tcp::socket> stream_;
  asio::steady_timer wake_writer_;
  Notify ready_notify_;
  Uri uri_;
  bool tls_;
  nghttp2_session* session_ = nullptr;
  // Holds only streams that nghttp2 has accepted; entries leave it in on_stream_close or when lose
  // moves the whole map out.
  std::map<std::int32_t, std::shared_ptr<Call>> calls_;  // strand only

  // Readers on other threads, such as Channel::is_open and not_ready_reason, take this lock;
  // strand code also reads the flags without it, which works because all writes happen on the
  // strand.
  std::mutex state_mutex_;  // guards the next four; written on the strand only
  bool ready_ = false;
  bool closed_ = false;
  bool goaway_ = false;
  std::string close_reason_;
};

// Creates a client session whose callbacks are all wrapped by Guard, queues the client SETTINGS,
// starts both loops, then waits until on_frame_recv sets ready_ or lose sets closed_.
asio::awaitable<void> Connection::handshake() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Guard<&on_begin_headers>::call);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Guard<&on_header>::call);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Guard<&on_frame_recv>::call);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Guard<&on_data_chunk>::call);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Guard<&on_stream_close>::call);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Window updates follow what the caller has taken, so a slow reader holds the server back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The Connection itself is the session's user data; the static callbacks cast it back. The
  // callback set and the option are freed before rv is checked, so a failure leaks neither.
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) throw_chain({"transport error", fmt::format("http2 error: {}", nghttp2_strerror(rv))});

  // Push is disabled, each stream's receive window is 1 MiB, and the header list limit tells the
  // server the same bound that on_header enforces.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(STREAM_WINDOW)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MAX_HEADER_LIST)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The SETTINGS frame affects only stream windows; the connection window needs its own call to be
  // raised to 16 MiB.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);

  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(
      strand_, [self]() { return self->write_loop(); }, asio::detached);

  // closed_ is checked before ready_, so a connection lost right after the server's SETTINGS still
  // fails the handshake with the close reason.
  for (;;) {
    {
      std::lock_guard lock(state_mutex_);
      if (closed_) throw_chain({"transport error", "http2 handshake error", close_reason_});
      if (ready_) co_return;
    }
    try {
      co_await ready_notify_.async_receive(asio::use_awaitable);
    } catch (...) {
      close();  // an abandoned connect must not leave its loops running
      throw;
    }
  }
}

asio::awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  // The 64 KiB buffer is reused across reads; mem_recv consumes all bytes it is given before the
  // next read.
  std::vector<std::uint8_t> buf(64 << 10);
  for (;;) {
    // Plaintext connections read the TCP socket directly and bypass the SSL layer.
    auto [ec, n] = tls_ ? co_await stream_.async_read_some(asio::buffer(buf), use_tuple)
                        : co_await stream_.next_layer().async_read_some(asio::buffer(buf), use_tuple);
    // A close or a write failure may have run lose while this read was pending; the connection is
    // then already torn down.
    if (closed_) co_return;
    if (ec) {
      lose(ec == asio::error::eof || ec == ssl::error::stream_truncated ? "connection closed by the server"
                                                                        : ec.message());
      co_return;
    }
    // mem_recv runs all callbacks synchronously on this strand before it returns.
    auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
    if (closed_) co_return;
    if (rv < 0) {
      lose(fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(rv))));
      co_return;
    }
    // Received frames may need output, such as a SETTINGS ack, window updates or resets queued by
    // callbacks.
    kick_writer();
    // When the session wants neither to read nor to write, for example after a GOAWAY once no
    // streams remain, the connection is finished.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      lose("connection closed");
      co_return;
    }
  }
}

asio::awaitable<void> Connection::write_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> out;
  for (;;) {
    if (closed_) co_return;
    out.clear();
    // Each chunk from mem_send is valid only until the next call, so it is copied into out before
    // looping.
    while (out.size() < WRITE_BATCH) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        lose(fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(n))));
        co_return;
      }
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
    }
    if (closed_) co_return;
    if (out.empty()) {
      // Sleeps until kick_writer or lose cancels the timer; the resulting operation_aborted is
      // expected, so the error is ignored.
      co_await wake_writer_.async_wait(use_tuple);
      continue;
    }
    auto [ec, n] = tls_ ? co_await asio::async_write(stream_, asio::buffer(out), use_tuple)
                        : co_await asio::async_write(stream_.next_layer(), asio::buffer(out), use_tuple);
    if (ec) {
      lose(ec.message());
      co_return;
    }
  }
}

// Idempotent: only the first reason is kept, and every later call returns at once.
void Connection::lose(std::string reason) {
  {
    std::lock_guard lock(state_mutex_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
  }
  // Wakes a pending handshake so it throws with this reason.
  wake(ready_notify_);
  // The map is moved out before the loop; clear then gives it a known empty state, since a
  // moved-from map has none.
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, call] : calls) {
    call->stream_closed = true;
    // Each open call receives Unavailable; a call that already finished drops it in push_item.
    push_item(*call, fail(Status(Code::Unavailable, "connection lost: " + reason)), true);
    cancel_pump(call);
  }
  boost::system::error_code ignored;
  // Shutting down and closing the socket completes any pending read or write with an error; the
  // loops then see closed_ and return.
  stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.next_layer().close(ignored);
  wake_writer_.cancel();
}

void Connection::close() {
  // Posted so that lose runs on the strand; this makes close usable from any thread, including the
  // Channel destructor.
  asio::post(strand_, [self = shared_from_this()] { self->lose("channel closed"); });
}

void Connection::start_call(std::shared_ptr<Call> call, std::string path) {
  asio::post(strand_, [self = shared_from_this(), call = std::move(call), path = std::move(path)] {
    // No new stream is opened after a GOAWAY; not_ready_reason surely has a value here because
    // closed_ or goaway_ is set.
    if (self->closed_ || self->goaway_) {
      push_item(*call, fail(Status(Code::Unknown, "Service was not ready: " + *self->not_ready_reason())),
                true);
      return;
    }
    {
      std::lock_guard lock(call->mutex);
      // cancel posts to the same strand, so a cancel issued before this task has already marked
      // the call finished.
      if (call->finished) return;  // cancelled before it started
    }
    // The URI's own scheme, in its canonical lower case: a scheme other than http(s) is dialled in
    // the clear but is still the one the request names.
    std::string scheme = self->uri_.scheme;
    for (auto& ch : scheme)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The pairs only borrow the strings; nghttp2_submit_request copies them, so views into these
    // locals are enough.
    auto nv = [](const char* name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {
        nv(":method", "POST"),
        nv(":scheme", scheme),
        nv(":path", path),
        nv(":authority", self->uri_.authority),
        nv("content-type", "application/grpc"),
        nv("user-agent", USER_AGENT),
        nv("te", "trailers"),
    };
    // read_body pulls the request bytes from the Call's send_buf; the same Call serves as both
    // data source and stream user data.
    nghttp2_data_provider body{};
    body.source.ptr = call.get();
    body.read_callback = Guard<&read_body>::call;
    // A negative result means nghttp2 refused the stream, for example because stream ids are used
    // up; the call then fails with no stream to clean up.
    auto id = nghttp2_submit_request(self->session_, nullptr, headers, std::size(headers), &body, call.get());
    if (id < 0) {
      push_item(*call,
                fail(Status(Code::Unknown, fmt::format("Service was not ready: {}", nghttp2_strerror(id)))),
                true);
      return;
    }
    call->stream_id = id;
    self->calls_[id] = call;
    self->kick_writer();
  });
}

void Connection::send(std::shared_ptr<Call> call, Bytes framed, bool eof) {
  asio::post(strand_, [self = shared_from_this(), call = std::move(call), framed = std::move(framed), eof] {
    // Bytes for a call whose stream never opened or has already closed are discarded.
    if (self->closed_ || call->stream_closed || call->stream_id < 0) return;
    // Erases the prefix read_body already copied before appending, so send_buf holds only unsent
    // bytes.
    if (call->send_off > 0) {
      call->send_buf.erase(call->send_buf.begin(),
                           call->send_buf.begin() + static_cast<std::ptrdiff_t>(call->send_off));
      call->send_off = 0;
    }
    call->send_buf.insert(call->send_buf.end(), framed.begin(), framed.end());
    if (eof) call->send_eof = true;
    // Once read_body has deferred, nghttp2 skips the stream until it is resumed; without this call
    // the new bytes would never go out.
    if (call->send_deferred) {
      call->send_deferred = false;
      nghttp2_session_resume_data(self->session_, call->stream_id);
    }
    self->kick_writer();
  });
}

void Connection::cancel(std::shared_ptr<Call> call) {
  // The call is ended locally first, so the caller's waits return even when no stream was opened;
  // a CANCEL reset is sent only for a live stream.
  asio::post(strand_, [self = shared_from_this(), call = std::move(call)] {
    finish_call(*call);
    cancel_pump(call);
    if (self->closed_ || call->stream_closed || call->stream_id < 0) return;
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, call->stream_id, NGHTTP2_CANCEL);
    self->kick_writer();
  });
}

void Connection::consumed(std::shared_ptr<Call> call) {
  // Returns the bytes held back by on_data_chunk to the stream and connection windows, so the
  // server may send again. next calls this once the queue is empty.
  asio::post(strand_, [self = shared_from_this(), call = std::move(call)] {
    if (self->closed_ || call->deferred == 0) return;
    nghttp2_session_consume(self->session_, call->stream_id, call->deferred);
    call->deferred = 0;
    self->kick_writer();
  });
}

int Connection::on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void*) {
  // Trailers also start with HEADERS, so each block starts from an empty list and a zero size.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto* c = call_of(s, frame->hd.stream_id)) {
    c->block.clear();
    c->block_size = 0;
  }
  return 0;
}

int Connection::on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                          void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* c = call_of(s, frame->hd.stream_id);
  if (!c) return 0;
  // Running total for the block; for example, two fields of 10 and 20 bytes bring it to 30 + 64 =
  // 94.
  c->block_size += namelen + valuelen + HEADER_FIELD_OVERHEAD;
  if (c->block_size > MAX_HEADER_LIST) {
    // nghttp2 resets the stream and decodes the rest of the block without handing it over, so the
    // connection's HPACK state stays in step for its other calls.
    std::vector<Header>().swap(c->block);
    c->transport_failure = Status(
        Code::Internal, fmt::format("transport error: header list larger than {} bytes", MAX_HEADER_LIST));
    // The oversized block is freed at once, and transport_failure then takes precedence in
    // on_stream_close.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  c->block.push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                      std::string(reinterpret_cast<const char*>(value), valuelen)});
  return 0;
}

int Connection::on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // Only a non-ACK SETTINGS frame, which the server sends first, marks the connection ready;
      // later ones just set the flag again.
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        {
          std::lock_guard lock(self->state_mutex_);
          self->ready_ = true;
        }
        wake(self->ready_notify_);
      }
      return 0;
    case NGHTTP2_GOAWAY: {
      std::lock_guard lock(self->state_mutex_);
      // This only blocks new calls in start_call; existing streams run on until they close.
      self->goaway_ = true;
      return 0;
    }
    case NGHTTP2_HEADERS:
      break;
    case NGHTTP2_DATA:
      // END_STREAM on DATA means the server has finished its side.
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && call_of(s, frame->hd.stream_id))
        end_request_side(s, frame->hd.stream_id);
      return 0;
    default:
      return 0;
  }
  auto* c = call_of(s, frame->hd.stream_id);
  if (!c) return 0;
  bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (end_stream) end_request_side(s, frame->hd.stream_id);
  // The first non-informational block is the response headers; any later block is treated as
  // trailers.
  if (c->http_status == 0) {
    auto status_text = header_value(c->block, ":status");
    // A :status that is missing or rejected by parse_unsigned becomes 0, which is then stored as
    // -1.
    int http = status_text ? static_cast<int>(parse_unsigned(*status_text, 999).value_or(0)) : 0;
    if (http >= 100 && http < 200) return 0;  // informational; the real response follows
    c->http_status = http == 0 ? -1 : http;
    std::vector<Header> metadata;
    for (auto& h : c->block)
      if (!is_reserved_header(h.name)) metadata.push_back(h);
    // A block that ends the stream is a trailers-only response. A non-200 status ends the call as
    // well, so its status is taken even without grpc-status.
    if (end_stream || http != 200) {
      // A trailers-only response carries the status in its only header block.
      if (header_value(c->block, "grpc-status") || http != 200) {
        c->trailer_status = status_from_response(http, header_value(c->block, "grpc-status"),
                                                 header_value(c->block, "grpc-message"),
                                                 header_value(c->block, "grpc-status-details-bin"));
      }
    }
    std::lock_guard lock(c->mutex);
    c->headers = std::move(metadata);
    // Non-200 and trailers-only responses leave headers_done unset, so open_stream keeps waiting
    // until on_stream_close finishes the call.
    if (!end_stream && http == 200) c->headers_done = true;
  } else {
    // Trailers are judged together with the HTTP status recorded from the headers.
    c->trailer_status = status_from_response(c->http_status, header_value(c->block, "grpc-status"),
                                             header_value(c->block, "grpc-message"),
                                             header_value(c->block, "grpc-status-details-bin"));
  }
  c->block.clear();
  wake(c->notify);
  return 0;
}

int Connection::on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t stream_id,
                              const std::uint8_t* data, std::size_t len, void*) {
  auto* c = call_of(s, stream_id);
  bool dead;
  if (c) {
    std::lock_guard lock(c->mutex);
    dead = c->finished;
  }
  // Data for an unknown, finished or non-200 call is thrown away, but its window is returned at
  // once so it does not pin flow control.
  if (!c || dead || c->http_status != 200) {
    nghttp2_session_consume(s, stream_id, len);
    return 0;
  }
  std::vector<Bytes> messages;
  // The decoder joins length-prefixed gRPC frames across chunks; it returns every message
  // completed by this chunk and, on a bad frame, a failure.
  auto failure = c->decoder.feed({data, len}, messages);
  bool unread;
  {
    std::lock_guard lock(c->mutex);
    for (auto& m : messages) c->items.emplace_back(std::move(m));
    if (failure) {
      failure->metadata = c->headers;
      c->items.emplace_back(fail(*failure));
      c->finished = true;
    }
    // Checked after the push: if anything is still queued, the reader has not caught up yet.
    unread = !c->items.empty() && !failure;
  }
  if (!messages.empty() || failure) {
    wake(c->notify);
    wake(c->send_space);
  }
  // A bad frame cancels the stream and returns every byte held for it.
  if (failure) {
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    nghttp2_session_consume(s, stream_id, c->deferred + len);
    c->deferred = 0;
  } else if (unread) {
    c->deferred += len;
  } else {
    // The reader is caught up, so this chunk and everything held earlier go back to the windows
    // now.
    nghttp2_session_consume(s, stream_id, c->deferred + len);
    c->deferred = 0;
  }
  return 0;
}

int Connection::on_stream_close(nghttp2_session* s, std::int32_t stream_id, std::uint32_t error_code,
                                void* user) {
  auto* self = static_cast<Connection*>(user);
  auto it = self->calls_.find(stream_id);
  // Streams without a Call in calls_, for example after lose emptied it, need nothing more.
  if (it == self->calls_.end()) return 0;
  auto call = it->second;
  self->calls_.erase(it);
  call->stream_closed = true;
  // The stream is gone, so the held bytes can go back only to the connection window.
  if (call->deferred) {
    nghttp2_session_consume_connection(s, call->deferred);
    call->deferred = 0;
  }
  // The checks run in order of precedence: a local transport failure first, then a message cut off
  // mid-way (unless the trailers report an error), then the trailers, then the reset code, and
  // finally the bare HTTP status. For example, a CANCEL reset with no trailers ends the call as
  // Cancelled.
  Status status;
  if (call->transport_failure) {
    status = *call->transport_failure;
  } else if (call->decoder.mid_message() && (!call->trailer_status || call->trailer_status->ok())) {
    status = Status(Code::Internal, "protocol error: the response ended inside a message");
  } else if (call->trailer_status) {
    status = *call->trailer_status;
  } else if (error_code != NGHTTP2_NO_ERROR) {
    status = Status(code_from_h2_error(error_code),
                    fmt::format("stream reset by the server: {}", nghttp2_http2_strerror(error_code)));
  } else {
    // A :status that could not be read (-1) is passed on as 0.
    status = status_from_response(call->http_status < 0 ? 0 : call->http_status, std::nullopt, std::nullopt,
                                  std::nullopt);
  }
  {
    std::lock_guard lock(call->mutex);
    status.metadata = call->headers;
  }
  // A successful end adds no item, so readers see the end of the stream; a failure becomes the
  // last item.
  if (status.ok()) {
    finish_call(*call);
  } else {
    push_item(*call, fail(std::move(status)), true);
  }
  // Once the stream is closed, the request side has nothing to feed.
  cancel_pump(call);
  return 0;
}

// nghttp2 pulls request bytes through this function, at most length per call, on the connection's
// strand.
ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* c = static_cast<Call*>(source->ptr);
  std::size_t avail = c->send_buf.size() - c->send_off;
  if (avail == 0) {
    if (c->send_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Nothing is buffered yet and more will come; nghttp2 parks the stream until send resumes it.
    c->send_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(avail, length);
  std::memcpy(buf, c->send_buf.data() + c->send_off, n);
  c->send_off += n;
  // The buffer is fully sent, so it is reset; if the request is over, END_STREAM rides on this
  // last frame.
  if (c->send_off == c->send_buf.size()) {
    c->send_buf.clear();
    c->send_off = 0;
    if (c->send_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  {
    std::lock_guard lock(c->mutex);
    // std::min keeps the count from wrapping, because unary_call fills send_buf without ever
    // raising pending_send.
    c->pending_send -= std::min(c->pending_send, n);
  }
  wake(c->send_space);
  return static_cast<ssize_t>(n);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

namespace {

// Repeats: wait for room, pull one message from the source, frame it, and hand it to the
// connection. An empty result from the source sends END_STREAM with no bytes and ends the pump.
asio::awaitable<void> pump_requests(std::shared_ptr<detail::Connection> conn,
                                    std::shared_ptr<detail::Call> call, MessageSource source) {
  // Lets cancel_pump reach the pump's waits, also one inside `source`, for as long as it runs.
  struct Running {
    detail::Call& call;
    explicit Running(detail::Call& c) : call(c) { call.pump_running = true; }
    ~Running() { call.pump_running = false; }
  } running(*call);
  try {
    for (;;) {
      // For example, with 300 KiB still unsent the pump waits until read_body brings the figure
      // below 256 KiB.
      co_await detail::wait_until(*call, call->send_space, [](detail::Call& c) {
        return c.finished || c.pending_send < SEND_HIGH_WATER;
      });
      {
        std::lock_guard lock(call->mutex);
        if (call->finished) co_return;
      }
      auto message = co_await source();
      Bytes framed;
      if (message) append_frame(framed, *message);
      {
        std::lock_guard lock(call->mutex);
        // Checked again because the source may have taken long, and the call may have ended
        // meanwhile.
        if (call->finished) co_return;
        call->pending_send += framed.size();
      }
      // A message-less send sets send_eof, so read_body flags EOF on the next pull, even with an
      // empty buffer.
      conn->send(call, std::move(framed), !message);
      if (!message) co_return;
    }
  } catch (...) {
    // Cancelled with its call, or the source failed: the request side just stops.
  }
}

}  // namespace

Channel::Channel(std::shared_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}

// ResponseStream holds a shared_ptr to its Channel, so this runs only after every stream from it
// has gone.
Channel::~Channel() { connection_->close(); }

bool Channel::is_open() const { return connection_->is_open(); }

void Channel::close() { connection_->close(); }

asio::awaitable<Result<Bytes, Status>> Channel::unary(std::string path, Bytes request) {
  return unary_call(std::move(path), std::move(request));
}

asio::awaitable<Result<ResponseStream, Status>> Channel::bidi_stream(std::string path,
                                                                     MessageSource requests) {
  return open_stream(std::move(path), std::move(requests));
}

asio::awaitable<Result<Bytes, Status>> Channel::unary_call(std::string path, Bytes request) {
  if (auto reason = connection_->not_ready_reason())
    co_return fail(Status(Code::Unknown, "Service was not ready: " + *reason));
  auto call = std::make_shared<detail::Call>(co_await asio::this_coro::executor);
  // The whole request is framed and marked final before the stream opens, so read_body sends it
  // with END_STREAM and no pump is needed.
  append_frame(call->send_buf, request);
  call->send_eof = true;
  connection_->start_call(call, std::move(path));
  try {
    // finished is set by a successful close or by a failure; if the wait itself is cancelled, the
    // stream is reset before the exception propagates.
    co_await detail::wait_until(*call, call->notify, [](detail::Call& c) { return c.finished; });
  } catch (...) {
    connection_->cancel(call);
    throw;
  }
  std::lock_guard lock(call->mutex);
  // Any failure wins over the messages that came before it.
  for (auto& item : call->items)
    if (!item.ok()) co_return fail(std::move(item.error()));
  // For example, trailers with status OK but no message body end up here.
  if (call->items.empty()) {
    Status missing(Code::Internal, "Missing response message.");
    missing.metadata = call->headers;
    co_return fail(std::move(missing));
  }
  // Only the first message is returned; any further ones are ignored.
  co_return std::move(call->items.front().value());
}

asio::awaitable<Result<ResponseStream, Status>> Channel::open_stream(std::string path,
                                                                     MessageSource requests) {
  if (auto reason = connection_->not_ready_reason())
    co_return fail(Status(Code::Unknown, "Service was not ready: " + *reason));
  auto call = std::make_shared<detail::Call>(co_await asio::this_coro::executor);
  connection_->start_call(call, std::move(path));
  // The pump runs on the call's own strand with pump_cancel bound as its cancellation slot, so
  // cancel_pump can stop it.
  asio::co_spawn(call->pump_strand, pump_requests(connection_, call, std::move(requests)),
                 asio::bind_cancellation_slot(call->pump_cancel.slot(), asio::detached));
  // The stream is built before the wait, so that if the wait throws, its destructor cancels the
  // call.
  ResponseStream stream(shared_from_this(), call);
  co_await detail::wait_until(*call, call->notify,
                              [](detail::Call& c) { return c.headers_done || c.finished; });
  {
    std::lock_guard lock(call->mutex);
    // A failure before any headers is returned as an error, and its item is removed. A call that
    // finished cleanly without headers still yields a stream whose next returns nullopt.
    if (!call->headers_done && !call->items.empty() && !call->items.front().ok()) {
      auto status = std::move(call->items.front().error());
      call->items.clear();
      co_return fail(std::move(status));
    }
  }
  co_return std::move(stream);
}

ResponseStream::ResponseStream(std::shared_ptr<Channel> channel, std::shared_ptr<detail::Call> call)
    : channel_(std::move(channel)), call_(std::move(call)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
// The call this stream currently holds is cancelled before the other stream's call takes its
// place.
ResponseStream& ResponseStream::operator=(ResponseStream&& o) noexcept {
  if (this != &o) {
    if (call_) channel_->connection_->cancel(call_);
    channel_ = std::move(o.channel_);
    call_ = std::move(o.call_);
  }
  return *this;
}
ResponseStream::~ResponseStream() {
  // A moved-from stream has a null call_ and cancels nothing.
  if (call_) channel_->connection_->cancel(call_);
}

const std::vector<Header>& ResponseStream::headers() const { return call_->headers; }

asio::awaitable<std::optional<Result<Bytes, Status>>> ResponseStream::next() {
  // A moved-from stream yields the end at once.
  if (!call_) co_return std::nullopt;
  co_await detail::wait_until(*call_, call_->notify,
                              [](detail::Call& c) { return !c.items.empty() || c.finished; });
  std::optional<Result<Bytes, Status>> item;
  bool drained;
  {
    std::lock_guard lock(call_->mutex);
    // An empty queue after the wait means finished with no further items: the stream's clean end.
    if (call_->items.empty()) co_return std::nullopt;
    item.emplace(std::move(call_->items.front()));
    call_->items.pop_front();
    drained = call_->items.empty();
  }
  // Windows are returned only once the queue is empty and the item is a message; after a failure
  // the stream is over anyway.
  if (drained && item->ok()) channel_->connection_->consumed(call_);
  co_return item;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Adds every PEM certificate found in the text to the context's store; parsing stops at the end of
// the data or at the first block it can't read.
void load_trust(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The memory BIO reads the string in place; pem must outlive the loop below.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on an expected end-of-data error
}

}  // namespace

namespace {

asio::awaitable<std::shared_ptr<Channel>> connect_to(std::string url, TlsTrust trust) {
  auto parsed = parse_uri(url);
  if (!parsed) throw_chain({"invalid URI", parsed.error()});
  Uri uri = std::move(*parsed);

  // TLS is set up by the text's prefix, but used only when the parsed scheme is https.
  bool tls_set_up = url.starts_with("https");
  if (!uri.has_scheme()) throw_chain({"transport error", "invalid URL, scheme is missing"});
  if (uri.host.empty()) throw_chain({"transport error", "invalid URL, host is missing"});
  // For example, a text starting with "https" whose parsed scheme isn't https is dialled in
  // plaintext, while an https scheme in text without that prefix is refused.
  bool https = uri.scheme_is_https();
  if (https && !tls_set_up) throw_chain({"transport error", "Connecting to HTTPS without TLS enabled"});
  bool tls = https && tls_set_up;
  // Without an explicit port, https uses 443 and every other scheme uses 80.
  std::uint16_t port = uri.port.value_or(https ? 443 : 80);

  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<detail::Connection>(ex, uri, tls);

  if (tls) {
    // The stream's SSL object exists already: mode and versions go to it, not to the context.
    load_trust(conn->ssl_context().native_handle(), trust.pem);
    // The floor is TLS 1.2; with verify_peer, the server's chain must lead to one of the loaded
    // roots.
    SSL_set_min_proto_version(conn->stream().native_handle(), TLS1_2_VERSION);
    conn->stream().set_verify_mode(ssl::verify_peer);
  }

  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(uri.host, std::to_string(port), use_tuple);
  if (rec) throw_chain({"transport error", "dns error", rec.message()});
  auto& socket = conn->stream().next_layer();
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec) throw_chain({"transport error", "tcp connect error", cec.message()});
  // Disables Nagle so that small frames, such as SETTINGS and request headers, are not held back.
  socket.set_option(tcp::no_delay(true));

  if (tls) {
    SSL* ssl = conn->stream().native_handle();
    // An IP literal is checked against the certificate's IP addresses, with any zone after '%'
    // removed: "fe80::1%eth0" becomes "fe80::1". No SNI is sent for it.
    if (uri.host_is_ip()) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), uri.host.substr(0, uri.host.find('%')).c_str());
    } else {
      // A name is sent as SNI and must also match the certificate.
      SSL_set_tlsext_host_name(ssl, uri.host.c_str());
      SSL_set1_host(ssl, uri.host.c_str());
    }
    // ALPN wire format is a length-prefixed list; this one offers only "h2".
    static const unsigned char ALPN_H2[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl, ALPN_H2, sizeof(ALPN_H2));
    auto [hec] = co_await conn->stream().async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) {
      // A certificate verification failure is reported in place of the generic handshake error,
      // since it says why the handshake failed.
      long verify = SSL_get_verify_result(ssl);
      std::string cause = verify != X509_V_OK ? fmt::format("invalid peer certificate: {}",
                                                            X509_verify_cert_error_string(verify))
                                              : hec.message();
      throw_chain({"transport error", "tls handshake error", cause});
    }
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    // The server must pick h2; otherwise the socket is closed before the connection is dropped.
    if (proto_len != 2 || std::memcmp(proto, "h2", 2) != 0) {
      boost::system::error_code ignored;
      socket.close(ignored);
      throw_chain({"transport error", "HTTP/2 was not negotiated."});
    }
  }

  // Sends the HTTP/2 preface and SETTINGS, and returns once the server's SETTINGS have arrived.
  co_await conn->handshake();
  co_return std::make_shared<Channel>(std::move(conn));
}

}  // namespace

// Public entry point; the URL and trust are moved into the coroutine frame of connect_to.
asio::awaitable<std::shared_ptr<Channel>> connect(std::string url, TlsTrust trust) {
  return connect_to(std::move(url), std::move(trust));
}

}  // namespace quellmar::grpc
