// Two tunnels joined through byte buffers, with an injected clock: handshakes, transport, replay
// window, tampering, held-back packets, cookies, rekeying, expiry and the timer module's log events.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/log.h"
#include "wg/crypto.h"
#include "wg/handshake_guard.h"
#include "wg/transport.h"
#include "wg/tunnel.h"

namespace quellmar::wg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = TunnResult::Kind;
using Time = std::chrono::steady_clock::time_point;

struct FakeClock {
  std::shared_ptr<Time> now = std::make_shared<Time>(Time{} + 1000h);
  Clock fn() const {
    return [t = now] { return *t; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

Bytes copy(const TunnResult& r) { return Bytes(r.data.begin(), r.data.end()); }

// An IPv4 packet of `len` bytes (at least 20) whose body is numbered by `tag`.
Bytes ipv4(std::size_t len, std::uint32_t tag = 0) {
  Bytes p(len);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  p[9] = 17;
  for (std::size_t i = 20; i < len; ++i) p[i] = static_cast<std::uint8_t>(tag * 31 + i);
  if (len >= 24) {
    for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
  }
  return p;
}

Bytes ipv6(std::size_t payload) {
  Bytes p(40 + payload);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  p[6] = 17;
  for (std::size_t i = 40; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

std::uint64_t counter_of(const Bytes& d) {
  std::uint64_t c = 0;
  for (int i = 7; i >= 0; --i) c = c << 8 | d[8 + i];
  return c;
}

struct LogCapture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogCapture() {
    log::install_sink([l = lines](const std::string& line) { l->push_back(line.substr(28)); });
  }
  ~LogCapture() { log::install_sink({}); }
  std::size_t count(const std::string& level_and_message) const {
    std::size_t n = 0;
    for (auto& l : *lines) n += l == level_and_message + "\n";
    return n;
  }
};

std::string warn(std::string_view m) { return " WARN wg::timers: " + std::string(m); }
std::string error(std::string_view m) { return "ERROR wg::timers: " + std::string(m); }

struct Pair : ::testing::Test {
  FakeClock clock;
  Key32 a_priv = crypto::generate_private_key();
  Key32 b_priv = crypto::generate_private_key();
  Tunnel a{a_priv, public_key_from_private(b_priv), 1, clock.fn()};
  Tunnel b{b_priv, public_key_from_private(a_priv), 2, clock.fn()};
  Bytes buf = Bytes(2048);

  TunnResult enc(Tunnel& t, const Bytes& p) { return t.encapsulate(p, buf); }
  TunnResult dec(Tunnel& t, const Bytes& d) { return t.decapsulate(d, buf); }

  // `from` initiates; ends with both sides holding a confirmed keypair.
  void handshake(Tunnel& from, Tunnel& to) {
    TunnResult r = enc(from, {});
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    ASSERT_EQ(r.data.size(), HANDSHAKE_INITIATION_SIZE);
    r = dec(to, copy(r));
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    ASSERT_EQ(r.data.size(), HANDSHAKE_RESPONSE_SIZE);
    r = dec(from, copy(r));
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);  // a keepalive, for key confirmation
    ASSERT_EQ(r.data.size(), DATA_OVERHEAD);
    EXPECT_EQ(dec(from, {}).kind, Kind::Done);
    EXPECT_EQ(dec(to, copy(r)).kind, Kind::Done);
  }

  // Sends one packet and checks it arrives whole.
  void expect_carried(Tunnel& from, Tunnel& to, const Bytes& packet) {
    TunnResult r = enc(from, packet);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    ASSERT_EQ(r.data.size(), packet.size() + DATA_OVERHEAD);
    r = dec(to, copy(r));
    ASSERT_EQ(r.kind, (packet[0] >> 4) == 6 ? Kind::WriteToTunnelV6 : Kind::WriteToTunnelV4);
    EXPECT_EQ(copy(r), packet);
  }
};

TEST_F(Pair, HandshakeEitherWayThenDataBothWays) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a initiates" : "b initiates");
    a = Tunnel(a_priv, public_key_from_private(b_priv), 1, clock.fn());
    b = Tunnel(b_priv, public_key_from_private(a_priv), 2, clock.fn());
    handshake(a_first ? a : b, a_first ? b : a);
    // Lengths that are not multiples of 16: the plaintext is never padded.
    for (std::size_t len : {20u, 21u, 77u, 1280u, 1468u}) {
      expect_carried(a, b, ipv4(len, static_cast<std::uint32_t>(len)));
      expect_carried(b, a, ipv4(len, static_cast<std::uint32_t>(len) + 1));
    }
    expect_carried(a, b, ipv6(0));
    expect_carried(b, a, ipv6(1240));
  }
}

TEST_F(Pair, PaddedPlaintextIsTrimmedToTheIpLength) {
  handshake(a, b);
  Bytes p = ipv4(45, 9);
  Bytes padded = p;
  padded.resize(48);  // as a sender that pads to 16 sends it
  TunnResult r = enc(a, padded);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  r = dec(b, copy(r));
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), p);
}

TEST_F(Pair, HeldBackPacketsAreReleasedAfterTheHandshake) {
  const Bytes p1 = ipv4(100, 1), p2 = ipv4(1280, 2);
  TunnResult r = enc(a, p1);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  ASSERT_EQ(r.data.size(), HANDSHAKE_INITIATION_SIZE);
  const Bytes init = copy(r);
  EXPECT_EQ(enc(a, p2).kind, Kind::Done);  // a handshake is already under way
  EXPECT_EQ(enc(a, {}).kind, Kind::Done);
  r = dec(b, init);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  const Bytes resp = copy(r);
  // The responder may not send on an unconfirmed keypair: its packet is held back too.
  const Bytes q = ipv4(60, 3);
  EXPECT_EQ(enc(b, q).kind, Kind::Done);

  r = dec(a, resp);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  const Bytes d1 = copy(r);
  EXPECT_EQ(d1.size(), p1.size() + DATA_OVERHEAD);
  r = dec(a, {});
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  const Bytes d2 = copy(r);
  EXPECT_EQ(dec(a, {}).kind, Kind::Done);

  r = dec(b, d1);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), p1);
  r = dec(b, d2);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), p2);
  // Confirmed now; the responder's held-back packet goes out on the next timer run.
  r = b.update_timers(buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  r = dec(a, copy(r));
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), q);
}

TEST_F(Pair, HeldBackQueueIsBoundedAndDropsTheOldest) {
  // A buffer of the packet's length + 32 is too small for an initiation: the packet is held back all
  // the same, and the next timer run starts the handshake.
  Bytes tight(60 + DATA_OVERHEAD);
  EXPECT_EQ(a.encapsulate(ipv4(60, 0), tight).error, WgError::DestinationBufferTooSmall);
  for (std::uint32_t i = 1; i < 40; ++i) EXPECT_EQ(a.encapsulate(ipv4(60, i), tight).kind, Kind::Err);
  TunnResult r = a.update_timers(buf);
  ASSERT_EQ(r.data.size(), HANDSHAKE_INITIATION_SIZE);
  r = dec(b, copy(r));
  std::vector<Bytes> datagrams;
  for (r = dec(a, copy(r)); r.kind == Kind::WriteToNetwork; r = dec(a, {})) datagrams.push_back(copy(r));
  ASSERT_EQ(datagrams.size(), 32u);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    r = dec(b, datagrams[i]);
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(copy(r), ipv4(60, static_cast<std::uint32_t>(8 + i)));
  }
}

TEST_F(Pair, ResponderReleasesHeldBackPacketsOnTheConfirmingKeepalive) {
  TunnResult r = enc(a, {});
  r = dec(b, copy(r));
  const Bytes resp = copy(r);
  const Bytes q1 = ipv4(60, 1), q2 = ipv4(61, 2);
  EXPECT_EQ(enc(b, q1).kind, Kind::Done);
  EXPECT_EQ(enc(b, q2).kind, Kind::Done);
  r = dec(a, resp);
  ASSERT_EQ(r.data.size(), DATA_OVERHEAD);  // nothing held back on a: a keepalive
  std::vector<Bytes> out;
  for (r = dec(b, copy(r)); r.kind == Kind::WriteToNetwork; r = dec(b, {})) out.push_back(copy(r));
  EXPECT_EQ(r.kind, Kind::Done);
  ASSERT_EQ(out.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    r = dec(a, out[i]);
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(copy(r), i == 0 ? q1 : q2);
  }
}

