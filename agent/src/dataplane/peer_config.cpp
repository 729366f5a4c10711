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

std::optional<PeerConfig> peer_config_without_candidates(std::string_view node_id, std::string_view mesh_ip,
                                                         std::string_view wg_public_key) {
  auto key = decode_key_base64(wg_public_key);
  if (!key) return std::nullopt;
  PeerConfig config;
  config.node_id = node_id;
  config.mesh_ip = mesh_ip;
  config.public_key = *key;
  return config;
}

void add_endpoint(PeerConfig& config, v1::EndpointKind kind, std::string_view addr) {
  auto parsed = parse_socket_addr(addr);
  if (!parsed) return;
  PeerPath path{kind == v1::EndpointKind::Relay ? PeerPath::Relay : PeerPath::Direct, *parsed};
  if (std::find(config.candidates.begin(), config.candidates.end(), path) == config.candidates.end())
    config.candidates.push_back(path);
}

std::optional<PeerConfig> peer_config_from_summary(const PeerSummary& summary) {
  auto config = peer_config_without_candidates(summary.node_id, summary.mesh_ip, summary.wg_public_key);
  if (!config) return std::nullopt;
  for (const auto& endpoint : summary.endpoints) add_endpoint(*config, endpoint.kind, endpoint.addr);
  return config;
}

}  // namespace quellmar::dataplane
