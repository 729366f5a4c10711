/*
 * Logs the peer set instead of configuring anything: one summary line with the own address and the
 * peer count, then one line per peer with its host name and mesh address.
 */
#include "wireguard/logging_backend.h"

#include "rt/log.h"

namespace quellmar::wireguard {

void reconcile_logging(std::string_view self_ip, const std::vector<dataplane::PeerSummary>& peers) {
  constexpr const char TARGET[] = "quellmar_agent::wireguard";
  log::info(TARGET, "WireGuard reconcile (logging)", {{"self_ip", self_ip}, {"peers", peers.size()}});
  for (const auto& p : peers) log::info(TARGET, "  peer", {{"host", p.hostname}, {"ip", p.mesh_ip}});
}

}  // namespace quellmar::wireguard
