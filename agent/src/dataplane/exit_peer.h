// Which peer, if any, takes a packet for an address outside the mesh: the configured exit peer,
// unless the destination is local, special-purpose, private, the exit itself or one of the peers'
// own endpoints (which must keep reaching them directly, not through the tunnel).
#pragma once

#include <optional>
#include <string>

#include "rt/net_addr.h"

namespace quellmar::dataplane {

struct DataPlane;

// The exit peer's node id for an IPv4 destination, or none. Reads `exit_node`, `node_id`,
// `by_mesh_ip` and the sessions' candidates; changes nothing. An IPv6 destination gives none.
std::optional<std::string> choose_exit_peer(const DataPlane& dp, const IpAddr& destination);

}  // namespace quellmar::dataplane
