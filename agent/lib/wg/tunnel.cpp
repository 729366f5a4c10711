/*
 * Runs one peer's side of the handshake and transport protocol behind Tunnel's pimpl. Impl holds
 * the peer's keypairs (previous, current and an unconfirmed next), the pending initiation, the
 * cookie and the timer marks, and Tunnel's calls forward to it. Outgoing packets enter through
 * encapsulate, which seals them on the current keypair or holds them back and starts an
 * initiation. Incoming datagrams enter through decapsulate, which dispatches on the type byte.
 * update_timers must be called again and again (next_timer_deadline says when) to retry, rekey,
 * expire and send keepalives. Initiations may be computed on another thread through
 * InitiationWork, and data messages sealed or opened elsewhere through tickets; finish_initiation
 * and finish_open take back only work that still matches the tunnel's state.
 */
#include "wg/tunnel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "rt/log.h"
#include "wg/crypto.h"
#include "wg/handshake_guard.h"
#include "wg/noise.h"
#include "wg/replay_window.h"

namespace quellmar::wg {

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using crypto::Bytes;

// Timer rules of the protocol.
constexpr auto REKEY_AFTER_TIME = 120s;
// A keypair this old neither sends (usable) nor receives (receiving_keypair); three times this
// since the last derived session makes update_timers reset the whole tunnel.
constexpr auto REJECT_AFTER_TIME = 180s;
constexpr auto REKEY_ATTEMPT_TIME = 90s;
constexpr auto REKEY_TIMEOUT = 5s;
constexpr auto KEEPALIVE_TIMEOUT = 10s;
constexpr auto COOKIE_LIFETIME = COOKIE_SECRET_LIFETIME;  // a cookie is good while its secret lives
// Upper bound passed to random_below for each initiation's jitter, which is added to REKEY_TIMEOUT
// before a retry, so a retry comes 5 s plus a few hundred milliseconds after the last send.
constexpr std::uint32_t REKEY_JITTER_MS = 334;
// Reaching 2^60 sent messages on a keypair sets rekey_on_send; sending stops entirely only at
// REJECT_AFTER_MESSAGES, the replay window's own limit, so no counter is sent that the receiver
// could not accept.
constexpr std::uint64_t REKEY_AFTER_MESSAGES = std::uint64_t{1} << 60;
constexpr std::uint64_t REJECT_AFTER_MESSAGES = ReplayWindow::LIMIT;

// Held back while a handshake is under way; the oldest goes first when full. Packets larger than a
// timer run's 2048-byte buffer could carry are not held.
constexpr std::size_t QUEUE_CAPACITY = 32;
// 2048 minus the data overhead, so a held packet, once sealed in release_queued, fits the
// 2048-byte buffer a timer run writes into; one HeldPackets is 32 such slots.
constexpr std::size_t MAX_QUEUED_PACKET = 2048 - DATA_OVERHEAD;
// Larger packets are refused by encapsulate and prepare_seal.
constexpr std::size_t MAX_PACKET = 65535;

// Mixed into the initial symmetric state by initiate, on_initiation and compute_initiation; both
// ends must use the same bytes or no handshake completes.
constexpr std::string_view IDENTIFIER = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// Each label is hashed with the peer's static public key: LABEL_MAC1 gives the key for MAC1 of
// what we send, LABEL_COOKIE the key that opens cookie replies.
constexpr std::string_view LABEL_MAC1 = "mac1----";
constexpr std::string_view LABEL_COOKIE = "cookie--";

// The type sits in byte 0; bytes 1 to 3 are always zero on the wire (put_header), and decapsulate
// and prepare_open reject anything else.
constexpr std::uint8_t TYPE_INITIATION = 1;
constexpr std::uint8_t TYPE_RESPONSE = 2;
constexpr std::uint8_t TYPE_COOKIE = 3;
constexpr std::uint8_t TYPE_DATA = 4;
// 8 big-endian bytes of seconds and 4 big-endian bytes of nanoseconds, so memcmp orders two
// timestamps by time.
constexpr std::size_t TIMESTAMP_LEN = 12;

// The texts of the timer module's events.
constexpr std::string_view TARGET = "wg::timers";
// Logged by update_timers when a rule fires; each text names the rule.
constexpr std::string_view EXPIRED_REJECT = "CONNECTION_EXPIRED(REJECT_AFTER_TIME * 3)";
constexpr std::string_view EXPIRED_ATTEMPT = "CONNECTION_EXPIRED(REKEY_ATTEMPT_TIME)";
constexpr std::string_view RETRY_REKEY_TIMEOUT = "HANDSHAKE(REKEY_TIMEOUT)";
constexpr std::string_view RETRY_ON_RECEIVE =
    "HANDSHAKE(REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT (on receive))";
constexpr std::string_view RETRY_NO_ANSWER = "HANDSHAKE(KEEPALIVE + REKEY_TIMEOUT)";

// A view of the string's characters without a copy; it is used only with the constants above,
// which outlive it.
Bytes text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Indices and counters are little-endian on the wire: bytes 01 02 00 00 read as 0x0201 = 513.
std::uint32_t load32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
// Low word first: the counter's first four bytes are its low 32 bits.
std::uint64_t load64(const std::uint8_t* p) noexcept {
  return load32(p) | std::uint64_t{load32(p + 4)} << 32;
}
// Little-endian, the inverse of load32.
void store32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store64(std::uint8_t* p, std::uint64_t v) noexcept {
  store32(p, static_cast<std::uint32_t>(v));
  store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// Big-endian, as IP length fields are: bytes 05 DC read as 1500. Also used to read back the
// nanosecond half of a timestamp.
std::size_t load_be16(const std::uint8_t* p) noexcept { return std::size_t{p[0]} << 8 | p[1]; }

// Writes the type and the three zero bytes that receivers require.
void put_header(std::uint8_t* p, std::uint8_t type) noexcept {
  p[0] = type;
  p[1] = p[2] = p[3] = 0;
}

// One session's transport state. local_index is how incoming data finds it (keypair_for);
// remote_index goes into every outgoing header; send_counter is both the next header counter and
// the sealing nonce; initiator decides which rekey rules apply.
struct Keypair {
  crypto::TransportCipher sender;
  crypto::TransportCipher receiver;
  // The same keys as copies for sealing and opening away from the tunnel (transport.h).
  TransportKey send_key;
  TransportKey receive_key;
  std::uint32_t local_index;
  std::uint32_t remote_index;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  Time created;
  bool initiator;

  // Each key copy gets a fresh process-wide id, so finish_open can tell a keypair built later
  // under the same local index from the one it prepared for.
  Keypair(const Key32& send, const Key32& receive, std::uint32_t local, std::uint32_t remote, Time now,
          bool is_initiator)
      : sender(send, true),
        receiver(receive, false),
        send_key{crypto::new_transport_key_id(), send},
        receive_key{crypto::new_transport_key_id(), receive},
        local_index(local),
        remote_index(remote),
        created(now),
        initiator(is_initiator) {}
  ~Keypair() {
    wipe(send_key);
    wipe(receive_key);
  }
};

// What an initiation leaves for reading its response: of the symmetric state only the chaining key
// and the hash, as the response's first token sets a new cipher key.
struct PendingHandshake {
  // The chaining key and hash after writing the initiation, restored into a fresh SymmetricState
  // by on_response; e_priv is the ephemeral key the response is read with; sender_index is the
  // index a response must name in bytes 8 to 11; started counts REKEY_ATTEMPT_TIME across retries,
  // last_sent plus jitter the next retry.
  crypto::Hash ck{};
  crypto::Hash h{};
  Key32 e_priv{};
  std::uint32_t sender_index = 0;
  Time started;
  Time last_sent;
  Duration jitter{};

  ~PendingHandshake() {
    crypto::wipe(ck);
    crypto::wipe(h);
    crypto::wipe(e_priv);
  }
};

// Held back while a handshake is under way: QUEUE_CAPACITY slots, made when the first packet is held.
struct HeldPackets {
  // One flat buffer of QUEUE_CAPACITY slots, MAX_QUEUED_PACKET bytes each; len holds each slot's
  // packet length, which fits 16 bits since no held packet exceeds MAX_QUEUED_PACKET.
  std::array<std::uint8_t, QUEUE_CAPACITY * MAX_QUEUED_PACKET> storage;
  std::array<std::uint16_t, QUEUE_CAPACITY> len{};

  // Slot i starts i * MAX_QUEUED_PACKET bytes in; callers keep i below QUEUE_CAPACITY by taking it
  // modulo.
  std::uint8_t* slot(std::size_t i) noexcept { return storage.data() + i * MAX_QUEUED_PACKET; }
  ~HeldPackets() { crypto::wipe(storage); }
};

}  // namespace

std::string_view to_string(WgError e) noexcept {
  switch (e) {
    case WgError::ConnectionExpired:
      return "connection expired";
    case WgError::DestinationBufferTooSmall:
      return "destination buffer too small";
    case WgError::InvalidPacket:
      return "invalid packet";
    case WgError::InvalidMac:
      return "invalid MAC";
    case WgError::InvalidAeadTag:
      return "invalid AEAD tag";
    case WgError::WrongIndex:
      return "wrong index";
    case WgError::InvalidCounter:
      return "invalid counter";
    case WgError::WrongKey:
      return "wrong key";
    case WgError::InvalidTai64nTimestamp:
      return "invalid TAI64N timestamp";
    case WgError::UnexpectedPacket:
      return "unexpected packet";
    case WgError::NoCurrentSession:
      return "no current session";
    case WgError::InvalidPublicKey:
      return "invalid public key";
    case WgError::RateLimited:
      return "rate limited";
  }
  // Reached only for a value outside the enumerators.
  return "unknown error";
}

// X25519 of the private key with the base point.
Key32 public_key_from_private(const Key32& private_key) { return crypto::x25519_base(private_key); }

// Makes the calling thread's Primitives now, where failure may throw, so later noexcept calls on
// this thread find them ready.
void prepare_thread() { crypto::Primitives::this_thread(); }

namespace {
// Copies 4 or 16 address bytes; ip_len records which, and the rest of the array keeps its default.
SourceAddress source_address(std::span<const std::uint8_t> ip, std::uint16_t port) noexcept {
  SourceAddress a;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.ip_len = static_cast<std::uint8_t>(ip.size());
  a.port = port;
  return a;
}
}  // namespace

SourceAddress SourceAddress::v4(std::span<const std::uint8_t, 4> ip, std::uint16_t port) noexcept {
  return source_address(ip, port);
}
SourceAddress SourceAddress::v6(std::span<const std::uint8_t, 16> ip, std::uint16_t port) noexcept {
  return source_address(ip, port);
}

// Per peer, so kept lean for maps of many peers: what the data plane's tunnels share (static key pair,
// MAC1 checks, OpenSSL contexts) lives in the guard and in Primitives::this_thread(), keys derived
// from the peer's static key are derived when used, and the held-back packets are made when needed.
struct Tunnel::Impl {
  // Shared between tunnels of the same static key; the constructor checks it belongs to priv.
  std::shared_ptr<HandshakeGuard> guard;  // static key pair, MAC1 of what we receive, cookies, timestamps
  std::unique_ptr<Clock> clock;           // null: steady_clock
  Key32 peer_pub;
  // DH(own static, peer static), fixed for the tunnel's life: computed at its first use, so a device
  // with many peers that never answer does not pay one scalar multiplication per peer up front.
  Key32 ss{};
  // ss_computed keeps a failed X25519 (false from crypto::x25519) from being tried again; ss_valid
  // then stays false for the tunnel's life and every initiation fails with InvalidPublicKey.
  bool ss_computed = false;
  bool ss_valid = false;
  // Combined with local_index by new_index; 8 bits, so it wraps after 256 handshakes.
  std::uint8_t index_seq = 0;
  std::uint32_t local_index;

