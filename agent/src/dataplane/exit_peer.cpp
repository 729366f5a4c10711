#include "dataplane/exit_peer.h"

#include <algorithm>

#include "dataplane/records.h"

namespace quellmar::dataplane {

namespace {

// Ranges that stay on this host or its local networks, never the exit's business.
bool is_excluded_range(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  if (a == 127) return true;
  if ((a == 0 && b == 0 && c == 0 && d == 0) || (a == 255 && b == 255 && c == 255 && d == 255)) return true;
  if ((a & 0xF0) == 0xE0) return true;              // multicast
  if (a == 169 && b == 254) return true;            // link-local
  if (a == 10) return true;                         // private
  if (a == 100 && (b & 0xC0) == 0x40) return true;  // shared address space, home of the mesh
  if (a == 172 && (b & 0xF0) == 0x10) return true;  // private
  if (a == 192 && b == 168) return true;            // private
  return false;
}

// Any port, either kind of path; IPv6 candidates never match.
bool is_some_candidate(const DataPlane& dp, const IpAddr& dst) {
  for (const auto& [id, session] : dp.sessions)
    for (const auto& path : session.candidates)
      if (!path.addr.ip.v6 &&
          std::equal(dst.bytes.begin(), dst.bytes.begin() + 4, path.addr.ip.bytes.begin()))
        return true;
  return false;
}

}  // namespace

std::optional<std::string> choose_exit_peer(const DataPlane& dp, const IpAddr& destination) {
  if (!dp.exit_node) return std::nullopt;
  if (destination.v6) return std::nullopt;
  const auto& b = destination.bytes;
  if (is_excluded_range(b[0], b[1], b[2], b[3])) return std::nullopt;
  if (to_string(destination) == *dp.exit_node) return std::nullopt;
  if (is_some_candidate(dp, destination)) return std::nullopt;
  auto it = dp.by_mesh_ip.find(*dp.exit_node);
  if (it == dp.by_mesh_ip.end()) return std::nullopt;
  if (it->second == dp.node_id) return std::nullopt;
  return it->second;
}

}  // namespace quellmar::dataplane
