/*
 * Implements the protocol's primitives over OpenSSL EVP and libsodium. A single Algorithms object,
 * built on the first call to algorithms(), initialises libsodium and fetches BLAKE2s, its MAC and
 * ChaCha20-Poly1305 once; the functions here that need libsodium or these algorithms call
 * algorithms() first, so initialisation always comes before use. Handshake work goes through a
 * per-thread Primitives set whose contexts are reinitialised on every call. Transport packets use
 * either TransportCipher, with one key fixed at construction, or TransportAead, a per-thread pair
 * of contexts that sets a key up again only when its id changes. Per-thread sets live in
 * process-wide vectors under a mutex, which nothing in this file shrinks.
 */
#include "wg/crypto.h"

#include <atomic>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace quellmar::wg::crypto {

namespace {

// Fetched once: an explicit fetch avoids a provider lookup on every initialisation.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  EVP_CIPHER* chacha = nullptr;

  // libsodium is initialised before any fetch. If this constructor throws, the static in
  // algorithms() is left unbuilt, so the next call tries again.
  Algorithms() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!blake2s || !blake2s_mac || !chacha)
      throw std::runtime_error("OpenSSL lacks BLAKE2s or ChaCha20-Poly1305");
  }
};

// A function-local static gives thread-safe one-time construction; every later caller gets the
// same fetched handles.
const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// Builds the 12-byte nonce as four zero bytes followed by the counter in little-endian order. For
// example, counter 0x0102 gives nonce[4] = 0x02, nonce[5] = 0x01, and every other byte zero.
void make_nonce(std::uint8_t nonce[12], std::uint64_t counter) noexcept {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// The BLAKE2s block size in bytes; hmac() zero-pads its 32-byte key to this length.
constexpr std::size_t HMAC_BLOCK = 64;

}  // namespace

void wipe(void* p, std::size_t n) noexcept { sodium_memzero(p, n); }

bool equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  return CRYPTO_memcmp(a, b, n) == 0;
}

bool is_zero(const std::uint8_t* p, std::size_t n) noexcept { return sodium_is_zero(p, n) == 1; }

void random_bytes(std::span<std::uint8_t> out) noexcept {
  algorithms();
  randombytes_buf(out.data(), out.size());
}

// The eight output bytes are read little-endian, with out[7] the most significant. For example,
// out = {1, 0, 0, 0, 0, 0, 0, 0} gives v = 1.
std::uint64_t short_hash(const std::array<std::uint8_t, 16>& key, Bytes data) noexcept {
  static_assert(crypto_shorthash_BYTES == 8 && crypto_shorthash_KEYBYTES == 16);
  std::uint8_t out[8];
  crypto_shorthash(out, data.data(), data.size(), key.data());
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | out[i];
  return v;
}

std::uint32_t random_below(std::uint32_t bound) noexcept {
  algorithms();
  return randombytes_uniform(bound);
}

// Clamps the scalar. For example, k[0] = 0xFF becomes 0xF8, and k[31] = 0xFF becomes 0x7F (top bit
// cleared, bit 6 set).
Key32 generate_private_key() noexcept {
  Key32 k;
  random_bytes(k);
  // Clamped as X25519 would clamp it anyway; keeps the stored key canonical.
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return k;
}

Key32 x25519_base(const Key32& private_key) noexcept {
  algorithms();
  Key32 pub;
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

bool x25519(Key32& shared, const Key32& private_key, const Key32& public_key) noexcept {
  algorithms();
  // crypto_scalarmult reports failure for an all-zero result. The output is wiped so the caller
  // never sees a partial value.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    wipe(shared);
    return false;
  }
  return true;
}

// Allocates three contexts, with the MAC context bound to the fetched BLAKE2s MAC. If any
// allocation fails, all three are freed (the OpenSSL free functions accept null) and bad_alloc is
// thrown.
Primitives::Primitives() {
  const Algorithms& a = algorithms();
  md_ = EVP_MD_CTX_new();
  mac_ = EVP_MAC_CTX_new(a.blake2s_mac);
  aead_ = EVP_CIPHER_CTX_new();
  if (!md_ || !mac_ || !aead_) {
    EVP_MD_CTX_free(md_);
    EVP_MAC_CTX_free(mac_);
    EVP_CIPHER_CTX_free(aead_);
    throw std::bad_alloc();
  }
}