  // Present only while our own initiation awaits its response.
  std::optional<PendingHandshake> hs;
  // An initiation deferred to be computed elsewhere (InitiationWork::id; 0 for none), and the time its
  // attempt started.
  std::uint64_t deferred_id = 0;
  Time deferred_started{};
  // current sends; next is a responder keypair awaiting its first data message; previous still
  // opens data that was in flight when current replaced it.
  std::unique_ptr<Keypair> previous, current, next;

  // cookie is good for COOKIE_LIFETIME after cookie_at and keys MAC2. last_mac1 and
  // last_mac1_index belong to our last handshake message: a cookie reply must name that index and
  // is opened with that MAC1, once.
  crypto::Mac cookie{};
  std::optional<Time> cookie_at;
  crypto::Mac last_mac1{};
  std::uint32_t last_mac1_index = 0;
  bool has_last_mac1 = false;

  // Starts all zero, so the first timestamp is always greater; reset() keeps it, so timestamps
  // keep rising across sessions.
  std::array<std::uint8_t, TIMESTAMP_LEN> last_timestamp_sent{};

  // When the last keypair was derived; REJECT_AFTER_TIME * 3 later without a new one,
  // update_timers resets the tunnel.
  std::optional<Time> session_derived_at;
  std::optional<Time> keepalive_due_since;  // data received and nothing sent since
  std::optional<Time> unanswered_since;     // data sent and nothing received since
  // Set while sending or receiving and acted on by the next update_timers run, outside the data
  // path.
  bool rekey_on_send = false;
  bool rekey_on_receive = false;
  // Limits the receive-side rekey to one request per current keypair until a handshake completes.
  bool sent_last_minute_handshake = false;

