// Arbitrary datagrams, timer runs and packets fed to a tunnel that is fresh, has sent an initiation,
// or holds an established session, with its handshake guard under load or not. Input: one state byte
// (0-3; plus 4 for under load), then operations:
//   0 len16 bytes   decapsulate from the current source (then drain with empty datagrams, as the data
//                   plane does)
//   1 secs8         advance the clock and run the timers
//   2 len16 bytes   encapsulate
//   3 src8          take another source address (192.0.2.src, port 51820 + src)
//   4               start a new handshake
// Randomness is made deterministic per input, so the established session's keys repeat and the seed
// corpus can hold genuine data messages. WG_FUZZ_SEEDS=<dir> writes such seeds and exits.
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "wg/handshake_guard.h"
#include "wg/tunnel.h"

namespace {

using namespace quellmar::wg;
using Time = std::chrono::steady_clock::time_point;

std::uint64_t rng_state = 0;

std::uint64_t next_random() {
  std::uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
const char* rng_name() { return "fuzz"; }
std::uint32_t rng_random() { return static_cast<std::uint32_t>(next_random()); }
void rng_buf(void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(next_random());
}
randombytes_implementation deterministic = {rng_name, rng_random, nullptr, nullptr, rng_buf, nullptr};

Key32 key(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

struct World {
  std::shared_ptr<Time> now = std::make_shared<Time>(Time{} + std::chrono::hours(1));
  Clock clock = [t = now] { return *t; };
  std::shared_ptr<HandshakeGuard> guard_a =
      std::make_shared<HandshakeGuard>(public_key_from_private(key(0x11)));
  Tunnel a{key(0x11), public_key_from_private(key(0x22)), 1, guard_a, clock};
  std::shared_ptr<HandshakeGuard> guard_b =
      std::make_shared<HandshakeGuard>(public_key_from_private(key(0x22)));
  Tunnel b{key(0x22), public_key_from_private(key(0x11)), 2, guard_b, clock};
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048);
  Tunnel* target = &b;

  World(int state, bool loaded) {
    if (state != 0) set_up(state);
    if (loaded) load();
  }

  // Handshake messages past the guard's rate, counted as a flood's would be once they passed MAC1
  // (without the Diffie-Hellman work that each would cost below the rate, which would slow the fuzzer).
  void load() {
    HandshakeGuard& guard = target == &b ? *guard_b : *guard_a;
    const std::vector<std::uint8_t> message(HANDSHAKE_INITIATION_SIZE, 1);
    const std::array<std::uint8_t, 4> ip{198, 51, 100, 1};
    for (std::uint32_t i = 0; i <= UNDER_LOAD_RATE; ++i) guard.admit(message, SourceAddress::v4(ip, 1), *now);
  }

  void set_up(int state) {
    TunnResult init = a.encapsulate({}, buf);
    std::vector<std::uint8_t> i(init.data.begin(), init.data.end());
    if (state == 1) {
      target = &a;
      return;
    }
    TunnResult resp = b.decapsulate(i, buf);
    std::vector<std::uint8_t> r(resp.data.begin(), resp.data.end());
    TunnResult ka = a.decapsulate(r, buf);
    std::vector<std::uint8_t> k(ka.data.begin(), ka.data.end());
    b.decapsulate(k, buf);
    target = state == 2 ? &b : &a;
  }
};

SourceAddress source(std::uint8_t n) {
  const std::array<std::uint8_t, 4> ip{192, 0, 2, n};
  return SourceAddress::v4(ip, static_cast<std::uint16_t>(51820 + n));
}

void run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  rng_state = 1;
  World w(data[0] % 4, data[0] % 8 >= 4);
  std::vector<std::uint8_t> out(1500), timer_out(2048);
  SourceAddress from = source(1);
  std::size_t pos = 1;
  while (pos < size) {
    const std::uint8_t op = data[pos++] % 5;
    if (op == 1 || op == 3) {
      if (pos >= size) return;
      const std::uint8_t arg = data[pos++];
      if (op == 3) {
        from = source(arg);
        continue;
      }
      *w.now += std::chrono::seconds(arg);
      w.target->update_timers(timer_out);
      continue;
    }
    if (op == 4) {
      w.target->initiate_new_handshake(timer_out);
      continue;
    }
    if (pos + 2 > size) return;
    std::size_t len = data[pos] | std::size_t{data[pos + 1]} << 8;
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::span<const std::uint8_t> chunk(data + pos, len);
    pos += len;
    if (op == 2) {
      w.target->encapsulate(chunk, timer_out);
      continue;
    }
    for (int i = 0; i < 64; ++i) {
      TunnResult r = w.target->decapsulate(chunk, from, out);
      chunk = {};
      if (r.kind != TunnResult::Kind::WriteToNetwork) break;
    }
  }
}

void put(std::vector<std::uint8_t>& s, const std::vector<std::uint8_t>& d) {
  s.push_back(0);
  s.push_back(static_cast<std::uint8_t>(d.size()));
  s.push_back(static_cast<std::uint8_t>(d.size() >> 8));
  s.insert(s.end(), d.begin(), d.end());
}

void write_seed(const std::string& dir, const char* name, const std::vector<std::uint8_t>& s) {
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return;
  std::fwrite(s.data(), 1, s.size(), f);
  std::fclose(f);
}

std::vector<std::uint8_t> ipv4(std::size_t len) {
  std::vector<std::uint8_t> p(len);
  p[0] = 0x45;
  p[3] = static_cast<std::uint8_t>(len);
  return p;
}

void write_seeds(const std::string& dir) {
  {
    rng_state = 1;
    World w(0, false);
    TunnResult init = w.a.encapsulate({}, w.buf);
    std::vector<std::uint8_t> s{0};
    put(s, {init.data.begin(), init.data.end()});
    write_seed(dir, "fresh_initiation", s);
  }
  {
    // Under load: a cookie reply, and the same initiation from another source, and again past its share.
    rng_state = 1;
    World w(0, false);
    TunnResult init = w.a.encapsulate({}, w.buf);
    std::vector<std::uint8_t> i(init.data.begin(), init.data.end());
    std::vector<std::uint8_t> s{4};
    put(s, i);
    s.insert(s.end(), {3, 7});
    for (int k = 0; k < 7; ++k) put(s, i);
    write_seed(dir, "loaded_initiations", s);
  }
  {
    rng_state = 1;
    World w(1, false);
    std::vector<std::uint8_t> s{1};
    std::vector<std::uint8_t> cookie(64);
    cookie[0] = 3;
    cookie[4] = 0;
    cookie[5] = 1;  // a's first sender index
    put(s, cookie);
    s.insert(s.end(), {1, 6});
    write_seed(dir, "initiated_cookie_and_retry", s);
  }
  for (int side : {2, 3}) {
    rng_state = 1;
    World w(side, false);
    Tunnel& from = side == 2 ? w.a : w.b;
    std::vector<std::uint8_t> s{static_cast<std::uint8_t>(side)};
    for (std::size_t len : {20u, 84u}) {
      TunnResult d = from.encapsulate(ipv4(len), w.buf);
      put(s, {d.data.begin(), d.data.end()});
    }
    TunnResult ka = from.encapsulate({}, w.buf);
    put(s, {ka.data.begin(), ka.data.end()});
    s.insert(s.end(), {1, 11, 2, 20, 0});
    std::vector<std::uint8_t> p = ipv4(20);
    s.insert(s.end(), p.begin(), p.end());
    write_seed(dir, side == 2 ? "established_responder_data" : "established_initiator_data", s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  randombytes_set_implementation(&deterministic);
  // Initialised here, before any reset of the generator: initialisation draws random bytes of its own.
  if (sodium_init() < 0) std::abort();
  if (const char* dir = std::getenv("WG_FUZZ_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(data, size);
  return 0;
}