namespace {

// Every thread's set, owned by the process. Made after OpenSSL's set-up, so destroyed before its
// clean-up at exit.
struct ThreadSets {
  std::mutex mutex;
  std::vector<std::unique_ptr<Primitives>> sets;
};

// algorithms() runs before the static here is built. Statics are destroyed in reverse order, so
// the fetched algorithms outlive the sets.
ThreadSets& thread_sets() {
  algorithms();
  static ThreadSets s;
  return s;
}

}  // namespace

Primitives& Primitives::this_thread() {
  // A pointer, not an object: the destructor of a thread_local object can run after the thread's
  // storage is gone (MinGW's emulated TLS, where the agent crashed at exit so). So the process owns
  // the sets, and a thread's outlives it; the threads that do handshake work are few and long-lived.
  thread_local Primitives* mine = nullptr;
  if (!mine) {
    // The set is built before the lock is taken, so the OpenSSL allocations happen outside the
    // mutex. If construction throws, `mine` stays null and the next call tries again.
    auto set = std::make_unique<Primitives>();
    ThreadSets& all = thread_sets();
    std::lock_guard lock(all.mutex);
    all.sets.push_back(std::move(set));
    mine = all.sets.back().get();
  }
  return *mine;
}

Primitives::~Primitives() {
  EVP_MD_CTX_free(md_);
  EVP_MAC_CTX_free(mac_);
  EVP_CIPHER_CTX_free(aead_);
}