  std::unique_ptr<HeldPackets> queue;  // made on first use
  // A ring: queue_head is the oldest slot, queue_count the filled ones; both are 0 whenever queue
  // is null.
  std::size_t queue_head = 0;
  std::size_t queue_count = 0;

  // Without a guard one is made from priv and tied to it by belongs_to; a shared guard must
  // already belong to priv, else construction throws.
  Impl(const Key32& priv, const Key32& peer, std::uint32_t index, std::shared_ptr<HandshakeGuard> g, Clock c)
      : guard(std::move(g)), peer_pub(peer), local_index(index) {
    // The constructing thread's contexts: made here, where a failure can be thrown.
    crypto::Primitives::this_thread();
    if (!guard) {
      guard = std::make_shared<HandshakeGuard>(crypto::x25519_base(priv));
      guard->belongs_to(priv);
    } else if (!guard->belongs_to(priv)) {
      throw std::invalid_argument("the handshake guard belongs to another static key");
    }
    // An empty Clock leaves clock null, so now() reads steady_clock.
    if (c) clock = std::make_unique<Clock>(std::move(c));
  }

  // ss and cookie are the only secrets held directly; keypairs, the pending handshake and held
  // packets wipe themselves when destroyed.
  ~Impl() {
    crypto::wipe(ss);
    crypto::wipe(cookie);
  }

  Time now() const noexcept { return clock ? (*clock)() : std::chrono::steady_clock::now(); }
  static crypto::Primitives& prim() noexcept { return crypto::Primitives::this_thread(); }
  const Key32& s_priv() const noexcept { return guard->static_private(); }
  const Key32& s_pub() const noexcept { return guard->static_public(); }

  // local_index shifted left 8 bits plus the sequence: local_index 5, index_seq 3 gives 5 * 256 +
  // 3 = 1283. After 256 calls the same values repeat.
  std::uint32_t new_index() noexcept { return local_index * 256u + index_seq++; }

  // The static-static Diffie-Hellman, done once; its result, good or bad, is kept.
  bool static_static_ready() noexcept {
    if (!ss_computed) {
      ss_valid = crypto::x25519(ss, s_priv(), peer_pub);
      ss_computed = true;
    }
    return ss_valid;
  }

  // Whether kp may send: it exists, is younger than REJECT_AFTER_TIME and has counters left.
  // Created at t, it is usable at t + 179 s and not at t + 180 s.
  static bool usable(const Keypair* kp, Time now) noexcept {
    return kp && now - kp->created < REJECT_AFTER_TIME && kp->send_counter < REJECT_AFTER_MESSAGES;
  }

  // True while our initiation is pending or being computed, or a responder keypair younger than
  // REKEY_TIMEOUT may still be confirmed; keeps encapsulate and the timers from starting a
  // competing initiation.
  bool handshake_under_way(Time now) const noexcept {
    return hs.has_value() || deferred_id != 0 || (next && now - next->created < REKEY_TIMEOUT);
  }

  // Drops every session, handshake and held packet, but keeps the guard, peer key, ss, index_seq
  // and last_timestamp_sent, so the tunnel can start over.
  void reset() noexcept {
    hs.reset();
    deferred_id = 0;
    previous.reset();
    current.reset();
    next.reset();
    cookie_at.reset();
    crypto::wipe(cookie);
    has_last_mac1 = false;
    session_derived_at.reset();
    keepalive_due_since.reset();
    unanswered_since.reset();
    rekey_on_send = rekey_on_receive = sent_last_minute_handshake = false;
    clear_queue();
  }

  // ---- held-back packets

  // Gives the slots back too (wiped): a dead connection holds no buffer until a packet waits again.
  void clear_queue() noexcept {
    // Destroying HeldPackets wipes its storage.
    queue.reset();
    queue_head = queue_count = 0;
  }

  // Drops the packet silently when it is too big or the slots cannot be allocated. When full the
  // oldest gives way: head 3 with 32 held becomes head 4 with 31, and the new packet goes to slot
  // (4 + 31) % 32 = 3, the old head.
  void enqueue(Bytes packet) noexcept {
    if (packet.size() > MAX_QUEUED_PACKET) return;
    if (!queue) {
      queue.reset(new (std::nothrow) HeldPackets);
      if (!queue) return;
    }
    if (queue_count == QUEUE_CAPACITY) {
      queue_head = (queue_head + 1) % QUEUE_CAPACITY;
      --queue_count;
    }
    const std::size_t slot = (queue_head + queue_count) % QUEUE_CAPACITY;
    std::memcpy(queue->slot(slot), packet.data(), packet.size());
    queue->len[slot] = static_cast<std::uint16_t>(packet.size());
    ++queue_count;
  }

  // Sends the oldest held-back packet on the current keypair.
  TunnResult release_queued(std::span<std::uint8_t> out, Time now) noexcept {
    const std::size_t len = queue->len[queue_head];
    if (out.size() < len + DATA_OVERHEAD) return TunnResult::err(WgError::DestinationBufferTooSmall);
    std::uint8_t* slot = queue->slot(queue_head);
    TunnResult r = send_data(*current, Bytes(slot, len), out, now);
    crypto::wipe(slot, len);
    queue_head = (queue_head + 1) % QUEUE_CAPACITY;
    --queue_count;
    return r;
  }

  bool can_release(Time now) const noexcept { return queue_count > 0 && usable(current.get(), now); }

  // ---- sending

  TunnResult send_data(Keypair& kp, Bytes plain, std::span<std::uint8_t> out, Time now) noexcept {
    const std::size_t n = plain.size() + DATA_OVERHEAD;
    if (out.size() < n) return TunnResult::err(WgError::DestinationBufferTooSmall);
    if (!kp.sender.seal(kp.send_counter, plain.data(), plain.size(), out.data() + 16)) {
      return TunnResult::err(WgError::InvalidPacket);
    }
    count_sent(kp, plain.size(), out.first<16>(), now);
    return TunnResult::network(out.first(n));
  }

  // Everything of sending a data message but the sealing: its header with the next counter, and
  // what the timers learn from it.
  std::uint64_t count_sent(Keypair& kp, std::size_t len, std::span<std::uint8_t, 16> header,
                           Time now) noexcept {
    const std::uint64_t counter = kp.send_counter++;
    put_header(header.data(), TYPE_DATA);
    store32(header.data() + 4, kp.remote_index);
    store64(header.data() + 8, counter);
    keepalive_due_since.reset();
    if (len && !unanswered_since) unanswered_since = now;
    if (kp.send_counter >= REKEY_AFTER_MESSAGES || (kp.initiator && now - kp.created >= REKEY_AFTER_TIME)) {
      rekey_on_send = true;
    }
    return counter;
  }