TEST_F(Pair, SimultaneousInitiationsBothComplete) {
  const Bytes pa = ipv4(40, 1), pb = ipv4(41, 2);
  const Bytes ia = copy(enc(a, pa)), ib = copy(enc(b, pb));
  ASSERT_EQ(ia.size(), HANDSHAKE_INITIATION_SIZE);
  ASSERT_EQ(ib.size(), HANDSHAKE_INITIATION_SIZE);
  const Bytes ra = copy(dec(a, ib)), rb = copy(dec(b, ia));
  ASSERT_EQ(ra.size(), HANDSHAKE_RESPONSE_SIZE);
  ASSERT_EQ(rb.size(), HANDSHAKE_RESPONSE_SIZE);
  const Bytes da = copy(dec(a, rb)), db = copy(dec(b, ra));
  ASSERT_EQ(da.size(), pa.size() + DATA_OVERHEAD);
  ASSERT_EQ(db.size(), pb.size() + DATA_OVERHEAD);
  TunnResult r = dec(b, da);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), pa);
  r = dec(a, db);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), pb);
  for (std::uint32_t i = 0; i < 3; ++i) {
    expect_carried(a, b, ipv4(50, i));
    expect_carried(b, a, ipv4(51, i));
  }
}

TEST_F(Pair, ReplayedAndReorderedDatagramsAtTheWindowEdges) {
  handshake(a, b);
  std::vector<Bytes> sent;
  for (std::uint32_t i = 0; i < 2200; ++i) sent.push_back(copy(enc(a, ipv4(24, i))));
  const std::uint64_t first = counter_of(sent[0]);
  auto deliver = [&](std::size_t i) { return dec(b, sent[i]).kind; };
  // Out of order within the window: accepted once each.
  EXPECT_EQ(deliver(5), Kind::WriteToTunnelV4);
  EXPECT_EQ(deliver(3), Kind::WriteToTunnelV4);
  EXPECT_EQ(deliver(4), Kind::WriteToTunnelV4);
  TunnResult r = dec(b, sent[4]);
  EXPECT_EQ(r.kind, Kind::Err);
  EXPECT_EQ(r.error, WgError::InvalidCounter);

  const std::size_t top = 2199;
  EXPECT_EQ(deliver(top), Kind::WriteToTunnelV4);
  const std::uint64_t top_counter = counter_of(sent[top]);
  const std::size_t edge = static_cast<std::size_t>(top_counter - 1984 - first);  // oldest still inside
  EXPECT_EQ(deliver(edge), Kind::WriteToTunnelV4);
  r = dec(b, sent[edge - 1]);
  EXPECT_EQ(r.error, WgError::InvalidCounter);
  EXPECT_EQ(deliver(top - 1), Kind::WriteToTunnelV4);
  EXPECT_EQ(dec(b, sent[top]).error, WgError::InvalidCounter);
  EXPECT_EQ(dec(b, sent[5]).error, WgError::InvalidCounter);  // long gone below the window
}

TEST_F(Pair, KeyConfirmationAsResponderEndsTheOwnPendingHandshake) {
  LogCapture logs;
  // b's own initiation is lost; a's handshake completes with b as responder and is confirmed.
  ASSERT_EQ(enc(b, {}).data.size(), HANDSHAKE_INITIATION_SIZE);
  handshake(a, b);
  // No retry of the stale initiation, and no giving up on it after REKEY_ATTEMPT_TIME.
  for (auto elapsed = 250ms; elapsed <= 100s; elapsed += 250ms) {
    clock.advance(250ms);
    TunnResult r = b.update_timers(buf);
    ASSERT_EQ(r.kind, Kind::Done) << elapsed.count() << " ms, " << r.data.size() << " bytes";
  }
  EXPECT_TRUE(logs.lines->empty()) << (*logs.lines)[0];
  expect_carried(a, b, ipv4(60, 1));
  expect_carried(b, a, ipv4(60, 2));
}

TEST_F(Pair, TamperedDatagramsAreRejectedAndDoNotBurnTheCounter) {
  handshake(a, b);
  const Bytes p = ipv4(100, 7);
  const Bytes d = copy(enc(a, p));
  struct Case {
    std::size_t at;
    WgError error;
  };
  for (Case c :
       {Case{4, WgError::WrongIndex}, Case{9, WgError::InvalidAeadTag}, Case{16, WgError::InvalidAeadTag},
        Case{70, WgError::InvalidAeadTag}, Case{d.size() - 1, WgError::InvalidAeadTag}}) {
    Bytes t = d;
    t[c.at] ^= 0x20;
    TunnResult r = dec(b, t);
    EXPECT_EQ(r.kind, Kind::Err) << c.at;
    EXPECT_EQ(r.error, c.error) << c.at;
  }
  TunnResult r = dec(b, d);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), p);
}

TEST_F(Pair, TamperedHandshakeMessagesAreRejected) {
  const Bytes init = copy(enc(a, {}));
  for (std::size_t at : {0u, 1u, 5u, 8u, 40u, 100u, 120u}) {
    Bytes t = init;
    t[at] ^= 1;
    TunnResult r = dec(b, t);
    EXPECT_EQ(r.kind, Kind::Err) << at;
    EXPECT_EQ(r.error, at < 4 ? WgError::InvalidPacket : WgError::InvalidMac) << at;
  }
  const Bytes resp = copy(dec(b, init));
  ASSERT_EQ(resp.size(), HANDSHAKE_RESPONSE_SIZE);
  for (std::size_t at : {5u, 9u, 20u, 50u, 70u}) {
    Bytes t = resp;
    t[at] ^= 1;
    EXPECT_EQ(dec(a, t).error, WgError::InvalidMac) << at;
  }
  // The genuine response still completes the handshake after the forgeries.
  EXPECT_EQ(dec(a, resp).kind, Kind::WriteToNetwork);
  // Replayed initiation: refused by its timestamp; replayed response: no handshake waits for it.
  EXPECT_EQ(dec(b, init).error, WgError::InvalidTai64nTimestamp);
  EXPECT_EQ(dec(a, resp).error, WgError::UnexpectedPacket);
}

TEST_F(Pair, InitiationFromAnotherKeyIsRefused) {
  // A third party that knows b's public key: MAC1 matches, the static key does not.
  Tunnel c(crypto::generate_private_key(), public_key_from_private(b_priv), 3, clock.fn());
  const Bytes init = copy(c.encapsulate({}, buf));
  EXPECT_EQ(dec(b, init).error, WgError::WrongKey);
}

TEST_F(Pair, MalformedDatagramsGiveErrorsNotCrashes) {
  handshake(a, b);
  const Bytes good = copy(enc(a, ipv4(60)));
  struct Case {
    const char* name;
    Bytes datagram;
    Kind kind;
    WgError error;
  };
  auto cut = [](Bytes d, std::size_t n) {
    d.resize(n);
    return d;
  };
  auto with = [](Bytes d, std::size_t at, std::uint8_t v) {
    d[at] = v;
    return d;
  };
  const Bytes init =
      copy(Tunnel(a_priv, public_key_from_private(b_priv), 9, clock.fn()).encapsulate({}, buf));
  const std::vector<Case> cases = {
      {"one byte", Bytes{4}, Kind::Err, WgError::InvalidPacket},
      {"type 0", with(good, 0, 0), Kind::Err, WgError::InvalidPacket},
      {"type 5", with(good, 0, 5), Kind::Err, WgError::InvalidPacket},
      {"reserved byte set", with(good, 2, 1), Kind::Err, WgError::InvalidPacket},
      {"short data", cut(good, 31), Kind::Err, WgError::InvalidPacket},
      {"short initiation", cut(init, 147), Kind::Err, WgError::InvalidPacket},
      {"long initiation", cut(init, 149), Kind::Err, WgError::InvalidPacket},
      {"response size of zeros", with(Bytes(92), 0, 2), Kind::Err, WgError::InvalidMac},
      {"cookie reply unasked", with(Bytes(64), 0, 3), Kind::Err, WgError::UnexpectedPacket},
      {"zero data message", with(Bytes(32), 0, 4), Kind::Err, WgError::WrongIndex},
  };
  for (const Case& c : cases) {
    TunnResult r = dec(b, c.datagram);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name << ": " << to_string(r.error);
  }
  EXPECT_EQ(dec(b, good).kind, Kind::WriteToTunnelV4);
}

