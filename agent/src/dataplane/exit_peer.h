// Which peer, if any, takes a packet for an address outside the mesh: the configured exit peer,
// unless the destination is local, special-purpose, private, the exit itself or one of the peers'
// own endpoints (which must keep reaching them directly, not through the tunnel).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rt/net_addr.h"

namespace quellmar::dataplane {

struct DataPlane;

// The exit peer's node id for an IPv4 destination, or none. Reads `exit_node`, `node_id`, the exit
// peer's entry of `by_mesh_ip` (`exit_entry`) and the sessions' candidates (`candidate_ipv4`);
// changes nothing. An IPv6 destination gives none.
std::optional<std::string> choose_exit_peer(const DataPlane& dp, const IpAddr& destination);
// The same for the packet path: by the address as a number (ipv4_bits), the node id where the data
// plane holds it, no copy.
const std::string* exit_peer_for(const DataPlane& dp, std::uint32_t destination) noexcept;

}  // namespace quellmar::dataplane
