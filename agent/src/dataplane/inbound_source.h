// Cryptokey routing for decrypted packets: a peer may only send from the addresses that outbound
// routing would send to it, so an authenticated peer cannot pose as another peer, as this host or
// as a local network.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quellmar::dataplane {

struct DataPlane;

// Whether a packet decrypted from `node_id`'s tunnel may be handed to the adapter: it is IPv4 and
// its source routes back to `node_id` (through `by_mesh_ip`, else as a destination the exit choice
// gives to that peer). Anything else, IPv6 and runts included, is refused. Changes nothing.
bool inbound_source_allowed(const DataPlane& dp, std::string_view node_id,
                            std::span<const std::uint8_t> packet);

}  // namespace quellmar::dataplane