TEST_F(Pair, ContentNotFittingTheBufferIsRejectedCleanly) {
  handshake(a, b);
  const Bytes p = ipv4(2016, 1);  // a 2048-byte datagram, as the data plane may receive
  const Bytes d = copy(enc(a, p));
  ASSERT_EQ(d.size(), 2048u);
  Bytes small(1500);
  TunnResult r = b.decapsulate(d, small);
  EXPECT_EQ(r.kind, Kind::Err);
  EXPECT_EQ(r.error, WgError::DestinationBufferTooSmall);
  r = dec(b, d);  // nothing was consumed by the refusal
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), p);
  // Neither does a too small buffer on the sending side cost a counter or write past the end.
  Bytes tight(p.size() + DATA_OVERHEAD - 1);
  EXPECT_EQ(a.encapsulate(p, tight).error, WgError::DestinationBufferTooSmall);
}

TEST_F(Pair, DecryptedContentThatIsNotIpIsRejected) {
  handshake(a, b);
  Bytes not_ip = ipv4(40);
  not_ip[0] = 0x55;
  Bytes lying = ipv4(40);
  lying[3] = 41;  // claims one byte more than there is
  Bytes short_v6 = ipv6(10);
  short_v6[5] = 11;
  for (const Bytes& p : {not_ip, lying, short_v6, Bytes{0x45}}) {
    TunnResult r = dec(b, copy(enc(a, p)));
    EXPECT_EQ(r.kind, Kind::Err);
    EXPECT_EQ(r.error, WgError::InvalidPacket);
  }
}

TEST_F(Pair, CookieReplyPutsMac2OnTheNextInitiation) {
  LogCapture logs;
  const Bytes init1 = copy(enc(a, {}));
  EXPECT_TRUE(crypto::is_zero(init1.data() + 132, 16));

  // What b would send under load: a cookie for a's address, sealed to the MAC1 of a's initiation.
  crypto::Primitives prim;
  crypto::Hash cookie_key;
  const Key32 b_pub = public_key_from_private(b_priv);
  const std::string label = "cookie--";
  prim.hash(cookie_key,
            {crypto::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), b_pub});
  crypto::Mac cookie;
  crypto::random_bytes(cookie);
  Bytes reply(COOKIE_REPLY_SIZE);
  reply[0] = 3;
  std::copy(init1.begin() + 4, init1.begin() + 8, reply.begin() + 4);
  crypto::random_bytes(std::span(reply).subspan(8, 24));
  auto seal = [&](const std::uint8_t* ad, Bytes& out) {
    crypto::xseal(cookie_key, out.data() + 8, cookie, crypto::Bytes(ad, 16), out.data() + 32);
  };
  Bytes wrong_ad = reply;
  const std::uint8_t zeros[16] = {};
  seal(zeros, wrong_ad);
  EXPECT_EQ(dec(a, wrong_ad).error, WgError::InvalidAeadTag);
  seal(init1.data() + 116, reply);
  EXPECT_EQ(dec(a, reply).kind, Kind::Done);
  EXPECT_EQ(dec(a, reply).error, WgError::UnexpectedPacket);  // taken once

  clock.advance(5s + 334ms);
  TunnResult r = a.update_timers(buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  const Bytes init2 = copy(r);
  ASSERT_EQ(init2.size(), HANDSHAKE_INITIATION_SIZE);
  crypto::Mac mac2;
  prim.mac(mac2, cookie, crypto::Bytes(init2.data(), 132));
  EXPECT_TRUE(std::equal(mac2.begin(), mac2.end(), init2.begin() + 132));
  EXPECT_EQ(logs.count(warn("HANDSHAKE(REKEY_TIMEOUT)")), 1u);
  // b, not under load, takes the initiation whatever its MAC2.
  EXPECT_EQ(dec(b, init2).kind, Kind::WriteToNetwork);
}

// A responder whose guard is shared, as the data plane shares one among all its tunnels.
struct Guarded : Pair {
  std::shared_ptr<HandshakeGuard> guard = std::make_shared<HandshakeGuard>(public_key_from_private(b_priv));
  Tunnel g{b_priv, public_key_from_private(a_priv), 20, guard, clock.fn()};
  // A sender that knows b's public key, so its initiations pass MAC1, but whose own key b does not
  // know: each costs b Diffie-Hellman work unless it is turned away first.
  Tunnel flood{crypto::generate_private_key(), public_key_from_private(b_priv), 30, clock.fn()};
  const SourceAddress a_addr = v4(10, 0, 0, 1, 51820);
  const SourceAddress flooder = v4(10, 0, 0, 66, 4000);

  static SourceAddress v4(std::uint8_t w, std::uint8_t x, std::uint8_t y, std::uint8_t z,
                          std::uint16_t port) {
    const std::array<std::uint8_t, 4> ip{w, x, y, z};
    return SourceAddress::v4(ip, port);
  }
  Bytes bogus() { return copy(flood.initiate_new_handshake(buf)); }
  TunnResult to_g(const Bytes& d, const SourceAddress& from) { return g.decapsulate(d, from, buf); }
  // Up to the rate, every handshake message is served; the next one puts the guard under load.
  void fill_load() {
    for (std::uint32_t i = 0; i < UNDER_LOAD_RATE; ++i)
      ASSERT_EQ(to_g(bogus(), flooder).error, WgError::WrongKey);
    ASSERT_FALSE(guard->under_load(*clock.now));
  }
  // Under load: a's initiation from `from` gets a cookie reply, which a takes for its next message.
  void give_a_cookie(const SourceAddress& from) {
    TunnResult r = to_g(copy(a.initiate_new_handshake(buf)), from);
    ASSERT_EQ(r.kind, Kind::WriteCookieReply);
    ASSERT_EQ(dec(a, copy(r)).kind, Kind::Done);
  }
};

TEST_F(Guarded, UnderLoadAFloodGetsCookieRepliesWithinItsShareAndNoDiffieHellman) {
  fill_load();
  Bytes bad_mac1 = bogus();
  bad_mac1[120] ^= 1;
  EXPECT_EQ(to_g(bad_mac1, flooder).error, WgError::InvalidMac) << "MAC1 first, and it does not count";
  EXPECT_FALSE(guard->under_load(*clock.now));

  // Past the rate: no more WrongKey, which only the Diffie-Hellman work finds out.
  std::vector<Kind> kinds;
  for (int i = 0; i < 20; ++i) {
    const Bytes init = bogus();
    TunnResult r = to_g(init, flooder);
    kinds.push_back(r.kind);
    if (r.kind == Kind::WriteCookieReply) {
      ASSERT_EQ(r.data.size(), COOKIE_REPLY_SIZE);
      EXPECT_EQ(r.data[0], 3);
      EXPECT_TRUE(std::equal(init.begin() + 4, init.begin() + 8, r.data.begin() + 4)) << "its sender index";
    } else {
      EXPECT_EQ(r.error, WgError::RateLimited);
    }
  }
  EXPECT_TRUE(guard->under_load(*clock.now));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::WriteCookieReply), SOURCE_BURST);
  EXPECT_EQ(kinds.front(), Kind::WriteCookieReply);
  // Another address has a share of its own; the flooder's grows back at SOURCE_RATE.
  EXPECT_EQ(to_g(bogus(), v4(10, 0, 0, 67, 4000)).kind, Kind::WriteCookieReply);
  clock.advance(std::chrono::milliseconds(1000 / SOURCE_RATE));
  EXPECT_EQ(to_g(bogus(), flooder).kind, Kind::WriteCookieReply);
  EXPECT_EQ(to_g(bogus(), flooder).error, WgError::RateLimited);

  // A second without handshake messages ends the load: initiations are worked through again.
  clock.advance(UNDER_LOAD_AFTER);
  EXPECT_FALSE(guard->under_load(*clock.now));
  EXPECT_EQ(to_g(bogus(), flooder).error, WgError::WrongKey);
}

