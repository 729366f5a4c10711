/*
 * Rate-limits incoming handshake messages and writes cookie replies. A global token bucket drives
 * the under-load state: every admitted message draws from it, and once it runs dry the guard stays
 * under load for UNDER_LOAD_AFTER. Under load, each source maps to one of SOURCE_SLOTS slots
 * through a keyed SipHash. A message is then accepted only if its MAC2 is valid for a cookie
 * derived from the guard's secret, and each slot limits handshakes and cookie replies separately.
 * That secret is created or renewed only in write_cookie_reply, so MAC2 fails until a reply has
 * been sent. The guard also keeps the newest initiation timestamp per peer and caches the static
 * private key once it is confirmed.
 */
#include "wg/handshake_guard.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wg/crypto.h"

namespace quellmar::wg {

namespace {

using namespace std::chrono_literals;
using Time = HandshakeGuard::Time;
using Duration = std::chrono::steady_clock::duration;
using crypto::Bytes;

// Each label is hashed together with our public key to derive the MAC1 key and the cookie key.
constexpr std::string_view LABEL_MAC1 = "mac1----";
constexpr std::string_view LABEL_COOKIE = "cookie--";
// The first byte of a cookie reply; the three bytes after it are always zero.
constexpr std::uint8_t TYPE_COOKIE = 3;

// A table of fixed size, made once: a flood from many addresses costs no allocation. Addresses that
// meet in one slot while both are active share its limits.
constexpr std::size_t SOURCE_SLOTS = 1024;
// A slot idle this long has full buckets again, so handing it to another address loses nothing.
constexpr Duration SOURCE_IDLE = std::chrono::seconds(1);

Bytes text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A token bucket measured in time: each token is `cost` of it, at most `cost * burst` saved up.
struct Bucket {
  Duration saved{};
  Time last{};

  // Refills by the elapsed time, capped at `max`; a clock that has not advanced adds nothing. For
  // example, with cost 10 ms and max 50 ms, an idle bucket allows five takes in a row, and the
  // sixth fails until 10 ms pass.
  bool take(Time now, Duration cost, Duration max) noexcept {
    if (now > last) saved = std::min(max, saved + (now - last));
    last = now;
    if (saved < cost) return false;
    saved -= cost;
    return true;
  }
};

// Integer division of one second in nanoseconds; for example, a rate of 100 gives 10 ms per token.
constexpr Duration per_second(std::uint32_t rate) { return std::chrono::nanoseconds(1s) / rate; }

constexpr Duration LOAD_COST = per_second(UNDER_LOAD_RATE);
// A full bucket holds one second's worth: UNDER_LOAD_RATE messages at once.
constexpr Duration LOAD_MAX = LOAD_COST * UNDER_LOAD_RATE;
constexpr Duration SOURCE_COST = per_second(SOURCE_RATE);
constexpr Duration SOURCE_MAX = SOURCE_COST * SOURCE_BURST;

struct SourceSlot {
  std::array<std::uint8_t, 16> ip{};
  std::uint8_t ip_len = 0;
  bool used = false;
  Time last{};
  Bucket handshakes;
  Bucket replies;
};

struct KeyHash {
  std::size_t operator()(const Key32& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);  // keys that reach the table made a valid handshake
    return h;
  }
};

}  // namespace

struct HandshakeGuard::Impl {
  Key32 own_public;
  crypto::Hash mac1_key;    // checks the MAC1 of what we receive
  crypto::Hash cookie_key;  // seals our cookie replies
  // A random key per guard, so which addresses share a slot cannot be predicted from outside.
  std::array<std::uint8_t, 16> slot_key;
  std::vector<SourceSlot> slots = std::vector<SourceSlot>(SOURCE_SLOTS);

  Bucket load;
  // Defaults to the clock's epoch, so a new guard is not under load until its bucket runs dry.
  Time under_load_until{};

  crypto::Hash secret{};
  Time secret_at{};
  bool has_secret = false;

