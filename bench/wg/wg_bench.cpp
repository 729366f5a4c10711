// Throughput of the engine's data path and its handshake rate, each as a ratio against a reference
// measured in the same run on the same machine:
//   encapsulate / decapsulate of 1,280-byte packets  vs  raw ChaCha20-Poly1305 of OpenSSL EVP
//   complete handshakes per second                    vs  X25519 operations per second
//   bogus initiations (valid MAC1, unknown key) refused per second, below and above the under-load
//   rate (worked through to the static key, or turned away with cookie replies)  vs  X25519 operations
// Rounds of engine and reference alternate and the best round of each counts, which keeps the noise
// of a shared machine out of the ratio.
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "wg/handshake_guard.h"
#include "wg/tunnel.h"

namespace {

using namespace quellmar::wg;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t PACKET = 1280;
constexpr int BATCH = 4096;
constexpr int ROUNDS = 7;

double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wg_bench: %s\n", what);
  std::exit(1);
}

std::vector<std::uint8_t> packet() {
  std::vector<std::uint8_t> p(PACKET);
  p[0] = 0x45;
  p[2] = PACKET >> 8;
  p[3] = PACKET & 0xff;
  for (std::size_t i = 20; i < PACKET; ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

// The reference: the same library's ChaCha20-Poly1305, one context, one key, nonce per packet.
struct RawCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  bool encrypt;
  explicit RawCipher(bool enc) : encrypt(enc) {
    std::uint8_t key[32] = {7}, iv[12] = {};
    EVP_CipherInit_ex2(ctx, cipher, key, iv, enc ? 1 : 0, nullptr);
  }
  ~RawCipher() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  bool run(std::uint64_t counter, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
           std::uint8_t* tag) {
    std::uint8_t iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    int n = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr);
    EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len));
    if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    const bool ok = EVP_CipherFinal_ex(ctx, out + len, &n) == 1;
    if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    return ok;
  }
};

struct Pair {
  std::shared_ptr<SteadyTime> now = std::make_shared<SteadyTime>(std::chrono::steady_clock::now());
  Clock clock = [t = now] { return *t; };
  Key32 a_priv, b_priv;
  std::unique_ptr<Tunnel> a, b;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048);

  Pair() {
    randombytes_buf(a_priv.data(), 32);
    randombytes_buf(b_priv.data(), 32);
    a = std::make_unique<Tunnel>(a_priv, public_key_from_private(b_priv), 1, clock);
    b = std::make_unique<Tunnel>(b_priv, public_key_from_private(a_priv), 2, clock);
    handshake(a->encapsulate({}, buf));
  }

  // Carries one initiation through to the responder's key confirmation.
  void handshake(TunnResult init) {
    if (init.data.size() != HANDSHAKE_INITIATION_SIZE) fail("no initiation");
    std::vector<std::uint8_t> m(init.data.begin(), init.data.end());
    TunnResult r = b->decapsulate(m, buf);
    m.assign(r.data.begin(), r.data.end());
    r = a->decapsulate(m, buf);
    m.assign(r.data.begin(), r.data.end());
    if (r.kind != TunnResult::Kind::WriteToNetwork) fail("handshake did not complete");
    if (b->decapsulate(m, buf).kind != TunnResult::Kind::Done) fail("key confirmation failed");
  }

  // A new handshake on the same tunnels, as rekeying after REKEY_AFTER_TIME runs it.
  void rekey() {
    *now += 121s;
    std::uint8_t small[20] = {0x45, 0, 0, 20};
    a->encapsulate(small, buf);
    handshake(a->update_timers(buf));
  }
};

struct Best {
  double engine = 1e30, reference = 1e30;
  void take(double e, double r) {
    engine = std::min(engine, e);
    reference = std::min(reference, r);
  }
};

void report(const char* name, double engine_per_s, double reference_per_s, const char* unit,
            const char* ref_name, const char* target) {
  std::printf("%-24s %10.2f %s   %-34s %10.2f %s   ratio %.3f%s\n", name, engine_per_s, unit, ref_name,
              reference_per_s, unit, engine_per_s / reference_per_s, target);
}