TEST_F(Guarded, UnderLoadAPeerWithACookieForItsAddressCompletesItsHandshake) {
  fill_load();
  give_a_cookie(a_addr);
  // The cookie is for a's address and port: from elsewhere its MAC2 does not count.
  EXPECT_EQ(to_g(copy(a.initiate_new_handshake(buf)), v4(10, 0, 0, 1, 51821)).kind, Kind::WriteCookieReply);
  EXPECT_EQ(dec(a, copy(to_g(copy(a.initiate_new_handshake(buf)), v4(10, 0, 0, 2, 51820)))).kind, Kind::Done);
  give_a_cookie(a_addr);  // back to the cookie for a's own address

  // Within the address's share of handshakes, each MAC2-valid initiation is answered.
  Bytes response;
  for (std::uint32_t i = 0; i < SOURCE_BURST; ++i) {
    TunnResult r = to_g(copy(a.initiate_new_handshake(buf)), a_addr);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork) << i;
    ASSERT_EQ(r.data.size(), HANDSHAKE_RESPONSE_SIZE);
    response = copy(r);
  }
  EXPECT_EQ(to_g(copy(a.initiate_new_handshake(buf)), a_addr).error, WgError::RateLimited);
  clock.advance(std::chrono::milliseconds(1000 / SOURCE_RATE));
  ASSERT_EQ(to_g(bogus(), flooder).kind, Kind::WriteCookieReply);  // still under load
  TunnResult r = to_g(copy(a.initiate_new_handshake(buf)), a_addr);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  r = dec(a, copy(r));
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(to_g(copy(r), a_addr).kind, Kind::Done);
  expect_carried(a, g, ipv4(60, 1));
  expect_carried(g, a, ipv4(60, 2));
  EXPECT_EQ(dec(a, response).error, WgError::UnexpectedPacket) << "an earlier answer has no handshake left";
}

TEST_F(Guarded, UnderLoadAResponseWithoutMac2GetsACookieReplyAndTheRetryCompletes) {
  // g initiates; the answer from a reaches g while g is under load.
  const Bytes init = copy(g.encapsulate({}, buf));
  fill_load();
  ASSERT_EQ(to_g(bogus(), flooder).kind, Kind::WriteCookieReply);
  TunnResult r = dec(a, init);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  r = to_g(copy(r), a_addr);
  ASSERT_EQ(r.kind, Kind::WriteCookieReply);
  EXPECT_EQ(dec(a, copy(r)).kind, Kind::Done) << "a takes the cookie sealed to its response's MAC1";
  // g's retry is answered with MAC2 for a's address.
  r = dec(a, copy(g.initiate_new_handshake(buf)));
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  r = to_g(copy(r), a_addr);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.data.size(), DATA_OVERHEAD);
  EXPECT_EQ(dec(a, copy(r)).kind, Kind::Done);
  expect_carried(g, a, ipv4(60, 3));
}

TEST_F(Guarded, TheCookieSecretLastsTwoMinutes) {
  fill_load();
  ASSERT_EQ(to_g(bogus(), flooder).kind, Kind::WriteCookieReply);  // the secret is made now
  auto load_again = [&] {
    for (std::uint32_t i = 0; i <= UNDER_LOAD_RATE; ++i) to_g(bogus(), flooder);
    ASSERT_TRUE(guard->under_load(*clock.now));
  };
  clock.advance(100s);
  load_again();
  give_a_cookie(a_addr);  // a's first cookie, from that secret
  clock.advance(21s);
  load_again();
  // a's cookie is 21 s old, but the secret behind it is gone: a new cookie, then a handshake.
  give_a_cookie(a_addr);
  EXPECT_EQ(to_g(copy(a.initiate_new_handshake(buf)), a_addr).kind, Kind::WriteToNetwork);
}

TEST_F(Guarded, AnAcceptedInitiationStaysRefusedByEveryLaterTunnelOfTheGuard) {
  const Key32 a_pub = public_key_from_private(a_priv);
  const Bytes init = copy(enc(a, {}));
  ASSERT_EQ(to_g(init, a_addr).kind, Kind::WriteToNetwork);
  EXPECT_EQ(to_g(init, flooder).error, WgError::InvalidTai64nTimestamp);

  // The peer's session made anew, as after it left the map and came back.
  g = Tunnel(b_priv, a_pub, 21, guard, clock.fn());
  EXPECT_EQ(to_g(init, flooder).error, WgError::InvalidTai64nTimestamp);

  // The tunnel's own handshake expired unanswered after REKEY_ATTEMPT_TIME, and it was made anew.
  ASSERT_EQ(g.encapsulate({}, buf).data.size(), HANDSHAKE_INITIATION_SIZE);
  TunnResult r;
  for (auto t = 0ms; t <= 90s && r.kind != Kind::Err; t += 250ms) {
    clock.advance(250ms);
    r = g.update_timers(buf);
  }
  ASSERT_EQ(r.error, WgError::ConnectionExpired);
  g = Tunnel(b_priv, a_pub, 22, guard, clock.fn());
  EXPECT_EQ(to_g(init, flooder).error, WgError::InvalidTai64nTimestamp);

  // A tunnel with a guard of its own knows nothing of it: the guard is what must be shared.
  Tunnel lone(b_priv, a_pub, 23, clock.fn());
  EXPECT_EQ(lone.decapsulate(init, flooder, buf).kind, Kind::WriteToNetwork);
  // The peer itself goes on: a newer initiation is answered.
  EXPECT_EQ(to_g(copy(a.initiate_new_handshake(buf)), a_addr).kind, Kind::WriteToNetwork);

  EXPECT_THROW(Tunnel(a_priv, public_key_from_private(b_priv), 24, guard), std::invalid_argument);
}

