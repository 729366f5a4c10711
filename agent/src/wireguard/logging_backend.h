// The WireGuard backend used without the userspace data plane: it only writes the peer set to the log.
#pragma once

#include <string_view>
#include <vector>

#include "dataplane/peer_config.h"

namespace quellmar::wireguard {

void reconcile_logging(std::string_view self_ip, const std::vector<dataplane::PeerSummary>& peers);

}  // namespace quellmar::wireguard
