#include "wg/noise.h"

#include <cstring>

namespace quellmar::wg::noise {

using crypto::Bytes;

void SymmetricState::wipe() noexcept {
  crypto::wipe(ck);
  crypto::wipe(h);
  crypto::wipe(k);
  has_key = false;
  n = 0;
}

void SymmetricState::initialize(crypto::Primitives& p, Bytes prologue,
                                const Key32& responder_static) noexcept {
  // The name is longer than a hash, so h starts as its hash.
  p.hash(h, {Bytes(reinterpret_cast<const std::uint8_t*>(PROTOCOL_NAME.data()), PROTOCOL_NAME.size())});
  ck = h;
  has_key = false;
  n = 0;
  mix_hash(p, prologue);
  mix_hash(p, responder_static);
}

void SymmetricState::mix_hash(crypto::Primitives& p, Bytes data) noexcept { p.hash(h, {h, data}); }

void SymmetricState::mix_key(crypto::Primitives& p, Bytes input) noexcept {
  crypto::Hash key;
  p.hkdf(ck, input, &ck, &key, nullptr);
  std::memcpy(k.data(), key.data(), k.size());
  crypto::wipe(key);
  has_key = true;
  n = 0;
}

void SymmetricState::mix_key_and_hash(crypto::Primitives& p, Bytes input) noexcept {
  crypto::Hash temp_h, key;
  p.hkdf(ck, input, &ck, &temp_h, &key);
  mix_hash(p, temp_h);
  std::memcpy(k.data(), key.data(), k.size());
  crypto::wipe(temp_h);
  crypto::wipe(key);
  has_key = true;
  n = 0;
}

void SymmetricState::encrypt_and_hash(crypto::Primitives& p, Bytes plain, std::uint8_t* out) noexcept {
  std::size_t len = plain.size();
  if (has_key) {
    p.seal(k, n++, plain, h, out);
    len += crypto::TAG_LEN;
  } else if (len) {
    std::memmove(out, plain.data(), len);
  }
  mix_hash(p, Bytes(out, len));
}

bool SymmetricState::decrypt_and_hash(crypto::Primitives& p, Bytes sealed, std::uint8_t* out) noexcept {
  if (has_key) {
    if (!p.open(k, n, sealed, h, out)) return false;
    ++n;
  } else if (!sealed.empty()) {
    std::memmove(out, sealed.data(), sealed.size());
  }
  mix_hash(p, sealed);
  return true;
}

void SymmetricState::split(crypto::Primitives& p, Key32& initiator_to_responder,
                           Key32& responder_to_initiator) noexcept {
  crypto::Hash a, b;
  p.hkdf(ck, {}, &a, &b, nullptr);
  std::memcpy(initiator_to_responder.data(), a.data(), 32);
  std::memcpy(responder_to_initiator.data(), b.data(), 32);
  crypto::wipe(a);
  crypto::wipe(b);
}

namespace {

// The "e" token of a handshake with a pre-shared key also feeds the key into the chain.
void mix_ephemeral(crypto::Primitives& p, SymmetricState& st, const Key32& e_pub) noexcept {
  st.mix_hash(p, e_pub);
  st.mix_key(p, e_pub);
}

bool mix_dh(crypto::Primitives& p, SymmetricState& st, const Key32& priv, const Key32& pub) noexcept {
  Key32 shared;
  if (!crypto::x25519(shared, priv, pub)) return false;
  st.mix_key(p, shared);
  crypto::wipe(shared);
  return true;
}

}  // namespace

Status write_message1(crypto::Primitives& p, SymmetricState& st, const Key32& e_priv, const Key32& s_pub,
                      const Key32& rs, const Key32& ss, Bytes payload, std::uint8_t* out) noexcept {
  const Key32 e_pub = crypto::x25519_base(e_priv);
  std::memcpy(out, e_pub.data(), 32);
  mix_ephemeral(p, st, e_pub);
  if (!mix_dh(p, st, e_priv, rs)) return WgError::InvalidPublicKey;
  st.encrypt_and_hash(p, s_pub, out + 32);
  st.mix_key(p, ss);
  st.encrypt_and_hash(p, payload, out + 32 + 32 + crypto::TAG_LEN);
  return std::nullopt;
}

Status read_message1(crypto::Primitives& p, SymmetricState& st, const Key32& s_priv, Bytes message, Key32& re,
                     Key32& rs, std::uint8_t* payload_out, const Key32* expected_initiator,
                     const Key32* ss_ahead) noexcept {
  if (message.size() < MESSAGE1_OVERHEAD) return WgError::InvalidPacket;
  std::memcpy(re.data(), message.data(), 32);
  mix_ephemeral(p, st, re);
  if (!mix_dh(p, st, s_priv, re)) return WgError::InvalidPublicKey;
  if (!st.decrypt_and_hash(p, message.subspan(32, 32 + crypto::TAG_LEN), rs.data()))
    return WgError::InvalidAeadTag;
  if (expected_initiator && !crypto::equal(rs.data(), expected_initiator->data(), 32))
    return WgError::WrongKey;
  if (ss_ahead) {
    st.mix_key(p, *ss_ahead);
  } else if (!mix_dh(p, st, s_priv, rs)) {
    return WgError::InvalidPublicKey;
  }
  if (!st.decrypt_and_hash(p, message.subspan(32 + 32 + crypto::TAG_LEN), payload_out)) {
    return WgError::InvalidAeadTag;
  }
  return std::nullopt;
}

Status write_message2(crypto::Primitives& p, SymmetricState& st, const Key32& e_priv, const Key32& re,
                      const Key32& rs, const Key32& psk, Bytes payload, std::uint8_t* out) noexcept {
  const Key32 e_pub = crypto::x25519_base(e_priv);
  std::memcpy(out, e_pub.data(), 32);
  mix_ephemeral(p, st, e_pub);
  if (!mix_dh(p, st, e_priv, re)) return WgError::InvalidPublicKey;
  if (!mix_dh(p, st, e_priv, rs)) return WgError::InvalidPublicKey;
  st.mix_key_and_hash(p, psk);
  st.encrypt_and_hash(p, payload, out + 32);
  return std::nullopt;
}

Status read_message2(crypto::Primitives& p, SymmetricState& st, const Key32& e_priv, const Key32& s_priv,
                     const Key32& psk, Bytes message, std::uint8_t* payload_out) noexcept {
  if (message.size() < MESSAGE2_OVERHEAD) return WgError::InvalidPacket;
  Key32 re;
  std::memcpy(re.data(), message.data(), 32);
  mix_ephemeral(p, st, re);
  if (!mix_dh(p, st, e_priv, re)) return WgError::InvalidPublicKey;
  if (!mix_dh(p, st, s_priv, re)) return WgError::InvalidPublicKey;
  st.mix_key_and_hash(p, psk);
  if (!st.decrypt_and_hash(p, message.subspan(32), payload_out)) return WgError::InvalidAeadTag;
  return std::nullopt;
}

}  // namespace quellmar::wg::noise