// Tunnels share their handshake contexts per thread: tunnels made on one thread and worked on several
// at once each complete their handshakes, as they would not if any context were shared between threads.
TEST(Threads, TunnelsMadeOnOneThreadHandshakeOnSeveralAtOnce) {
  constexpr int THREADS = 4, PAIRS = 25;
  struct Ends {
    std::unique_ptr<Tunnel> a, b;
  };
  std::vector<std::vector<Ends>> work(THREADS);
  for (auto& pairs : work) {
    for (int i = 0; i < PAIRS; ++i) {
      const Key32 a_priv = crypto::generate_private_key(), b_priv = crypto::generate_private_key();
      pairs.push_back({std::make_unique<Tunnel>(a_priv, public_key_from_private(b_priv), 1),
                       std::make_unique<Tunnel>(b_priv, public_key_from_private(a_priv), 2)});
    }
  }
  std::vector<int> carried(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      Bytes buf(2048), out(2048);
      const Bytes packet = ipv4(100, static_cast<std::uint32_t>(t));
      for (auto& [a, b] : work[t]) {
        TunnResult r = a->encapsulate(packet, buf);  // held back; the initiation goes out
        if (r.kind != Kind::WriteToNetwork) continue;
        r = b->decapsulate(copy(r), out);
        if (r.kind != Kind::WriteToNetwork) continue;
        r = a->decapsulate(copy(r), buf);  // the held-back packet
        if (r.kind != Kind::WriteToNetwork) continue;
        r = b->decapsulate(copy(r), out);
        carried[t] += r.kind == Kind::WriteToTunnelV4 && copy(r) == packet;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(carried[t], PAIRS) << "thread " << t;
}

TEST_F(Pair, InitiateNewHandshakeReplacesTheOneUnderWay) {
  LogCapture logs;
  const Bytes p = ipv4(60, 4);
  const Bytes first = copy(enc(a, p));
  ASSERT_EQ(first.size(), HANDSHAKE_INITIATION_SIZE);
  EXPECT_EQ(enc(a, {}).kind, Kind::Done) << "under way: encapsulating gives none";
  clock.advance(60s);
  TunnResult r = a.initiate_new_handshake(buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  const Bytes second = copy(r);
  ASSERT_EQ(second.size(), HANDSHAKE_INITIATION_SIZE);
  EXPECT_FALSE(std::equal(first.begin() + 4, first.begin() + 8, second.begin() + 4)) << "a new sender index";
  EXPECT_FALSE(std::equal(first.begin() + 8, first.begin() + 40, second.begin() + 8))
      << "a new ephemeral key";

  // The answer to the first is no longer taken; the answer to the second brings the held-back packet.
  const Bytes stale = copy(dec(b, first));
  EXPECT_EQ(dec(a, stale).error, WgError::WrongIndex);
  r = dec(a, copy(dec(b, second)));
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  r = dec(b, copy(r));
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), p);

  // An unanswered attempt still ends REKEY_ATTEMPT_TIME after its first initiation.
  Tunnel c(a_priv, public_key_from_private(crypto::generate_private_key()), 5, clock.fn());
  ASSERT_EQ(c.encapsulate({}, buf).kind, Kind::WriteToNetwork);
  clock.advance(60s);
  ASSERT_EQ(c.initiate_new_handshake(buf).kind, Kind::WriteToNetwork);
  auto elapsed = 60s;
  for (r = {}; r.kind != Kind::Err && elapsed < 200s; elapsed += 1s) {
    clock.advance(1s);
    r = c.update_timers(buf);
  }
  EXPECT_EQ(r.error, WgError::ConnectionExpired);
  EXPECT_EQ(elapsed, 90s);
}

// A wire between the two tunnels: delivers what either sends, follows up WriteToNetwork with empty
// datagrams as the data plane does, and runs both tunnels' timers on tick().
struct Network {
  explicit Network(Pair& pair) : t(pair) {}
  Pair& t;
  std::deque<std::pair<Tunnel*, Bytes>> wire;
  std::vector<Bytes> received_by_a, received_by_b;
  bool drop_to_a = false, drop_to_b = false;
  std::size_t initiations = 0;

  Tunnel& other(Tunnel* x) { return x == &t.a ? t.b : t.a; }
  void send(Tunnel& from, const Bytes& d) {
    Tunnel* to = &other(&from);
    initiations += d.size() == HANDSHAKE_INITIATION_SIZE;
    if ((to == &t.a && drop_to_a) || (to == &t.b && drop_to_b)) return;
    wire.emplace_back(to, d);
  }
  void deliver() {
    while (!wire.empty()) {
      auto [to, d] = wire.front();
      wire.pop_front();
      Bytes input = d;
      for (;;) {
        TunnResult r = to->decapsulate(input, t.buf);
        input.clear();
        if (r.kind == Kind::WriteToNetwork) {
          send(*to, copy(r));
          continue;
        }
        if (r.kind == Kind::WriteToTunnelV4) (to == &t.a ? received_by_a : received_by_b).push_back(copy(r));
        break;
      }
    }
  }
  std::vector<TunnResult::Kind> tick() {
    std::vector<TunnResult::Kind> kinds;
    for (Tunnel* x : {&t.a, &t.b}) {
      TunnResult r = x->update_timers(t.buf);
      if (r.kind == Kind::WriteToNetwork) send(*x, copy(r));
      kinds.push_back(r.kind);
    }
    deliver();
    return kinds;
  }
};

TEST_F(Pair, RekeyAfterRekeyAfterTimeLosesNoPacket) {
  LogCapture logs;
  Network net(*this);
  handshake(a, b);
  std::uint32_t sent = 0;
  std::vector<std::pair<Tunnel*, Bytes>> in_flight;  // sent on one step, delivered on the next
  for (int step = 0; step < 4 * 400; ++step) {
    clock.advance(250ms);
    for (auto& [to, d] : in_flight) net.wire.emplace_back(to, d);
    in_flight.clear();
    net.deliver();
    for (Tunnel* from : {&a, &b}) {
      TunnResult r = from->encapsulate(ipv4(64, sent), buf);
      ASSERT_EQ(r.kind, Kind::WriteToNetwork) << "step " << step;
      ASSERT_EQ(r.data.size(), 64 + DATA_OVERHEAD) << "step " << step;  // never held back: no gap
      in_flight.emplace_back(&net.other(from), copy(r));
      ++sent;
    }
    for (auto kind : net.tick()) ASSERT_NE(kind, Kind::Err);
  }
  for (auto& [to, d] : in_flight) net.wire.emplace_back(to, d);
  net.deliver();
  EXPECT_EQ(net.received_by_a.size() + net.received_by_b.size(), sent);
  EXPECT_EQ(net.initiations, 3u);  // at about 120, 240 and 360 s
  // 400 s of traffic: the initiator rekeyed every REKEY_AFTER_TIME, nothing expired or warned.
  EXPECT_TRUE(logs.lines->empty()) << (*logs.lines)[0];
  for (std::size_t i = 0; i < net.received_by_b.size(); ++i) {
    EXPECT_EQ(net.received_by_b[i], ipv4(64, static_cast<std::uint32_t>(2 * i))) << i;
  }
}

TEST_F(Pair, ConnectionExpiresAfterRejectAfterTimeTimesThree) {
  LogCapture logs;
  Network net(*this);
  handshake(a, b);
  for (auto elapsed = 0ms; elapsed < 540s - 250ms; elapsed += 250ms) {
    clock.advance(250ms);
    for (auto kind : net.tick()) ASSERT_EQ(kind, Kind::Done) << elapsed.count();
  }
  clock.advance(250ms);
  for (Tunnel* t : {&a, &b}) {
    TunnResult r = t->update_timers(buf);
    EXPECT_EQ(r.kind, Kind::Err);
    EXPECT_EQ(r.error, WgError::ConnectionExpired);
    EXPECT_EQ(t->update_timers(buf).kind, Kind::Done);  // reported once
  }
  EXPECT_EQ(logs.count(error("CONNECTION_EXPIRED(REJECT_AFTER_TIME * 3)")), 2u);
  EXPECT_EQ(logs.lines->size(), 2u);
  // Back to fresh: the next packet starts a handshake.
  EXPECT_EQ(enc(a, ipv4(30)).data.size(), HANDSHAKE_INITIATION_SIZE);
}

TEST_F(Pair, HandshakeRetriesUntilRekeyAttemptTime) {
  LogCapture logs;
  ASSERT_EQ(enc(a, ipv4(30)).kind, Kind::WriteToNetwork);
  std::vector<std::chrono::milliseconds> retries;
  auto elapsed = 0ms;
  TunnResult r;
  for (;;) {
    clock.advance(250ms);
    elapsed += 250ms;
    r = a.update_timers(buf);
    if (r.kind != Kind::WriteToNetwork) {
      if (r.kind == Kind::Err) break;
      continue;
    }
    EXPECT_EQ(r.data.size(), HANDSHAKE_INITIATION_SIZE);
    retries.push_back(elapsed);
    ASSERT_LT(elapsed, 100s);
  }
  EXPECT_EQ(r.error, WgError::ConnectionExpired);
  EXPECT_EQ(elapsed, 90s);
  ASSERT_GE(retries.size(), 16u);
  EXPECT_LE(retries.size(), 17u);
  EXPECT_GE(retries[0], 5s);
  EXPECT_LE(retries[0], 5s + 500ms);
  for (std::size_t i = 1; i < retries.size(); ++i) {
    EXPECT_GE(retries[i] - retries[i - 1], 5s);
    EXPECT_LE(retries[i] - retries[i - 1], 5s + 500ms);
  }
  EXPECT_EQ(logs.count(warn("HANDSHAKE(REKEY_TIMEOUT)")), retries.size());
  EXPECT_EQ(logs.count(error("CONNECTION_EXPIRED(REKEY_ATTEMPT_TIME)")), 1u);
  EXPECT_EQ(logs.lines->back(), error("CONNECTION_EXPIRED(REKEY_ATTEMPT_TIME)") + "\n");
  // The held-back packet went with the connection; the tunnel is fresh again.
  EXPECT_EQ(a.update_timers(buf).kind, Kind::Done);
}

// The timers' initiations computed elsewhere, finished at once: the same schedule and the same lines.
TEST_F(Pair, DeferredRetriesKeepTheScheduleUntilRekeyAttemptTime) {
  LogCapture logs;
  ASSERT_EQ(enc(a, ipv4(30)).kind, Kind::WriteToNetwork);
  InitiationWork work;
  std::vector<std::chrono::milliseconds> retries;
  auto elapsed = 0ms;
  TunnResult r;
  for (;;) {
    clock.advance(250ms);
    elapsed += 250ms;
    bool deferred = false;
    r = a.update_timers(buf, work, deferred);
    if (deferred) {
      EXPECT_EQ(r.kind, Kind::Done);
      EXPECT_EQ(a.next_timer_deadline(), Time::max()) << "nothing until it is finished";
      compute_initiation(work);
      r = a.finish_initiation(work, buf);
    }
    if (r.kind != Kind::WriteToNetwork) {
      if (r.kind == Kind::Err) break;
      continue;
    }
    EXPECT_EQ(r.data.size(), HANDSHAKE_INITIATION_SIZE);
    retries.push_back(elapsed);
    ASSERT_LT(elapsed, 100s);
  }
  EXPECT_EQ(r.error, WgError::ConnectionExpired);
  EXPECT_EQ(elapsed, 90s) << "counted from the first initiation";
  ASSERT_GE(retries.size(), 16u);
  EXPECT_LE(retries.size(), 17u);
  for (std::size_t i = 1; i < retries.size(); ++i) {
    EXPECT_GE(retries[i] - retries[i - 1], 5s);
    EXPECT_LE(retries[i] - retries[i - 1], 5s + 500ms);
  }
  EXPECT_EQ(logs.count(warn("HANDSHAKE(REKEY_TIMEOUT)")), retries.size());
}

TEST_F(Pair, ADeferredInitiationCompletesTheHandshakeAndKeepsWhatWasHeldBack) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "static-static known" : "static-static computed with the work");
    InitiationWork work;
    bool deferred = false;
    if (round) clock.advance(200s);  // the session is too old to use: initiate again
    EXPECT_EQ(a.initiate_deferred(buf, work, false, deferred).kind, Kind::Done);
    ASSERT_TRUE(deferred);
    // Under way meanwhile: a packet is held back and gives no second initiation.
    const Bytes p = ipv4(80, round);
    EXPECT_EQ(enc(a, p).kind, Kind::Done);
    bool again = false;
    EXPECT_EQ(a.initiate_deferred(buf, work, false, again).kind, Kind::Done);
    EXPECT_FALSE(again);
    // Computed on another thread, as the workers do.
    std::thread([&] { compute_initiation(work); }).join();
    TunnResult r = a.finish_initiation(work, buf);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    ASSERT_EQ(r.data.size(), HANDSHAKE_INITIATION_SIZE);
    r = dec(b, copy(r));
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    r = dec(a, copy(r));
    ASSERT_EQ(r.kind, Kind::WriteToNetwork) << "the held-back packet";
    r = dec(b, copy(r));
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(copy(r), p);
  }
}