void bench_data_path() {
  const std::vector<std::uint8_t> p = packet();
  std::vector<std::uint8_t> out(PACKET + DATA_OVERHEAD), plain(1500);
  std::vector<std::vector<std::uint8_t>> datagrams(BATCH, std::vector<std::uint8_t>(PACKET + DATA_OVERHEAD));
  std::vector<std::uint8_t> raw_out(PACKET + 16), tag(16);
  RawCipher raw_enc(true), raw_dec(false);
  // As many distinct sealed packets as the engine decrypts, so both read the same amount of memory.
  std::vector<std::vector<std::uint8_t>> sealed(BATCH, std::vector<std::uint8_t>(PACKET + 32));
  for (int i = 0; i < BATCH; ++i) {
    raw_enc.run(i, p.data(), PACKET, sealed[i].data(), sealed[i].data() + PACKET + 16);
  }
  Best enc, dec;
  std::uint64_t counter = 1;
  for (int round = 0; round < ROUNDS; ++round) {
    Pair pair;
    const double e = seconds_of([&] {
      for (int i = 0; i < BATCH; ++i) {
        if (pair.a->encapsulate(p, out).kind != TunnResult::Kind::WriteToNetwork) fail("encapsulate");
      }
    });
    const double r = seconds_of([&] {
      for (int i = 0; i < BATCH; ++i) raw_enc.run(counter++, p.data(), PACKET, raw_out.data(), tag.data());
    });
    enc.take(e, r);

    for (auto& d : datagrams) {
      TunnResult res = pair.a->encapsulate(p, d);
      if (res.data.size() != d.size()) fail("encapsulate");
    }
    const double de = seconds_of([&] {
      for (auto& d : datagrams) {
        if (pair.b->decapsulate(d, plain).kind != TunnResult::Kind::WriteToTunnelV4) fail("decapsulate");
      }
    });
    const double dr = seconds_of([&] {
      for (int i = 0; i < BATCH; ++i) {
        if (!raw_dec.run(i, sealed[i].data(), PACKET, raw_out.data(), sealed[i].data() + PACKET + 16)) {
          fail("raw decrypt");
        }
      }
    });
    dec.take(de, dr);
  }
  const double bits = 8.0 * PACKET * BATCH / 1e9;
  report("encapsulate 1280 B", bits / enc.engine, bits / enc.reference, "Gbit/s",
         "raw ChaCha20-Poly1305 seal (EVP)", "  (target >= 0.85)");
  report("decapsulate 1280 B", bits / dec.engine, bits / dec.reference, "Gbit/s",
         "raw ChaCha20-Poly1305 open (EVP)", "  (target >= 0.85)");
}

void bench_handshakes() {
  constexpr int HANDSHAKES = 200, DH = 1000;
  Best best;
  Pair pair;
  Key32 priv, pub, shared;
  randombytes_buf(priv.data(), 32);
  randombytes_buf(pub.data(), 32);
  crypto_scalarmult_base(pub.data(), pub.data());
  for (int round = 0; round < ROUNDS; ++round) {
    const double h = seconds_of([&] {
      for (int i = 0; i < HANDSHAKES; ++i) pair.rekey();
    });
    const double x = seconds_of([&] {
      for (int i = 0; i < DH; ++i) {
        if (crypto_scalarmult(shared.data(), priv.data(), pub.data()) != 0) fail("x25519");
        priv[0] ^= shared[1];
      }
    });
    best.take(h / HANDSHAKES, x / DH);
  }
  report("complete handshakes", 1 / best.engine, 1 / best.reference, "/s    ", "X25519 operations",
         "  (8 X25519 operations per handshake: ideal ~0.125)");
}

// What one sender's flood of initiations costs a responder: below the rate each is worked through to
// the unknown static key (one Diffie-Hellman); above it, the guard turns it away first.
void bench_bogus_initiations() {
  constexpr int POOL = 512;
  Pair pair;
  Key32 stranger_priv;
  randombytes_buf(stranger_priv.data(), 32);
  Tunnel stranger(stranger_priv, public_key_from_private(pair.b_priv), 3, pair.clock);
  std::vector<std::vector<std::uint8_t>> pool;
  for (int i = 0; i < POOL; ++i) {
    TunnResult r = stranger.initiate_new_handshake(pair.buf);
    pool.emplace_back(r.data.begin(), r.data.end());
  }
  const std::array<std::uint8_t, 4> ip{192, 0, 2, 7};
  const SourceAddress from = SourceAddress::v4(ip, 4000);
  Key32 priv, pub, shared;
  randombytes_buf(priv.data(), 32);
  crypto_scalarmult_base(pub.data(), priv.data());
  for (bool loaded : {false, true}) {
    Best best;
    for (int round = 0; round < ROUNDS; ++round) {
      const double e = seconds_of([&] {
        for (const auto& m : pool) {
          // Below the rate: 50 a second of the pair's clock. Above it: all at one instant.
          if (!loaded) *pair.now += std::chrono::milliseconds(20);
          TunnResult r = pair.b->decapsulate(m, from, pair.buf);
          if (r.kind == TunnResult::Kind::WriteToNetwork) fail("a bogus initiation was answered");
        }
      });
      const double x = seconds_of([&] {
        for (int i = 0; i < POOL; ++i) {
          if (crypto_scalarmult(shared.data(), priv.data(), pub.data()) != 0) fail("x25519");
          priv[0] ^= shared[1];
        }
      });
      best.take(e / POOL, x / POOL);
    }
    report(loaded ? "bogus inits, under load" : "bogus inits, not loaded", 1 / best.engine,
           1 / best.reference, "/s    ", "X25519 operations",
           loaded ? "  (no Diffie-Hellman: >> 1)" : "  (one each: ~1)");
  }
}

}  // namespace

int main() {
  if (sodium_init() < 0) fail("libsodium");
  bench_data_path();
  bench_handshakes();
  bench_bogus_initiations();
  return 0;
}