// Produces one BLAKE2s-256 digest over the concatenation of `parts`; for example, {a, b} hashes
// a||b. The init call resets the shared context, so no earlier state carries over.
void Primitives::hash(Hash& out, std::initializer_list<Bytes> parts) noexcept {
  EVP_DigestInit_ex2(md_, algorithms().blake2s, nullptr);
  for (Bytes p : parts) EVP_DigestUpdate(md_, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(md_, out.data(), &len);
}

// Standard HMAC over a 64-byte block: inner = H((key ^ ipad) || parts), then out = H((key ^ opad)
// || inner). The context is reused for the inner hash, and hash() reinitialises it for the outer
// one. Both the padded key and the inner digest are wiped afterwards.
void Primitives::hmac(Hash& out, const Hash& key, std::initializer_list<Bytes> parts) noexcept {
  std::uint8_t block[HMAC_BLOCK] = {};
  std::memcpy(block, key.data(), key.size());
  for (auto& b : block) b ^= 0x36;
  Hash inner;
  EVP_DigestInit_ex2(md_, algorithms().blake2s, nullptr);
  EVP_DigestUpdate(md_, block, sizeof block);
  for (Bytes p : parts) EVP_DigestUpdate(md_, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(md_, inner.data(), &len);
  // XORing with 0x36 ^ 0x5c turns the ipad block into the opad block without rebuilding it. For
  // example, a zero key byte goes 0x00 → 0x36 → 0x5c.
  for (auto& b : block) b ^= 0x36 ^ 0x5c;
  hash(out, {Bytes(block, sizeof block), inner});
  wipe(block, sizeof block);
  wipe(inner);
}

// PRK = HMAC(chaining_key, input). Then T1 = HMAC(PRK, 0x01), T2 = HMAC(PRK, T1 || 0x02) and T3 =
// HMAC(PRK, T2 || 0x03). T2 is computed when out2 or out3 is wanted, because T3 depends on it.
// chaining_key is read only by the first HMAC and the outputs are written afterwards, so an output
// may be the chaining key itself.
void Primitives::hkdf(const Hash& chaining_key, Bytes input, Hash* out1, Hash* out2, Hash* out3) noexcept {
  Hash prk;
  hmac(prk, chaining_key, {input});
  Hash t1, t2;
  const std::uint8_t one = 1, two = 2, three = 3;
  hmac(t1, prk, {Bytes(&one, 1)});
  if (out2 || out3) hmac(t2, prk, {t1, Bytes(&two, 1)});
  if (out3) hmac(*out3, prk, {t2, Bytes(&three, 1)});
  if (out1) *out1 = t1;
  if (out2) *out2 = t2;
  wipe(prk);
  wipe(t1);
  wipe(t2);
}

// The output size is set to MAC_LEN on every init, so each call produces a 16-byte keyed BLAKE2s
// regardless of the key length.
void Primitives::mac(Mac& out, Bytes key, Bytes data) noexcept {
  std::size_t size = MAC_LEN;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(mac_, key.data(), key.size(), params);
  EVP_MAC_update(mac_, data.data(), data.size());
  std::size_t len = 0;
  EVP_MAC_final(mac_, out.data(), &len, out.size());
}

// The associated data goes in with a null output, then the plaintext. The 16-byte tag is written
// directly after the ciphertext, at out + plain.size(). Empty parts are skipped rather than passed
// as zero-length updates.
void Primitives::seal(const Key32& key, std::uint64_t counter, Bytes plain, Bytes ad,
                      std::uint8_t* out) noexcept {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  int len = 0;
  EVP_EncryptInit_ex2(aead_, algorithms().chacha, key.data(), nonce, nullptr);
  if (!ad.empty()) EVP_EncryptUpdate(aead_, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(aead_, out, &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(aead_, out + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(aead_, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out + plain.size());
}

// `sealed` is ciphertext || tag; for example, 48 bytes yield 32 bytes of plaintext with the tag at
// offset 32. The final call checks the tag. On mismatch the plaintext already written is wiped, so
// no unauthenticated bytes remain in `out`.
bool Primitives::open(const Key32& key, std::uint64_t counter, Bytes sealed, Bytes ad,
                      std::uint8_t* out) noexcept {
  if (sealed.size() < TAG_LEN) return false;
  const std::size_t n = sealed.size() - TAG_LEN;
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  int len = 0;
  if (EVP_DecryptInit_ex2(aead_, algorithms().chacha, key.data(), nonce, nullptr) != 1) return false;
  if (!ad.empty()) EVP_DecryptUpdate(aead_, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (n) EVP_DecryptUpdate(aead_, out, &len, sealed.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(aead_, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, const_cast<std::uint8_t*>(sealed.data() + n));
  if (EVP_DecryptFinal_ex(aead_, out + n, &len) != 1) {
    if (n) wipe(out, n);
    return false;
  }
  return true;
}

// This uses libsodium's combined mode with a 24-byte nonce. The length check comes first so that
// `sealed` always holds at least a tag.
bool xopen(const Key32& key, const std::uint8_t* nonce, Bytes sealed, Bytes ad, std::uint8_t* out) noexcept {
  if (sealed.size() < TAG_LEN) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                    ad.data(), ad.size(), nonce, key.data()) == 0;
}

void xseal(const Key32& key, const std::uint8_t* nonce, Bytes plain, Bytes ad, std::uint8_t* out) noexcept {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, nonce, key.data());
}

// The key schedule is set up once with a zero nonce, and seal/open later replace only the nonce.
// Because a constructor that throws never runs its destructor, the context is freed here before
// throwing.
TransportCipher::TransportCipher(const Key32& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  std::uint8_t nonce[12] = {};
  if (EVP_CipherInit_ex2(ctx_, algorithms().chacha, key.data(), nonce, encrypt ? 1 : 0, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::runtime_error("ChaCha20-Poly1305 key set-up failed");
  }
}

TransportCipher::~TransportCipher() { EVP_CIPHER_CTX_free(ctx_); }

// Returns false on any failed OpenSSL step; on success `out` holds len + 16 bytes, with the tag
// last.
bool TransportCipher::seal(std::uint64_t counter, const std::uint8_t* in, std::size_t len,
                           std::uint8_t* out) noexcept {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  int n = 0;
  // Only the nonce changes: the key schedule set up in the constructor stays.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 1, nullptr) != 1) return false;
  if (len && EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(len)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx_, out + len, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out + len) == 1;
}

// Ids start at 1 and increase, so 0 is free to mean "no key set up", as start() and wipe() below
// rely on. Relaxed ordering is enough because only distinctness matters.
std::uint64_t new_transport_key_id() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool TransportCipher::open(std::uint64_t counter, const std::uint8_t* in, std::size_t sealed_len,
                           std::uint8_t* out) noexcept {
  if (sealed_len < TAG_LEN) return false;
  const std::size_t len = sealed_len - TAG_LEN;
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  int n = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 0, nullptr) != 1) return false;
  // After a failure, each `&&` skips the OpenSSL steps that follow, but the tag copy below still
  // runs.
  bool ok = !len || EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(len)) == 1;
  std::uint8_t tag[TAG_LEN];
  std::memcpy(tag, in + len, TAG_LEN);  // `in` may be `out`: keep the tag before it could be overwritten
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx_, out + len, &n) == 1;
  if (!ok && len) wipe(out, len);
  return ok;
}

}  // namespace quellmar::wg::crypto

namespace quellmar::wg {

// Resetting the id to 0 ensures start() never treats a wiped key as the one a context already
// holds.
void wipe(TransportKey& key) noexcept {
  crypto::wipe(key.bytes);
  key.id = 0;
}

// Holds one context per direction, each remembering the id of the key last set up in it. Calling
// algorithms() fetches the cipher once, or throws if it is missing.
TransportAead::TransportAead() : seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()) {
  crypto::algorithms();
  if (!seal_ || !open_) {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    throw std::bad_alloc();
  }
}

TransportAead::~TransportAead() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
}