TEST_F(Pair, ADeferredInitiationThatTheTunnelMovedOnFromIsDropped) {
  struct Case {
    const char* what;
    std::function<void(Tunnel& here, Tunnel& peer)> meanwhile;
  };
  const Case cases[] = {
      {"a new initiation made here", [&](Tunnel& here, Tunnel&) { here.initiate_new_handshake(buf); }},
      {"the peer's handshake completed",
       [&](Tunnel& here, Tunnel& peer) {
         Bytes resp = copy(dec(here, copy(enc(peer, {}))));
         EXPECT_EQ(dec(here, copy(dec(peer, resp))).kind, Kind::Done);
       }},
  };
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Tunnel here{a_priv, public_key_from_private(b_priv), 10 + i, clock.fn()};
    Tunnel peer{b_priv, public_key_from_private(a_priv), 20 + i, clock.fn()};
    InitiationWork work;
    bool deferred = false;
    here.initiate_deferred(buf, work, false, deferred);
    ASSERT_TRUE(deferred);
    compute_initiation(work);
    cases[i].meanwhile(here, peer);
    EXPECT_EQ(here.finish_initiation(work, buf).kind, Kind::Done);
  }
}

TEST_F(Pair, NoAnswerToDataStartsAHandshakeAfterKeepalivePlusRekeyTimeout) {
  LogCapture logs;
  Network net(*this);
  handshake(a, b);
  net.drop_to_a = true;  // b hears a, a hears nothing back
  ASSERT_EQ(enc(a, ipv4(50)).kind, Kind::WriteToNetwork);
  for (auto elapsed = 250ms; elapsed < 15s; elapsed += 250ms) {
    clock.advance(250ms);
    ASSERT_EQ(a.update_timers(buf).kind, Kind::Done) << elapsed.count();
  }
  clock.advance(250ms);
  TunnResult r = a.update_timers(buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.data.size(), HANDSHAKE_INITIATION_SIZE);
  EXPECT_EQ(logs.count(warn("HANDSHAKE(KEEPALIVE + REKEY_TIMEOUT)")), 1u);
  EXPECT_EQ(logs.lines->size(), 1u);
}

TEST_F(Pair, DataOnAnAgingSessionStartsAHandshakeOnReceive) {
  LogCapture logs;
  handshake(a, b);
  clock.advance(165s);  // REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT; a initiated this session
  EXPECT_EQ(a.update_timers(buf).kind, Kind::Done);
  TunnResult r = dec(a, copy(enc(b, ipv4(40))));
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  r = a.update_timers(buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.data.size(), HANDSHAKE_INITIATION_SIZE);
  EXPECT_EQ(logs.count(warn("HANDSHAKE(REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT (on receive))")),
            1u);
  EXPECT_EQ(logs.lines->size(), 1u);
  // Once per session: more data does not ask again.
  const Bytes resp = copy(dec(b, copy(r)));
  EXPECT_EQ(dec(a, copy(enc(b, ipv4(40)))).kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(dec(a, resp).kind, Kind::WriteToNetwork);
}

TEST_F(Pair, PassiveKeepaliveAfterKeepaliveTimeout) {
  handshake(a, b);
  ASSERT_EQ(dec(b, copy(enc(a, ipv4(40)))).kind, Kind::WriteToTunnelV4);
  clock.advance(10s - 250ms);
  EXPECT_EQ(b.update_timers(buf).kind, Kind::Done);
  clock.advance(250ms);
  TunnResult r = b.update_timers(buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.data.size(), DATA_OVERHEAD);
  EXPECT_EQ(dec(a, copy(r)).kind, Kind::Done);
  clock.advance(20s);
  EXPECT_EQ(b.update_timers(buf).kind, Kind::Done);  // one per data received, not a heartbeat
}

TEST_F(Pair, ResponderWhoseSessionAgedOutInitiatesItself) {
  handshake(a, b);
  clock.advance(180s);
  // b's only keypair is past REJECT_AFTER_TIME: the packet is held back and b starts a handshake.
  const Bytes p = ipv4(70, 5);
  TunnResult r = enc(b, p);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  ASSERT_EQ(r.data.size(), HANDSHAKE_INITIATION_SIZE);
  r = dec(a, copy(r));
  r = dec(b, copy(r));
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  r = dec(a, copy(r));
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), p);
}

// ---- data messages sealed and opened away from the tunnel ----