  std::unordered_map<Key32, Timestamp, KeyHash> newest_initiation;

  Key32 confirmed_private{};  // the private key found to match own_public: the tunnels' one copy
  bool has_confirmed_private = false;

  // mac1_key = BLAKE2s("mac1----" || public) and cookie_key = BLAKE2s("cookie--" || public). The
  // load bucket starts full.
  explicit Impl(const Key32& pub) : own_public(pub) {
    auto& prim = crypto::Primitives::this_thread();
    prim.hash(mac1_key, {text_bytes(LABEL_MAC1), own_public});
    prim.hash(cookie_key, {text_bytes(LABEL_COOKIE), own_public});
    crypto::random_bytes(slot_key);
    load.saved = LOAD_MAX;
  }

  ~Impl() {
    crypto::wipe(secret);
    crypto::wipe(confirmed_private);
  }

  // Only the IP bytes are hashed, not the port. A different address takes over the slot, with full
  // buckets, only if the slot is unused or has been idle for SOURCE_IDLE. Otherwise it shares the
  // current owner's buckets. Every call refreshes `last`, so an active owner keeps its slot.
  SourceSlot& slot_for(const SourceAddress& from, Time now) noexcept {
    SourceSlot& s = slots[crypto::short_hash(slot_key, Bytes(from.ip.data(), from.ip_len)) % SOURCE_SLOTS];
    const bool same = s.used && s.ip_len == from.ip_len && std::memcmp(s.ip.data(), from.ip.data(), 16) == 0;
    if (!same && (!s.used || now - s.last >= SOURCE_IDLE)) {
      s.ip = from.ip;
      s.ip_len = from.ip_len;
      s.used = true;
      s.handshakes = {SOURCE_MAX, now};
      s.replies = {SOURCE_MAX, now};
    }
    s.last = now;
    return s;
  }

  bool secret_fresh(Time now) const noexcept {
    return has_secret && now - secret_at < COOKIE_SECRET_LIFETIME;
  }

  // The cookie for a source: MAC(secret, ip || port).
  void cookie_for(crypto::Mac& cookie, const SourceAddress& from) noexcept {
    std::uint8_t addr[18];
    std::memcpy(addr, from.ip.data(), from.ip_len);
    addr[from.ip_len] = static_cast<std::uint8_t>(from.port >> 8);
    addr[from.ip_len + 1] = static_cast<std::uint8_t>(from.port);
    crypto::Primitives::this_thread().mac(cookie, secret, Bytes(addr, from.ip_len + 2u));
  }

  // MAC2 covers everything but the final 16 bytes and is compared in constant time. With no
  // secret, or an expired one, every MAC2 fails, so the sender must obtain a fresh cookie.
  bool mac2_valid(Bytes msg, const SourceAddress& from, Time now) noexcept {
    if (!secret_fresh(now)) return false;
    crypto::Mac cookie, mac2;
    cookie_for(cookie, from);
    crypto::Primitives::this_thread().mac(mac2, cookie, msg.first(msg.size() - 16));
    crypto::wipe(cookie);
    return crypto::equal(mac2.data(), msg.data() + msg.size() - 16, mac2.size());
  }
};

HandshakeGuard::HandshakeGuard(const Key32& static_public) : impl_(std::make_unique<Impl>(static_public)) {}
HandshakeGuard::~HandshakeGuard() = default;

const Key32& HandshakeGuard::static_public() const noexcept { return impl_->own_public; }

// The fast path compares against the cached key in constant time. Otherwise the public key is
// derived and compared; only a match is cached, so a wrong key never replaces a confirmed one.
bool HandshakeGuard::belongs_to(const Key32& static_private) noexcept {
  if (impl_->has_confirmed_private &&
      crypto::equal(static_private.data(), impl_->confirmed_private.data(), static_private.size()))
    return true;
  if (crypto::x25519_base(static_private) != impl_->own_public) return false;
  impl_->confirmed_private = static_private;
  impl_->has_confirmed_private = true;
  return true;
}

