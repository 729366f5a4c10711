/*
 * Builds the endpoint list reported to the control plane from the bound socket, an optional public
 * IP and optional server-reflexive and relay addresses, each tagged with its fixed priority.
 */
#include "agent/endpoint_report.h"

namespace quellmar::agent {

std::vector<v1::Endpoint> compose_endpoints(const std::optional<IpAddr>& public_ip, const SocketAddr& local,
                                            const std::optional<SocketAddr>& srflx,
                                            const std::optional<SocketAddr>& relay) {
  std::vector<v1::Endpoint> out;
  if (public_ip) {
    SocketAddr host{*public_ip, local.port, 0, 0};
    out.push_back({v1::EndpointKind::Host, to_string(host), HOST_PRIORITY});
  } else if (!local.ip.is_unspecified()) {
    out.push_back({v1::EndpointKind::Host, to_string(local), HOST_PRIORITY});
  }
  if (srflx && *srflx != local) out.push_back({v1::EndpointKind::Srflx, to_string(*srflx), SRFLX_PRIORITY});
  if (relay) out.push_back({v1::EndpointKind::Relay, to_string(*relay), RELAY_PRIORITY});
  return out;
}

}  // namespace quellmar::agent