// Follows the same scheme as Primitives::this_thread: each thread keeps a pointer to an object
// owned by a process-wide vector.
TransportAead& TransportAead::this_thread() {
  struct All {
    std::mutex mutex;
    std::vector<std::unique_ptr<TransportAead>> each;
  };
  static All all;
  thread_local TransportAead* mine = nullptr;
  if (!mine) {
    auto own = std::make_unique<TransportAead>();
    std::lock_guard lock(all.mutex);
    all.each.push_back(std::move(own));
    mine = all.each.back().get();
  }
  return *mine;
}

namespace {
// The key is set up only when it differs from the context's last one; otherwise only the nonce.
bool start(evp_cipher_ctx_st* ctx, std::uint64_t& current, const TransportKey& key,
           const std::uint8_t nonce[12], int encrypt) noexcept {
  // Reuses the key schedule only when the context's recorded id matches and is nonzero. For
  // example, two packets under key id 5 trigger a full set-up on the first and only a nonce change
  // on the second.
  if (current == key.id && key.id != 0)
    return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, encrypt, nullptr) == 1;
  // Cleared before the full set-up, so if that set-up fails, no key counts as loaded and the next
  // call sets the key up again.
  current = 0;
  if (EVP_CipherInit_ex2(ctx, crypto::algorithms().chacha, key.bytes.data(), nonce, encrypt, nullptr) != 1)
    return false;
  current = key.id;
  return true;
}
}  // namespace

// Works like TransportCipher::seal, except the key is chosen per call, so one context can serve
// every key used on this thread.
bool TransportAead::seal(const TransportKey& key, std::uint64_t counter, const std::uint8_t* in,
                         std::size_t len, std::uint8_t* out) noexcept {
  std::uint8_t nonce[12];
  crypto::make_nonce(nonce, counter);
  int n = 0;
  if (!start(seal_, seal_key_, key, nonce, 1)) return false;
  if (len && EVP_CipherUpdate(seal_, out, &n, in, static_cast<int>(len)) != 1) return false;
  if (EVP_CipherFinal_ex(seal_, out + len, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, crypto::TAG_LEN, out + len) == 1;
}

bool TransportAead::open(const TransportKey& key, std::uint64_t counter, const std::uint8_t* in,
                         std::size_t sealed_len, std::uint8_t* out) noexcept {
  if (sealed_len < crypto::TAG_LEN) return false;
  const std::size_t len = sealed_len - crypto::TAG_LEN;
  std::uint8_t nonce[12];
  crypto::make_nonce(nonce, counter);
  int n = 0;
  // start() failing leaves `ok` false, so decryption and the tag check are skipped, and the output
  // is wiped only when something was written to it.
  bool ok = start(open_, open_key_, key, nonce, 0);
  ok = ok && (!len || EVP_CipherUpdate(open_, out, &n, in, static_cast<int>(len)) == 1);
  std::uint8_t tag[crypto::TAG_LEN];
  std::memcpy(tag, in + len, crypto::TAG_LEN);
  ok = ok && EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, crypto::TAG_LEN, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(open_, out + len, &n) == 1;
  if (!ok && len) crypto::wipe(out, len);
  return ok;
}

}  // namespace quellmar::wg