// A data message made by prepare_seal and sealed with the key alone, as a worker does.
Bytes seal_away(Tunnel& t, const Bytes& packet, TransportAead& aead) {
  Bytes d(packet.size() + DATA_OVERHEAD);
  auto ticket = t.prepare_seal(packet.size(), std::span(d).first<16>());
  if (!ticket) return {};
  const TransportKey key = *ticket->key;
  std::copy(packet.begin(), packet.end(), d.begin() + 16);
  EXPECT_TRUE(aead.seal(key, ticket->counter, d.data() + 16, packet.size(), d.data() + 16));
  return d;
}

TEST_F(Pair, SealedAwayAndInlineShareOneCounterAndBothArrive) {
  handshake(a, b);
  TransportAead aead;
  for (std::uint32_t i = 0; i < 6; ++i) {
    const Bytes p = ipv4(60 + 10 * i, i);
    Bytes d = i % 2 ? seal_away(a, p, aead) : copy(enc(a, p));
    ASSERT_EQ(d.size(), p.size() + DATA_OVERHEAD);
    EXPECT_EQ(counter_of(d), i + 1) << "the keepalive of the handshake took counter 0";
    TunnResult r = dec(b, d);
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(copy(r), p);
  }
}

TEST_F(Pair, PrepareSealWithoutASessionChangesNothing) {
  Bytes header(16);
  EXPECT_FALSE(a.prepare_seal(100, std::span(header).first<16>()));
  // The way is encapsulate(), which still initiates.
  EXPECT_EQ(enc(a, ipv4(100)).data.size(), HANDSHAKE_INITIATION_SIZE);
}

// prepare_open, opening with the key, finish_open: the owner's way through a batch of datagrams.
struct Opened {
  std::optional<OpenTicket> ticket;
  TransportKey key;
  Bytes datagram;
  Bytes plain;
  bool ok = false;
};

Opened prepare(Tunnel& t, const Bytes& d) {
  Opened o;
  o.datagram = d;
  o.ticket = t.prepare_open(d);
  if (o.ticket) o.key = *o.ticket->key;
  return o;
}

void open_away(Opened& o, TransportAead& aead) {
  o.plain.assign(o.datagram.size() - DATA_OVERHEAD, 0);
  o.ok = aead.open(o.key, o.ticket->counter, o.datagram.data() + 16, o.datagram.size() - 16, o.plain.data());
}

TEST_F(Pair, OpenedAwayGivesWhatDecapsulateGives) {
  handshake(a, b);
  TransportAead aead;
  const Bytes p1 = ipv4(200, 1), p2 = ipv4(90, 2);
  const Bytes d1 = copy(enc(a, p1));
  Bytes tampered = copy(enc(a, p2));
  tampered.back() ^= 1;
  const Bytes d3 = copy(enc(a, ipv4(64, 3)));
  // A batch: d1, the same d1 again (replayed within the batch), a tampered one, then d3.
  std::vector<Opened> batch{prepare(b, d1), prepare(b, d1), prepare(b, tampered), prepare(b, d3)};
  for (auto& o : batch) {
    ASSERT_TRUE(o.ticket) << "each counter is unseen when prepared";
    open_away(o, aead);
  }
  auto finish = [&](Opened& o) { return b.finish_open(*o.ticket, o.ok, o.plain); };
  TunnResult r = finish(batch[0]);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(copy(r), p1);
  r = finish(batch[1]);
  EXPECT_EQ(r.kind, Kind::Err);
  EXPECT_EQ(r.error, WgError::InvalidCounter);
  EXPECT_EQ(batch[1].plain, Bytes(batch[1].plain.size(), 0)) << "a rejected payload is wiped";
  r = finish(batch[2]);
  EXPECT_EQ(r.error, WgError::InvalidAeadTag);
  r = finish(batch[3]);
  EXPECT_EQ(r.kind, Kind::WriteToTunnelV4);
  // The tampered one did not burn its counter: the genuine datagram with it still arrives.
  Bytes genuine = tampered;
  genuine.back() ^= 1;
  EXPECT_EQ(dec(b, genuine).kind, Kind::WriteToTunnelV4);
}

TEST_F(Pair, PrepareOpenLeavesEverythingButPacketsToDecapsulate) {
  Bytes init = copy(enc(a, {}));
  EXPECT_FALSE(b.prepare_open(init)) << "a handshake message";
  Bytes resp = copy(dec(b, init));
  EXPECT_FALSE(a.prepare_open(resp));
  Bytes keepalive = copy(dec(a, resp));
  ASSERT_EQ(keepalive.size(), DATA_OVERHEAD);
  EXPECT_FALSE(b.prepare_open(keepalive)) << "a keepalive releases held-back packets";
  ASSERT_EQ(dec(b, keepalive).kind, Kind::Done);
  Bytes d = copy(enc(a, ipv4(80)));
  Bytes wrong_index = d;
  wrong_index[4] ^= 0x55;
  EXPECT_FALSE(b.prepare_open(wrong_index));
  ASSERT_EQ(dec(b, d).kind, Kind::WriteToTunnelV4);
  EXPECT_FALSE(b.prepare_open(d)) << "a counter already seen";
  clock.advance(180s);
  EXPECT_FALSE(b.prepare_open(copy(enc(a, ipv4(80))))) << "a keypair past REJECT_AFTER_TIME";
}

TEST_F(Pair, FinishOpenConfirmsTheResponderKeypair) {
  TransportAead aead;
  Bytes resp = copy(dec(b, copy(enc(a, {}))));
  ASSERT_EQ(dec(a, resp).kind, Kind::WriteToNetwork);  // the confirming keepalive, lost here
  EXPECT_EQ(dec(a, {}).kind, Kind::Done);
  const Bytes p = ipv4(120, 9);
  Opened o = prepare(b, copy(enc(a, p)));
  ASSERT_TRUE(o.ticket);
  Bytes header(16);
  EXPECT_FALSE(b.prepare_seal(10, std::span(header).first<16>())) << "not confirmed yet";
  open_away(o, aead);
  ASSERT_EQ(b.finish_open(*o.ticket, o.ok, o.plain).kind, Kind::WriteToTunnelV4);
  EXPECT_TRUE(b.prepare_seal(10, std::span(header).first<16>()));
}

TEST_F(Pair, AKeypairReplacedBetweenPrepareAndFinishRejectsTheDatagram) {
  handshake(a, b);
  TransportAead aead;
  Opened o = prepare(b, copy(enc(a, ipv4(100))));
  ASSERT_TRUE(o.ticket);
  open_away(o, aead);
  // Two more handshakes push the prepared keypair out of the tunnel.
  for (int i = 0; i < 2; ++i) {
    clock.advance(1s);
    Bytes resp = copy(dec(b, copy(a.initiate_new_handshake(buf))));
    Bytes keepalive = copy(dec(a, resp));
    ASSERT_EQ(keepalive.size(), DATA_OVERHEAD);
    ASSERT_EQ(dec(b, keepalive).kind, Kind::Done);
  }
  TunnResult r = b.finish_open(*o.ticket, o.ok, o.plain);
  EXPECT_EQ(r.kind, Kind::Err);
  EXPECT_EQ(r.error, WgError::WrongIndex);
}

