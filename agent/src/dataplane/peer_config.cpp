#include "dataplane/peer_config.h"

#include <algorithm>
#include <string_view>

#include <sodium.h>

namespace quellmar::dataplane {

namespace {

// The value of a standard Base64 symbol, or -1.
int symbol_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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
  // libsodium's decoder takes some bytes above 0x7f for symbols, so every symbol is checked here.
  for (std::size_t i = 0; i < 43; ++i)
    if (symbol_value(text[i]) < 0) return std::nullopt;
  // The last symbol carries 4 data bits; its 2 low bits must be zero for the text to be canonical.
  if ((symbol_value(text[42]) & 0x3) != 0) return std::nullopt;

  Key32 key;
  std::size_t len = 0;
  // No characters to ignore and no end pointer: anything left over fails the whole decode.
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size())
    return std::nullopt;
  return key;
}

namespace {

std::optional<PeerConfig> peer_config(const std::string& node_id, const std::string& mesh_ip,
                                      std::string_view wg_public_key,
                                      const std::vector<v1::Endpoint>& endpoints) {
  auto key = decode_key_base64(wg_public_key);
  if (!key) return std::nullopt;

  PeerConfig config;
  config.node_id = node_id;
  config.mesh_ip = mesh_ip;
  config.public_key = *key;
  for (const auto& endpoint : endpoints) {
    auto addr = parse_socket_addr(endpoint.addr);
    if (!addr) continue;
    PeerPath path{endpoint.kind == v1::EndpointKind::Relay ? PeerPath::Relay : PeerPath::Direct, *addr};
    if (std::find(config.candidates.begin(), config.candidates.end(), path) == config.candidates.end())
      config.candidates.push_back(path);
  }
  return config;
}

}  // namespace

std::optional<PeerConfig> peer_config_from_summary(const PeerSummary& summary) {
  return peer_config(summary.node_id, summary.mesh_ip, summary.wg_public_key, summary.endpoints);
}

std::optional<PeerConfig> peer_config_from_peer(const v1::Peer& peer) {
  return peer_config(peer.node_id, peer.mesh_ip, peer.wg_public_key, peer.endpoints);
}

}  // namespace quellmar::dataplane