  // Writes 12 bytes: wall-clock seconds plus a fixed offset, big-endian, then nanoseconds,
  // big-endian.
  void timestamp(std::uint8_t* out) noexcept {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    std::uint64_t tai = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
    std::uint32_t nanos = static_cast<std::uint32_t>((since_epoch - secs) / 1ns);
    std::array<std::uint8_t, TIMESTAMP_LEN> ts;
    auto encode = [&] {
      for (int i = 0; i < 8; ++i) ts[i] = static_cast<std::uint8_t>(tai >> (56 - 8 * i));
      for (int i = 0; i < 4; ++i) ts[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    };
    encode();
    // The responder keeps the newest timestamp it accepted: never repeat or go back, even if the wall
    // clock does.
    if (std::memcmp(ts.data(), last_timestamp_sent.data(), TIMESTAMP_LEN) <= 0) {
      // Not greater than the last one sent: use the last one plus 1 ns instead. Seconds S with
      // 999,999,999 ns becomes S + 1 with 0 ns.
      tai = 0;
      for (int i = 0; i < 8; ++i) tai = tai << 8 | last_timestamp_sent[i];
      nanos = static_cast<std::uint32_t>(load_be16(&last_timestamp_sent[8]) << 16 |
                                         load_be16(&last_timestamp_sent[10]));
      if (++nanos >= 1'000'000'000u) {
        nanos = 0;
        ++tai;
      }
      encode();
    }
    last_timestamp_sent = ts;
    std::memcpy(out, ts.data(), TIMESTAMP_LEN);
  }

  // MAC1 keyed by the receiver's static key; MAC2 by a fresh cookie, else zero.
  void add_macs(std::uint8_t* msg, std::size_t len, Time now) noexcept {
    crypto::Hash mac1_key;
    prim().hash(mac1_key, {text_bytes(LABEL_MAC1), peer_pub});
    crypto::Mac mac1;
    prim().mac(mac1, mac1_key, Bytes(msg, len - 32));
    std::memcpy(msg + len - 32, mac1.data(), mac1.size());
    if (cookie_at && now - *cookie_at < COOKIE_LIFETIME) {
      crypto::Mac mac2;
      prim().mac(mac2, cookie, Bytes(msg, len - 16));
      std::memcpy(msg + len - 16, mac2.data(), mac2.size());
    } else {
      std::memset(msg + len - 16, 0, 16);
    }
    last_mac1 = mac1;
    has_last_mac1 = true;
  }

  // Before any Diffie-Hellman work on a handshake message: under load it needs a valid MAC2 for its
  // source, else it is answered with a cookie reply (or nothing, past the source's share).
  std::optional<TunnResult> gate(Bytes msg, const SourceAddress& from, std::span<std::uint8_t> out,
                                 Time now) noexcept {
    switch (guard->admit(msg, from, now)) {
      case HandshakeGuard::Admission::Proceed:
        return std::nullopt;
      case HandshakeGuard::Admission::SendCookie:
        guard->write_cookie_reply(msg, from, out.first<COOKIE_REPLY_SIZE>(), now);
        log::debug(TARGET, "sending cookie reply");
        return TunnResult::cookie_reply(out.first(COOKIE_REPLY_SIZE));
      case HandshakeGuard::Admission::Drop:
        break;
    }
    return TunnResult::err(WgError::RateLimited);
  }

  // Replaces any pending handshake, so a response to an older initiation fails the index check. A
  // deferred computation is dropped too: its finish_initiation will find deferred_id 0 and be
  // ignored.
  TunnResult initiate(std::span<std::uint8_t> out, Time now, bool retry) noexcept {
    if (out.size() < HANDSHAKE_INITIATION_SIZE) return TunnResult::err(WgError::DestinationBufferTooSmall);
    if (!static_static_ready()) return TunnResult::err(WgError::InvalidPublicKey);
    // Read before hs.emplace() replaces it: a retry keeps the attempt's first start, so
    // REKEY_ATTEMPT_TIME counts from there.
    const Time started = retry && hs ? hs->started : now;
    deferred_id = 0;
    hs.emplace();
    hs->e_priv = crypto::generate_private_key();
    hs->sender_index = new_index();
    noise::SymmetricState st;
    st.initialize(prim(), text_bytes(IDENTIFIER), peer_pub);
    std::uint8_t* msg = out.data();
    put_header(msg, TYPE_INITIATION);
    store32(msg + 4, hs->sender_index);
    std::uint8_t ts[TIMESTAMP_LEN];
    timestamp(ts);
    if (auto e = noise::write_message1(prim(), st, hs->e_priv, s_pub(), peer_pub, ss, Bytes(ts, sizeof ts),
                                       msg + 8)) {
      // No pending handshake is left for a message that was never written.
      hs.reset();
      return TunnResult::err(*e);
    }
    hs->ck = st.ck;
    hs->h = st.h;
    add_macs(msg, HANDSHAKE_INITIATION_SIZE, now);
    last_mac1_index = hs->sender_index;
    hs->started = started;
    hs->last_sent = now;
    hs->jitter = std::chrono::milliseconds(crypto::random_below(REKEY_JITTER_MS));
    // The initiation goes out in place of a keepalive that was due.
    keepalive_due_since.reset();
    log::debug(TARGET, "sending handshake initiation");
    return TunnResult::network(out.first(HANDSHAKE_INITIATION_SIZE));
  }

  // ---- receiving

  TunnResult on_initiation(Bytes msg, const SourceAddress& from, std::span<std::uint8_t> out,
                           Time now) noexcept {
    // MAC1 first, as it costs no Diffie-Hellman; then buffer room, the static-static key and the
    // load gate, before read_message1.
    if (!guard->mac1_valid(msg)) return TunnResult::err(WgError::InvalidMac);
    if (out.size() < HANDSHAKE_RESPONSE_SIZE) return TunnResult::err(WgError::DestinationBufferTooSmall);
    if (!static_static_ready()) return TunnResult::err(WgError::InvalidPublicKey);
    if (auto r = gate(msg, from, out, now)) return *r;
    noise::SymmetricState st;
    st.initialize(prim(), text_bytes(IDENTIFIER), s_pub());
    Key32 re, rs;
    std::array<std::uint8_t, TIMESTAMP_LEN> ts;
    // The body lies between the 8 bytes of type and sender index and the 32 bytes of MACs.
    // peer_pub and ss are passed for read_message1's own checks on the initiator's static key.
    if (auto e = noise::read_message1(prim(), st, s_priv(), msg.subspan(8, 108), re, rs, ts.data(), &peer_pub,
                                      &ss)) {
      return TunnResult::err(*e);
    }
    // Against every initiation this peer key ever had accepted, also by earlier tunnels: a recorded
    // one must not start a session again once the session was made anew.
    if (!guard->newer_initiation(peer_pub, ts)) return TunnResult::err(WgError::InvalidTai64nTimestamp);
    Key32 e_priv = crypto::generate_private_key();
    const std::uint32_t index = new_index();
    std::uint8_t* resp = out.data();
    put_header(resp, TYPE_RESPONSE);
    store32(resp + 4, index);
    // The initiator's sender index becomes the response's receiver index.
    std::memcpy(resp + 8, msg.data() + 4, 4);
    // All zero: no preshared key is mixed in.
    const Key32 psk{};
    auto e = noise::write_message2(prim(), st, e_priv, re, rs, psk, {}, resp + 12);
    crypto::wipe(e_priv);
    if (e) return TunnResult::err(*e);
    Key32 receive_key, send_key;
    // The responder's first split key receives and the second sends, the reverse of on_response.
    st.split(prim(), receive_key, send_key);
    std::unique_ptr<Keypair> kp;
    try {
      kp = std::make_unique<Keypair>(send_key, receive_key, index, load32(msg.data() + 4), now, false);
    } catch (...) {
    }
    crypto::wipe(receive_key);
    crypto::wipe(send_key);
    // The timestamp is recorded only once a keypair exists; if either fails, no response goes out.
    if (!kp || !guard->record_initiation(peer_pub, ts)) return TunnResult::err(WgError::InvalidPacket);
    add_macs(resp, HANDSHAKE_RESPONSE_SIZE, now);
    last_mac1_index = index;
    // Unconfirmed until the initiator's first data message arrives on it.
    next = std::move(kp);
    session_derived_at = now;
    sent_last_minute_handshake = false;
    unanswered_since.reset();
    keepalive_due_since.reset();
    log::debug(TARGET, "sending handshake response");
    return TunnResult::network(out.first(HANDSHAKE_RESPONSE_SIZE));
  }

  TunnResult on_response(Bytes msg, const SourceAddress& from, std::span<std::uint8_t> out,
                         Time now) noexcept {
    // Accepted only for the pending initiation's index, before the load gate and any
    // Diffie-Hellman.
    if (!guard->mac1_valid(msg)) return TunnResult::err(WgError::InvalidMac);
    if (!hs) return TunnResult::err(WgError::UnexpectedPacket);
    if (load32(msg.data() + 8) != hs->sender_index) return TunnResult::err(WgError::WrongIndex);
    // Room for a keepalive or a held packet's fallback, or a cookie reply from the gate.
    if (out.size() < std::max(DATA_OVERHEAD, COOKIE_REPLY_SIZE))
      return TunnResult::err(WgError::DestinationBufferTooSmall);
    if (auto r = gate(msg, from, out, now)) return *r;
    noise::SymmetricState st;  // a forged response must leave the handshake as it was
    st.ck = hs->ck;
    st.h = hs->h;
    const Key32 psk{};
    std::uint8_t nothing[1];
    // Bytes 12 to 59 are the response body; read_message2 writes no payload into nothing.
    if (auto e = noise::read_message2(prim(), st, hs->e_priv, s_priv(), psk, msg.subspan(12, 48), nothing)) {
      return TunnResult::err(*e);
    }
    Key32 send_key, receive_key;
    st.split(prim(), send_key, receive_key);
    std::unique_ptr<Keypair> kp;
    try {
      kp = std::make_unique<Keypair>(send_key, receive_key, hs->sender_index, load32(msg.data() + 4), now,
                                     true);
    } catch (...) {
    }
    crypto::wipe(receive_key);
    crypto::wipe(send_key);
    if (!kp) return TunnResult::err(WgError::InvalidPacket);
    deferred_id = 0;
    // previous takes an unconfirmed responder keypair if there is one, else the old current;
    // whatever previous held is dropped.
    previous = next ? std::move(next) : std::move(current);
    current = std::move(kp);
    next.reset();
    hs.reset();
    has_last_mac1 = false;
    session_derived_at = now;
    rekey_on_send = rekey_on_receive = sent_last_minute_handshake = false;
    unanswered_since.reset();
    log::debug(TARGET, "handshake complete");
    // The responder may send only once it has heard on the new keypair: give it a packet now.
    if (queue_count > 0) {
      TunnResult r = release_queued(out, now);
      // Only when the held packet could not be sent (a buffer too small for it) does a keepalive
      // go out instead.
      if (r.kind == TunnResult::Kind::WriteToNetwork) return r;
    }
    return send_data(*current, {}, out, now);
  }

  TunnResult on_cookie(Bytes msg, Time now) noexcept {
    // A reply counts only for the index of our last MAC1-carrying message, and only once.
    if (!has_last_mac1 || load32(msg.data() + 4) != last_mac1_index)
      return TunnResult::err(WgError::UnexpectedPacket);
    crypto::Hash cookie_key;
    prim().hash(cookie_key, {text_bytes(LABEL_COOKIE), peer_pub});
    crypto::Mac value;
    // Bytes 8 to 31 are passed as the nonce and bytes 32 to 63 as the sealed cookie, with our last
    // MAC1 as associated data.
    if (!crypto::xopen(cookie_key, msg.data() + 8, msg.subspan(32, 32), last_mac1, value.data())) {
      return TunnResult::err(WgError::InvalidAeadTag);
    }
    cookie = value;
    crypto::wipe(value);
    cookie_at = now;
    has_last_mac1 = false;
    log::debug(TARGET, "cookie reply received");
    return TunnResult::done();
  }

  Keypair* keypair_for(std::uint32_t index) noexcept {
    // current is tried first, as most data arrives on it.
    for (Keypair* kp : {current.get(), previous.get(), next.get()}) {
      if (kp && kp->local_index == index) return kp;
    }
    return nullptr;
  }

  // The keypair a data message is for, when it may be opened: known index, keypair not too old,
  // counter not seen.
  Keypair* receiving_keypair(std::uint32_t index, std::uint64_t counter, Time now, WgError& error) noexcept {
    Keypair* kp = keypair_for(index);
    if (!kp) {
      error = WgError::WrongIndex;
    } else if (now - kp->created >= REJECT_AFTER_TIME) {
      error = WgError::NoCurrentSession;
    } else if (!kp->replay.check(counter)) {
      error = WgError::InvalidCounter;
    } else {
      return kp;
    }
    return nullptr;
  }

  TunnResult on_data(Bytes msg, std::span<std::uint8_t> out, Time now) noexcept {
    const std::uint64_t counter = load64(msg.data() + 8);
    WgError error{};
    Keypair* kp = receiving_keypair(load32(msg.data() + 4), counter, now, error);
    if (!kp) return TunnResult::err(error);
    // decapsulate has checked msg.size() >= DATA_OVERHEAD; the sealed part from byte 16 is n + 16
    // bytes.
    const std::size_t n = msg.size() - DATA_OVERHEAD;
    if (out.size() < n) return TunnResult::err(WgError::DestinationBufferTooSmall);
    if (!kp->receiver.open(counter, msg.data() + 16, n + 16, out.data())) {
      return TunnResult::err(WgError::InvalidAeadTag);
    }
    return on_data_opened(kp, counter, out, n, now);
  }

  // A data message that authenticated, with its n-byte payload at the start of `out`.
  TunnResult on_data_opened(Keypair* kp, std::uint64_t counter, std::span<std::uint8_t> out, std::size_t n,
                            Time now) noexcept {
    // Marked only now that the message is authentic.
    kp->replay.mark(counter);
    unanswered_since.reset();
    // What previous held is dropped here.
    if (kp == next.get()) {  // key confirmation: the initiator uses the new keypair
      previous = std::move(current);
      current = std::move(next);
      // The handshake is complete: an own initiation still awaiting its answer, or a rekey asked for
      // on the old keypair, would only replace a fresh session, or give up on it after
      // REKEY_ATTEMPT_TIME.
      hs.reset();
      deferred_id = 0;
      rekey_on_send = rekey_on_receive = false;
      log::debug(TARGET, "new keypair confirmed");
    }
    // The initiator's current keypair, receiving at 180 - 10 - 5 = 165 s old or later, asks for
    // one rekey before it expires.
    if (kp == current.get() && kp->initiator && !sent_last_minute_handshake &&
        now - kp->created >= REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT) {
      sent_last_minute_handshake = true;
      rekey_on_receive = true;
    }
    // A keepalive: nothing to deliver, but a held packet may now go out.
    if (n == 0) {
      log::debug(TARGET, "keepalive received");
      return can_release(now) ? release_queued(out, now) : TunnResult::done();
    }
    TunnResult r = TunnResult::err(WgError::InvalidPacket);
    const std::uint8_t version = out[0] >> 4;
    // The IPv4 total length at bytes 2 and 3 must cover the 20-byte header and fit in n; padding
    // beyond it is cut off: n = 64 with total 60 delivers 60 bytes.
    if (version == 4 && n >= 20) {
      const std::size_t total = load_be16(out.data() + 2);
      if (total >= 20 && total <= n) r = TunnResult::tunnel_v4(out.first(total));
    } else if (version == 6 && n >= 40) {
      // IPv6: the payload length at bytes 4 and 5 plus the 40-byte fixed header.
      const std::size_t total = 40 + load_be16(out.data() + 4);
      if (total <= n) r = TunnResult::tunnel_v6(out.first(total));
    }
    if (r.kind == TunnResult::Kind::Err) {
      // A decrypted payload that is not a valid packet is wiped before the error returns.
      crypto::wipe(out.data(), n);
      return r;
    }
    // Received data that needs a keepalive in answer if nothing is sent within KEEPALIVE_TIMEOUT.
    if (!keepalive_due_since) keepalive_due_since = now;
    return r;
  }

  // Takes the counter and writes the header now, on the owner's thread; the counter is used up
  // even if the payload is never sealed. The ticket points at current's send key.
  std::optional<SealTicket> prepare_seal(std::size_t len, std::span<std::uint8_t, 16> header) noexcept {
    const Time now = this->now();
    if (len > MAX_PACKET || !usable(current.get(), now)) return std::nullopt;
    const std::uint64_t counter = count_sent(*current, len, header, now);
    return SealTicket{&current->send_key, counter};
  }

  // Only looks the keypair up; nothing changes until finish_open.
  std::optional<OpenTicket> prepare_open(Bytes msg) noexcept {
    // A data message with a packet in it; keepalives, being empty, release held-back packets and
    // take the way of decapsulate().
    if (msg.size() <= DATA_OVERHEAD || msg[0] != TYPE_DATA || msg[1] || msg[2] || msg[3]) return std::nullopt;
    const std::uint32_t index = load32(msg.data() + 4);
    const std::uint64_t counter = load64(msg.data() + 8);
    WgError error{};
    Keypair* kp = receiving_keypair(index, counter, now(), error);
    if (!kp) return std::nullopt;
    return OpenTicket{&kp->receive_key, counter, kp->receive_key.id, index};
  }

  TunnResult finish_open(const OpenTicket& t, bool opened, std::span<std::uint8_t> plain) noexcept {
    const Time now = this->now();
    WgError error = WgError::InvalidAeadTag;
    // Looked up again: the keypair may have been replaced, or the counter taken, since it was prepared.
    Keypair* kp = opened ? receiving_keypair(t.index, t.counter, now, error) : nullptr;
    // Same index but another key id: the keypair was replaced by one that reuses the index.
    if (kp && kp->receive_key.id != t.key_id) {
      kp = nullptr;
      error = WgError::WrongIndex;
    }
    if (!kp) {
      // Nothing opened for a gone or changed keypair is handed on.
      crypto::wipe(plain.data(), plain.size());
      return TunnResult::err(error);
    }
    return on_data_opened(kp, t.counter, plain, plain.size(), now);
  }

  TunnResult decapsulate(Bytes msg, const SourceAddress& from, std::span<std::uint8_t> out) noexcept {
    const Time now = this->now();
    // An empty datagram is a poll: it only releases a held packet when one can go.
    if (msg.empty()) return can_release(now) ? release_queued(out, now) : TunnResult::done();
    if (msg.size() < 4 || msg[1] || msg[2] || msg[3]) return TunnResult::err(WgError::InvalidPacket);
    switch (msg[0]) {
      case TYPE_INITIATION:
        if (msg.size() != HANDSHAKE_INITIATION_SIZE) break;
        return on_initiation(msg, from, out, now);
      case TYPE_RESPONSE:
        if (msg.size() != HANDSHAKE_RESPONSE_SIZE) break;
        return on_response(msg, from, out, now);
      case TYPE_COOKIE:
        if (msg.size() != COOKIE_REPLY_SIZE) break;
        return on_cookie(msg, now);
      case TYPE_DATA:
        // At least DATA_OVERHEAD, so on_data's payload length cannot go negative.
        if (msg.size() < DATA_OVERHEAD) break;
        return on_data(msg, out, now);
      default:
        break;
    }
    return TunnResult::err(WgError::InvalidPacket);
  }

  // Seals on a usable keypair; otherwise holds the packet (an empty one is not held) and starts an
  // initiation unless one is under way.
  TunnResult encapsulate(Bytes packet, std::span<std::uint8_t> out) noexcept {
    const Time now = this->now();
    if (packet.size() > MAX_PACKET) return TunnResult::err(WgError::InvalidPacket);
    if (usable(current.get(), now)) return send_data(*current, packet, out, now);
    if (!packet.empty()) enqueue(packet);
    if (handshake_under_way(now)) return TunnResult::done();
    return initiate(out, now, false);
  }

  // ---- initiations computed elsewhere

  // What compute_initiation needs, and the tunnel waits for it from now on. False when no
  // initiation can be made (a low-order peer key): as initiate's error.
  bool defer_initiation(InitiationWork& work, Time now, bool retry) noexcept {
    // Fails only for a static-static key already known to be bad; a still-unknown one is left to
    // compute_initiation.
    if (ss_computed && !ss_valid) return false;
    // Shared by every tunnel in the process; ids start at 1, so 0 keeps meaning none.
    static std::atomic<std::uint64_t> last_id{0};
    work.clear();
    work.id = last_id.fetch_add(1, std::memory_order_relaxed) + 1;
    work.peer_public = peer_pub;
    work.static_public = s_pub();
    work.static_static_known = ss_computed;
    // A known ss is handed over, else the static private key, from which compute_initiation
    // derives it.
    if (ss_computed) {
      work.static_static = ss;
    } else {
      work.static_private = s_priv();
    }
    // Taken here, on the owner's thread, so timestamps stay in order with those of inline
    // initiations.
    timestamp(work.timestamp.data());
    // Like initiate, a retry keeps the attempt's start; hs stays as it is until finish_initiation.
    deferred_started = retry && hs ? hs->started : now;
    deferred_id = work.id;
    return true;
  }

  // The rules of update_timers that initiate, as `initiate` for them calls for: inline, or into
  // `work` when given.
  TunnResult initiate_for_timers(std::span<std::uint8_t> out, Time now, bool retry, InitiationWork* work,
                                 bool* deferred) noexcept {
    // Without work the initiation is computed inline; with it, deferred tells the caller to run
    // compute_initiation and then finish_initiation.
    if (!work) return initiate(out, now, retry);
    if (!defer_initiation(*work, now, retry)) return TunnResult::err(WgError::InvalidPublicKey);
    *deferred = true;
    return TunnResult::done();
  }

  // Without restart it behaves as an empty encapsulate: a keepalive on a usable keypair, nothing
  // while a handshake is under way, else a deferred initiation. restart defers a new one
  // regardless.
  TunnResult initiate_deferred(std::span<std::uint8_t> out, InitiationWork& work, bool restart,
                               bool& deferred) noexcept {
    const Time now = this->now();
    deferred = false;
    if (!restart) {
      if (usable(current.get(), now)) return send_data(*current, {}, out, now);
      if (handshake_under_way(now)) return TunnResult::done();
    }
    if (!defer_initiation(work, now, restart)) return TunnResult::err(WgError::InvalidPublicKey);
    deferred = true;
    return TunnResult::done();
  }

  TunnResult finish_initiation(InitiationWork& work, std::span<std::uint8_t> out) noexcept {
    const Time now = this->now();
    // Stale work, from before a newer deferral or after a handshake completed or the tunnel reset,
    // yields done.
    if (work.id == 0 || work.id != deferred_id) return TunnResult::done();
    deferred_id = 0;
    if (out.size() < HANDSHAKE_INITIATION_SIZE) return TunnResult::err(WgError::DestinationBufferTooSmall);
    // ss learned from the work is kept for the tunnel's life, a failure included.
    if (!work.static_static_known) {
      // Worked out with the message: kept for the tunnel's life, as static_static_ready does.
      ss_computed = true;
      ss_valid = work.ok;
      if (work.ok) ss = work.static_static;
    }
    if (!work.ok) return TunnResult::err(WgError::InvalidPublicKey);
    hs.emplace();
    hs->e_priv = work.ephemeral_private;
    hs->ck = work.chaining_key;
    hs->h = work.hash;
    hs->sender_index = new_index();
    std::uint8_t* msg = out.data();
    put_header(msg, TYPE_INITIATION);
    store32(msg + 4, hs->sender_index);
    // The body from compute_initiation goes after type and index; the MACs follow in add_macs.
    std::memcpy(msg + 8, work.body.data(), work.body.size());
    add_macs(msg, HANDSHAKE_INITIATION_SIZE, now);
    last_mac1_index = hs->sender_index;
    hs->started = deferred_started;
    hs->last_sent = now;
    hs->jitter = std::chrono::milliseconds(crypto::random_below(REKEY_JITTER_MS));
    keepalive_due_since.reset();
    // Wipes the work's secrets and sets its id to 0.
    work.clear();
    log::debug(TARGET, "sending handshake initiation");
    return TunnResult::network(out.first(HANDSHAKE_INITIATION_SIZE));
  }

  // At most one message per call, by the first rule that holds: whole-connection expiry, attempt
  // expiry, retry, receive-side rekey, send-side rekey, unanswered data, held packets without a
  // keypair, releasing a held packet, keepalive.
  TunnResult update_timers(std::span<std::uint8_t> out, InitiationWork* work = nullptr,
                           bool* deferred = nullptr) noexcept {
    // An initiation is being computed: its attempt's timers start when it is made.
    if (deferred_id != 0) return TunnResult::done();
    const Time now = this->now();
    if (session_derived_at && now - *session_derived_at >= REJECT_AFTER_TIME * 3) {
      log::error(TARGET, EXPIRED_REJECT);
      reset();
      return TunnResult::err(WgError::ConnectionExpired);
    }
    if (hs) {
      // Started at t0 and retried about every 5 s, the attempt is given up and the tunnel reset at
      // t0 + 90 s.
      if (now - hs->started >= REKEY_ATTEMPT_TIME) {
        log::error(TARGET, EXPIRED_ATTEMPT);
        reset();
        return TunnResult::err(WgError::ConnectionExpired);
      }
      if (now - hs->last_sent >= REKEY_TIMEOUT + hs->jitter) {
        log::warn(TARGET, RETRY_REKEY_TIMEOUT);
        return initiate_for_timers(out, now, true, work, deferred);
      }
    } else {
      if (rekey_on_receive) {
        // Each flag is cleared as it fires, so it starts one initiation.
        rekey_on_receive = false;
        log::warn(TARGET, RETRY_ON_RECEIVE);
        return initiate_for_timers(out, now, false, work, deferred);
      }
      if (rekey_on_send) {
        rekey_on_send = false;
        log::debug(TARGET, "HANDSHAKE(REKEY_AFTER_TIME / REKEY_AFTER_MESSAGES)");
        return initiate_for_timers(out, now, false, work, deferred);
      }
      if (unanswered_since && now - *unanswered_since >= KEEPALIVE_TIMEOUT + REKEY_TIMEOUT) {
        // Data sent 15 s ago with nothing received since starts a new handshake.
        unanswered_since.reset();
        log::warn(TARGET, RETRY_NO_ANSWER);
        return initiate_for_timers(out, now, false, work, deferred);
      }
      if (queue_count > 0 && !usable(current.get(), now) && !handshake_under_way(now)) {
        log::debug(TARGET, "HANDSHAKE(held-back packets)");
        return initiate_for_timers(out, now, false, work, deferred);
      }
    }
    if (can_release(now)) return release_queued(out, now);
    if (keepalive_due_since && now - *keepalive_due_since >= KEEPALIVE_TIMEOUT &&
        usable(current.get(), now)) {
      log::debug(TARGET, "KEEPALIVE(KEEPALIVE_TIMEOUT)");
      return send_data(*current, {}, out, now);
    }
    return TunnResult::done();
  }

  // Each rule of update_timers above, as the time from which it holds. Only `usable` turns false with
  // time; the rules that need it are taken as holding until then.
  Time next_timer_deadline() const noexcept {
    // Deferred: the next engine call (finish_initiation) tells anew.
    if (deferred_id != 0) return Time::max();
    Time due = Time::max();
    auto from = [&due](Time t) { due = std::min(due, t); };
    if (session_derived_at) from(*session_derived_at + REJECT_AFTER_TIME * 3);
    if (hs) {
      from(hs->started + REKEY_ATTEMPT_TIME);
      from(hs->last_sent + REKEY_TIMEOUT + hs->jitter);
    } else {
      // A flagged rekey is due at once.
      if (rekey_on_receive || rekey_on_send) return Time::min();
      if (unanswered_since) from(*unanswered_since + KEEPALIVE_TIMEOUT + REKEY_TIMEOUT);
      if (queue_count > 0) {
        // Once no keypair can carry them and none waits for its confirmation.
        Time t = Time::min();
        if (current && current->send_counter < REJECT_AFTER_MESSAGES)
          t = std::max(t, current->created + REJECT_AFTER_TIME);
        if (next) t = std::max(t, next->created + REKEY_TIMEOUT);
        from(t);
      }
    }
    if (current) {
      // Held packets with a usable keypair can go at once.
      if (queue_count > 0 && usable(current.get(), now())) return Time::min();
      if (keepalive_due_since) from(*keepalive_due_since + KEEPALIVE_TIMEOUT);
    }
    return due;
  }
};

// No guard given: Impl makes its own from static_private.
Tunnel::Tunnel(const Key32& static_private, const Key32& peer_static_public, std::uint32_t local_index,
               Clock clock)
    : Tunnel(static_private, peer_static_public, local_index, nullptr, std::move(clock)) {}
Tunnel::Tunnel(const Key32& static_private, const Key32& peer_static_public, std::uint32_t local_index,
               std::shared_ptr<HandshakeGuard> guard, Clock clock)
    : impl_(std::make_unique<Impl>(static_private, peer_static_public, local_index, std::move(guard),
                                   std::move(clock))) {}
// A moved-from Tunnel is left without an Impl.
Tunnel::~Tunnel() = default;
Tunnel::Tunnel(Tunnel&&) noexcept = default;
Tunnel& Tunnel::operator=(Tunnel&&) noexcept = default;

TunnResult Tunnel::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) noexcept {
  return impl_->encapsulate(packet, out);
}
TunnResult Tunnel::decapsulate(std::span<const std::uint8_t> datagram, const SourceAddress& from,
                               std::span<std::uint8_t> out) noexcept {
  return impl_->decapsulate(datagram, from, out);
}
TunnResult Tunnel::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) noexcept {
  return impl_->decapsulate(datagram, SourceAddress{}, out);
}
TunnResult Tunnel::initiate_new_handshake(std::span<std::uint8_t> out) noexcept {
  return impl_->initiate(out, impl_->now(), true);
}
TunnResult Tunnel::update_timers(std::span<std::uint8_t> out) noexcept { return impl_->update_timers(out); }
TunnResult Tunnel::update_timers(std::span<std::uint8_t> out, InitiationWork& work, bool& deferred) noexcept {
  // Stays false unless a rule defers an initiation.
  deferred = false;
  return impl_->update_timers(out, &work, &deferred);
}
TunnResult Tunnel::initiate_deferred(std::span<std::uint8_t> out, InitiationWork& work, bool restart,
                                     bool& deferred) noexcept {
  return impl_->initiate_deferred(out, work, restart, deferred);
}
TunnResult Tunnel::finish_initiation(InitiationWork& work, std::span<std::uint8_t> out) noexcept {
  return impl_->finish_initiation(work, out);
}

