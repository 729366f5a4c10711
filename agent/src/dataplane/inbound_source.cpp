#include "dataplane/inbound_source.h"

#include "dataplane/exit_peer.h"
#include "dataplane/ipv4_text.h"
#include "dataplane/records.h"

namespace quellmar::dataplane {

namespace {
constexpr std::size_t IPV4_HEADER_MIN = 20;
constexpr std::size_t IPV4_SOURCE_OFFSET = 12;
}  // namespace

bool inbound_source_allowed(const DataPlane& dp, std::string_view node_id,
                            std::span<const std::uint8_t> packet) {
  // No peer has an IPv6 address on the mesh, so no IPv6 source can be one a peer may use.
  if (packet.size() < IPV4_HEADER_MIN || (packet[0] >> 4) != 4) return false;
  const std::uint32_t source = ipv4_bits(packet.subspan<IPV4_SOURCE_OFFSET, 4>());
  // The same two steps, in the same order, as the choice of a peer for a destination read from the
  // adapter, so both directions agree on which peer owns an address.
  if (auto it = dp.by_mesh_ip.find(source); it != dp.by_mesh_ip.end()) return it->second == node_id;
  const std::string* exit = exit_peer_for(dp, source);
  return exit && *exit == node_id;
}

}  // namespace quellmar::dataplane
