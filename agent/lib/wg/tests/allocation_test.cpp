// The engine's per-packet paths allocate nothing: every allocation made through operator new or
// OpenSSL's allocator is counted while data goes through an established session, while a flood of
// initiations meets a tunnel under load, and while datagrams with a bad MAC1 are dropped.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "wg/crypto.h"
#include "wg/handshake_guard.h"
#include "wg/tunnel.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* counted(std::size_t n) {
  if (counting) ++allocations;
  return std::malloc(n ? n : 1);
}

void* openssl_malloc(std::size_t n, const char*, int) { return counted(n); }
void* openssl_realloc(void* p, std::size_t n, const char*, int) {
  if (counting) ++allocations;
  return std::realloc(p, n);
}
void openssl_free(void* p, const char*, int) { std::free(p); }

// Before anything of OpenSSL runs: its allocator can only be replaced before its first allocation.
const bool openssl_counted = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free);

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quellmar::wg {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = TunnResult::Kind;
using Time = std::chrono::steady_clock::time_point;

Bytes copy(const TunnResult& r) { return Bytes(r.data.begin(), r.data.end()); }

Bytes ipv4(std::size_t len) {
  Bytes p(len);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  return p;
}

struct Counted {
  Counted() {
    allocations = 0;
    counting = true;
  }
  ~Counted() { counting = false; }
  long made() const { return allocations.load(); }
};

TEST(Allocation, NoneOnThePerPacketPaths) {
  ASSERT_TRUE(openssl_counted);
  auto now = std::make_shared<Time>(Time{} + std::chrono::hours(1000));
  Clock clock = [now] { return *now; };
  const Key32 a_priv = crypto::generate_private_key(), b_priv = crypto::generate_private_key();
  Tunnel a(a_priv, public_key_from_private(b_priv), 1, clock);
  auto guard = std::make_shared<HandshakeGuard>(public_key_from_private(b_priv));
  Tunnel b(b_priv, public_key_from_private(a_priv), 2, guard, clock);
  Tunnel stranger(crypto::generate_private_key(), public_key_from_private(b_priv), 3, clock);
  Bytes buf(2048), out(2048);
  const std::array<std::uint8_t, 4> ip{192, 0, 2, 9};
  const SourceAddress from = SourceAddress::v4(ip, 4000);

  // A handshake allocates its keypairs (which shows that the counting works); afterwards, nothing may.
  {
    Counted c;
    Bytes m = copy(a.encapsulate({}, buf));
    m = copy(b.decapsulate(m, from, buf));
    m = copy(a.decapsulate(m, buf));
    ASSERT_EQ(b.decapsulate(m, from, buf).kind, Kind::Done);
    EXPECT_GT(c.made(), 0) << "the counting sees the keypairs";
  }
  std::vector<Bytes> packets;
  for (std::size_t len : {20u, 84u, 576u, 1280u, 1420u}) packets.push_back(ipv4(len));
  std::vector<Bytes> bogus;
  for (int i = 0; i < 200; ++i) bogus.push_back(copy(stranger.initiate_new_handshake(buf)));
  Bytes bad_mac1 = bogus[0];
  bad_mac1[120] ^= 1;

  {
    Counted c;
    for (int round = 0; round < 200; ++round) {
      for (const Bytes& p : packets) {
        TunnResult r = a.encapsulate(p, buf);
        ASSERT_EQ(r.kind, Kind::WriteToNetwork);
        ASSERT_EQ(b.decapsulate(r.data, from, out).kind, Kind::WriteToTunnelV4);
        r = b.encapsulate(p, buf);
        ASSERT_EQ(r.kind, Kind::WriteToNetwork);
        ASSERT_EQ(a.decapsulate(r.data, out).kind, Kind::WriteToTunnelV4);
      }
      *now += std::chrono::milliseconds(250);
      a.update_timers(buf);
      b.update_timers(buf);
      ASSERT_EQ(b.decapsulate(bad_mac1, from, out).error, WgError::InvalidMac);
    }
    EXPECT_EQ(c.made(), 0) << "data through an established session";
  }
  {
    // The first ones are worked through (and may allocate); past the rate, the guard turns them away.
    for (std::uint32_t i = 0; i <= UNDER_LOAD_RATE; ++i) b.decapsulate(bogus[i], from, out);
    ASSERT_TRUE(guard->under_load(*now));
    Counted c;
    for (std::size_t i = UNDER_LOAD_RATE + 1; i < bogus.size(); ++i) {
      TunnResult r = b.decapsulate(bogus[i], from, out);
      ASSERT_TRUE(r.kind == Kind::WriteCookieReply || r.error == WgError::RateLimited);
    }
    EXPECT_EQ(c.made(), 0) << "initiations under load";
  }
}

}  // namespace
}  // namespace quellmar::wg
