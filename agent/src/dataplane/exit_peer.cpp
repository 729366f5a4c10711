#include "dataplane/exit_peer.h"

#include "dataplane/ipv4_text.h"
#include "dataplane/records.h"

namespace quellmar::dataplane {

namespace {

// Ranges that stay on this host or its local networks, never the exit's business.
bool is_excluded_range(std::uint32_t addr) noexcept {
  const std::uint8_t a = addr >> 24, b = addr >> 16 & 0xff;
  if (a == 127) return true;
  if (addr == 0 || addr == 0xffffffff) return true;
  if ((a & 0xF0) == 0xE0) return true;              // multicast
  if (a == 169 && b == 254) return true;            // link-local
  if (a == 10) return true;                         // private
  if (a == 100 && (b & 0xC0) == 0x40) return true;  // shared address space, home of the mesh
  if (a == 172 && (b & 0xF0) == 0x10) return true;  // private
  if (a == 192 && b == 168) return true;            // private
  return false;
}

}  // namespace

const std::string* exit_peer_for(const DataPlane& dp, std::uint32_t destination) noexcept {
  if (!dp.exit_node) return nullptr;
  if (is_excluded_range(destination)) return nullptr;
  // Its text equals the exit's only when the exit's text is canonical.
  if (destination == dp.exit_node_addr) return nullptr;
  // Any port, either kind of path; IPv6 candidates are not counted.
  if (dp.candidate_ipv4.contains(destination)) return nullptr;
  if (!dp.exit_entry || *dp.exit_entry == dp.node_id) return nullptr;
  return &*dp.exit_entry;
}

std::optional<std::string> choose_exit_peer(const DataPlane& dp, const IpAddr& destination) {
  if (destination.v6) return std::nullopt;
  const std::string* exit = exit_peer_for(dp, ipv4_bits(std::span(destination.bytes).first<4>()));
  if (!exit) return std::nullopt;
  return *exit;
}

}  // namespace quellmar::dataplane