const Key32& HandshakeGuard::static_private() const noexcept { return impl_->confirmed_private; }

// The message ends with MAC1 and then MAC2, 16 bytes each. MAC1 therefore covers everything before
// the last 32 bytes and sits at size - 32.
bool HandshakeGuard::mac1_valid(std::span<const std::uint8_t> msg) noexcept {
  crypto::Mac mac1;
  crypto::Primitives::this_thread().mac(mac1, impl_->mac1_key, msg.first(msg.size() - 32));
  return crypto::equal(mac1.data(), msg.data() + msg.size() - 32, mac1.size());
}

// Every message draws from the load bucket, whether or not it is later admitted. When not under
// load, messages proceed without per-source checks. Under load, a message without a valid MAC2
// gets a cookie reply only while its slot's reply bucket has tokens; one with a valid MAC2
// proceeds only while the handshake bucket does.
HandshakeGuard::Admission HandshakeGuard::admit(std::span<const std::uint8_t> msg, const SourceAddress& from,
                                                Time now) noexcept {
  Impl& m = *impl_;
  if (!m.load.take(now, LOAD_COST, LOAD_MAX)) {
    m.under_load_until = now + UNDER_LOAD_AFTER;
  }
  if (!under_load(now)) return Admission::Proceed;
  SourceSlot& slot = m.slot_for(from, now);
  if (!m.mac2_valid(msg, from, now)) {
    return slot.replies.take(now, SOURCE_COST, SOURCE_MAX) ? Admission::SendCookie : Admission::Drop;
  }
  return slot.handshakes.take(now, SOURCE_COST, SOURCE_MAX) ? Admission::Proceed : Admission::Drop;
}

// Layout: type at byte 0, three zero bytes, the sender index at bytes 4-7, a 24-byte random nonce
// at bytes 8-31, and from byte 32 the sealed 16-byte cookie with its 16-byte tag. The secret is
// created here, or renewed once it is older than COOKIE_SECRET_LIFETIME.
void HandshakeGuard::write_cookie_reply(std::span<const std::uint8_t> msg, const SourceAddress& from,
                                        std::span<std::uint8_t, COOKIE_REPLY_SIZE> out, Time now) noexcept {
  Impl& m = *impl_;
  if (!m.secret_fresh(now)) {
    crypto::random_bytes(m.secret);
    m.secret_at = now;
    m.has_secret = true;
  }
  crypto::Mac cookie;
  m.cookie_for(cookie, from);
  out[0] = TYPE_COOKIE;
  out[1] = out[2] = out[3] = 0;
  std::memcpy(out.data() + 4, msg.data() + 4, 4);  // the message's sender index
  std::uint8_t* nonce = out.data() + 8;
  crypto::random_bytes(std::span<std::uint8_t>(nonce, crypto::XNONCE_LEN));
  // Sealed to the message's MAC1, so only whoever sent it can open it.
  crypto::xseal(m.cookie_key, nonce, cookie, msg.subspan(msg.size() - 32, 16), out.data() + 32);
  crypto::wipe(cookie);
}

bool HandshakeGuard::under_load(Time now) const noexcept { return now < impl_->under_load_until; }

// The timestamps are compared as byte strings. A peer not seen before always counts as newer,
// while an equal timestamp does not, so a replayed initiation is refused.
bool HandshakeGuard::newer_initiation(const Key32& peer, const Timestamp& ts) const noexcept {
  auto it = impl_->newest_initiation.find(peer);
  return it == impl_->newest_initiation.end() || std::memcmp(ts.data(), it->second.data(), ts.size()) > 0;
}

// Stores the timestamp whatever its order, so callers check newer_initiation first. An allocation
// failure is reported as false instead of escaping this noexcept function.
bool HandshakeGuard::record_initiation(const Key32& peer, const Timestamp& ts) noexcept {
  try {
    impl_->newest_initiation.insert_or_assign(peer, ts);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace quellmar::wg