// id 0 makes finish_initiation ignore this work.
void InitiationWork::clear() noexcept {
  crypto::wipe(static_private);
  crypto::wipe(static_static);
  crypto::wipe(ephemeral_private);
  crypto::wipe(chaining_key);
  crypto::wipe(hash);
  static_static_known = ok = false;
  id = 0;
}

// May run on any thread: it touches only work and this thread's Primitives. ok stays false on
// failure; the static private key is wiped once the static-static key is derived from it.
void compute_initiation(InitiationWork& work) noexcept {
  crypto::Primitives& prim = crypto::Primitives::this_thread();
  work.ok = false;
  if (!work.static_static_known) {
    if (!crypto::x25519(work.static_static, work.static_private, work.peer_public)) return;
    crypto::wipe(work.static_private);
  }
  work.ephemeral_private = crypto::generate_private_key();
  noise::SymmetricState st;
  st.initialize(prim, text_bytes(IDENTIFIER), work.peer_public);
  if (noise::write_message1(prim, st, work.ephemeral_private, work.static_public, work.peer_public,
                            work.static_static, Bytes(work.timestamp.data(), work.timestamp.size()),
                            work.body.data()))
    return;
  work.chaining_key = st.ck;
  work.hash = st.h;
  work.ok = true;
}
std::optional<SealTicket> Tunnel::prepare_seal(std::size_t len, std::span<std::uint8_t, 16> header) noexcept {
  return impl_->prepare_seal(len, header);
}
std::optional<OpenTicket> Tunnel::prepare_open(std::span<const std::uint8_t> datagram) noexcept {
  return impl_->prepare_open(datagram);
}
TunnResult Tunnel::finish_open(const OpenTicket& ticket, bool opened,
                               std::span<std::uint8_t> plain) noexcept {
  return impl_->finish_open(ticket, opened, plain);
}
std::chrono::steady_clock::time_point Tunnel::next_timer_deadline() const noexcept {
  return impl_->next_timer_deadline();
}
const Key32& Tunnel::peer_static_public() const noexcept { return impl_->peer_pub; }
std::uint32_t Tunnel::local_index() const noexcept { return impl_->local_index; }

}  // namespace quellmar::wg