// Where the timer rules are plain times, the deadline is that time: the run just before it does
// nothing and the run at it acts.
TEST_F(Pair, TimerDeadlineIsTheTimeOfTheRuleThatFiresNext) {
  LogCapture logs;
  const auto never = Time::max();
  EXPECT_EQ(a.next_timer_deadline(), never) << "fresh";
  auto acts_at = [&](Tunnel& t, Time at) {
    ASSERT_GT(at, *clock.now);
    clock.advance(at - *clock.now - 1ns);
    EXPECT_EQ(t.update_timers(buf).kind, Kind::Done);
    clock.advance(1ns);
    EXPECT_NE(t.update_timers(buf).kind, Kind::Done);
  };

  // An initiation: its retry, REKEY_TIMEOUT and up to 334 ms of jitter later.
  ASSERT_EQ(enc(a, {}).kind, Kind::WriteToNetwork);
  const Time sent = *clock.now;
  const Time retry = a.next_timer_deadline();
  EXPECT_GE(retry, sent + 5s);
  EXPECT_LT(retry, sent + 5s + 334ms);
  acts_at(a, retry);
  EXPECT_EQ(logs.count(warn("HANDSHAKE(REKEY_TIMEOUT)")), 1u);
  // Past the last retry, the attempt's end, REKEY_ATTEMPT_TIME after the first initiation.
  for (int i = 0; i < 16; ++i) {
    clock.advance(a.next_timer_deadline() - *clock.now);
    ASSERT_EQ(a.update_timers(buf).kind, Kind::WriteToNetwork) << i;
  }
  EXPECT_EQ(a.next_timer_deadline(), sent + 90s);
  acts_at(a, sent + 90s);
  EXPECT_EQ(a.next_timer_deadline(), never) << "given up: fresh again";

  // Established: nothing before the connection's end, REJECT_AFTER_TIME * 3 after the handshake.
  handshake(a, b);
  const Time derived = *clock.now;
  EXPECT_EQ(a.next_timer_deadline(), derived + 540s);
  EXPECT_EQ(b.next_timer_deadline(), derived + 540s);
  // Data from a: b owes a keepalive after KEEPALIVE_TIMEOUT, a waits KEEPALIVE + REKEY_TIMEOUT for
  // an answer.
  clock.advance(1s);
  ASSERT_EQ(dec(b, copy(enc(a, ipv4(40)))).kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(b.next_timer_deadline(), *clock.now + 10s);
  EXPECT_EQ(a.next_timer_deadline(), *clock.now + 15s);
  const Time unanswered = *clock.now;
  acts_at(b, *clock.now + 10s);  // the keepalive, which a does not get
  EXPECT_EQ(b.next_timer_deadline(), derived + 540s);
  acts_at(a, unanswered + 15s);
  EXPECT_EQ(logs.count(warn("HANDSHAKE(KEEPALIVE + REKEY_TIMEOUT)")), 1u);
}

TEST_F(Pair, TimerDeadlineIsDueAtOnceForAskedRekeysAndReleasablePackets) {
  handshake(a, b);
  // Data sent on a keypair older than REKEY_AFTER_TIME asks for a rekey at the next run.
  clock.advance(121s);
  ASSERT_EQ(enc(a, ipv4(40)).kind, Kind::WriteToNetwork);
  EXPECT_EQ(a.next_timer_deadline(), Time::min());
  ASSERT_EQ(a.update_timers(buf).kind, Kind::WriteToNetwork);
  EXPECT_GT(a.next_timer_deadline(), *clock.now);

  // A responder whose keypair aged out holds packets back and initiates; once the answer brings a
  // new keypair, what is still held back can go at the next run.
  Tunnel c{a_priv, public_key_from_private(b_priv), 3, clock.fn()};
  Tunnel d{b_priv, public_key_from_private(a_priv), 4, clock.fn()};
  handshake(c, d);
  clock.advance(180s);
  const Bytes init = copy(enc(d, ipv4(70, 5)));
  ASSERT_EQ(init.size(), HANDSHAKE_INITIATION_SIZE);
  ASSERT_EQ(enc(d, ipv4(70, 6)).kind, Kind::Done);
  EXPECT_GT(d.next_timer_deadline(), *clock.now);
  EXPECT_LE(d.next_timer_deadline(), *clock.now + 5s + 334ms);
  ASSERT_EQ(dec(d, copy(dec(c, init))).kind, Kind::WriteToNetwork);  // the first, on the new keypair
  EXPECT_EQ(d.next_timer_deadline(), Time::min());
  TunnResult r = d.update_timers(buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.data.size(), 70 + DATA_OVERHEAD);
  EXPECT_EQ(d.next_timer_deadline(), *clock.now + 15s) << "sent, unanswered";
}

// The deadline against the timer rules themselves, over random traffic on a wire that loses, delays
// and cuts datagrams, with clock steps from a tick to minutes: whenever update_timers does anything,
// the deadline read just before must not lie after that moment. Every rule must have fired.
TEST_F(Pair, TimerDeadlineIsNeverLateOverRandomTraffic) {
  LogCapture logs;
  std::size_t keepalives = 0, releases = 0, early = 0, visits = 0;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
    a = Tunnel(a_priv, public_key_from_private(b_priv), 1, clock.fn());
    b = Tunnel(b_priv, public_key_from_private(a_priv), 2, clock.fn());
    std::deque<std::pair<Tunnel*, Bytes>> wire, late;
    double loss_to_a = 0, loss_to_b = 0, send_a = 0, send_b = 0;
    auto send = [&](Tunnel& from, Bytes d) {
      Tunnel* to = &from == &a ? &b : &a;
      if (chance(to == &a ? loss_to_a : loss_to_b)) return;
      (chance(0.1) ? late : wire).emplace_back(to, std::move(d));
    };
    for (int step = 0; step < 2500; ++step) {
      if (step % 150 == 0) {
        // A new phase: how well the link works each way and who sends.
        const double losses[] = {0, 0, 0.3, 1};
        loss_to_a = losses[rng() % 4];
        loss_to_b = losses[rng() % 4];
        const double rates[] = {0, 0, 0.05, 0.5};
        send_a = rates[rng() % 4];
        send_b = rates[rng() % 4];
      }
      const auto r = rng() % 100;
      clock.advance(r < 85   ? std::chrono::nanoseconds(250ms)
                    : r < 97 ? std::chrono::nanoseconds(std::chrono::milliseconds(rng() % 6000))
                             : std::chrono::nanoseconds(std::chrono::seconds(10 + rng() % 200)));
      for (auto [from, rate] : {std::pair{&a, send_a}, std::pair{&b, send_b}}) {
        if (!chance(rate)) continue;
        TunnResult out = enc(*from, chance(0.1) ? Bytes{} : ipv4(20 + rng() % 1300, step));
        if (out.kind == Kind::WriteToNetwork) send(*from, copy(out));
      }
      if (chance(0.01)) {
        Tunnel& t = chance(0.5) ? a : b;
        if (TunnResult out = t.initiate_new_handshake(buf); out.kind == Kind::WriteToNetwork)
          send(t, copy(out));
      }
      for (auto& x : late) wire.push_back(std::move(x));
      late.clear();
      while (!wire.empty()) {
        auto [to, d] = std::move(wire.front());
        wire.pop_front();
        for (Bytes input = d;; input.clear()) {
          TunnResult out = to->decapsulate(input, buf);
          if (out.kind != Kind::WriteToNetwork) break;
          send(*to, copy(out));
        }
      }
      for (Tunnel* t : {&a, &b}) {
        const Time due = t->next_timer_deadline();
        TunnResult out = t->update_timers(buf);
        ++visits;
        if (out.kind == Kind::Done) {
          early += due <= *clock.now;
          continue;
        }
        ASSERT_LE(due, *clock.now) << "seed " << seed << " step " << step << " kind " << int(out.kind);
        if (out.kind != Kind::WriteToNetwork) continue;
        if (out.data[0] == 4) (out.data.size() == DATA_OVERHEAD ? keepalives : releases) += 1;
        send(*t, copy(out));
      }
    }
  }
  for (auto rule :
       {warn("HANDSHAKE(REKEY_TIMEOUT)"), warn("HANDSHAKE(KEEPALIVE + REKEY_TIMEOUT)"),
        warn("HANDSHAKE(REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT (on receive))"),
        error("CONNECTION_EXPIRED(REKEY_ATTEMPT_TIME)"), error("CONNECTION_EXPIRED(REJECT_AFTER_TIME * 3)")})
    EXPECT_GT(logs.count(rule), 0u) << rule;
  EXPECT_GT(keepalives, 0u);
  EXPECT_GT(releases, 0u);
  // Early visits are allowed but must stay the exception.
  EXPECT_LT(early * 20, visits) << early << " of " << visits;
}

}  // namespace
}  // namespace quellmar::wg
