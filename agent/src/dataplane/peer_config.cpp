#include "dataplane/peer_config.h"

#include <algorithm>

#include <sodium.h>

namespace quellmar::dataplane {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string debug_text(const PeerPath& path) {
  return (path.kind == PeerPath::Relay ? "Relay(" : "Direct(") + to_string(path.addr) + ")";
}

std::string debug_text(const std::optional<PeerPath>& path) {
  return path ? "Some(" + debug_text(*path) + ")" : "None";
}

std::optional<Key32> decode_key_base64(std::string_view text) {
  // 32 bytes take exactly 43 symbols and one "=".
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  // The last symbol carries 4 data bits; its low 2 bits must be zero for the text to be canonical.
  // libsodium checks this too, but that is not part of its documented contract.
  const char* last = std::find(ALPHABET, ALPHABET + 64, text[42]);
  if (last == ALPHABET + 64 || ((last - ALPHABET) & 0x3) != 0) return std::nullopt;

  Key32 key;
  std::size_t len = 0;
  // No characters to ignore and no end pointer: anything after the padding fails the whole decode.
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size())
    return std::nullopt;
  return key;
}

std::optional<PeerConfig> peer_config_from_summary(const PeerSummary& summary) {
  auto key = decode_key_base64(summary.wg_public_key);
  if (!key) return std::nullopt;

  PeerConfig config;
  config.node_id = summary.node_id;
  config.mesh_ip = summary.mesh_ip;
  config.public_key = *key;
  for (const auto& endpoint : summary.endpoints) {
    auto addr = parse_socket_addr(endpoint.addr);
    if (!addr) continue;
    PeerPath path{endpoint.kind == v1::EndpointKind::Relay ? PeerPath::Relay : PeerPath::Direct, *addr};
    if (std::find(config.candidates.begin(), config.candidates.end(), path) == config.candidates.end())
      config.candidates.push_back(path);
  }
  return config;
}

}  // namespace quellmar::dataplane
