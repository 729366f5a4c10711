// The endpoints this agent reports to the control plane once its data plane is bound.
#pragma once

#include <optional>
#include <vector>

#include "rt/net_addr.h"
#include "wire/messages.h"

namespace quellmar::agent {

inline constexpr std::uint32_t HOST_PRIORITY = 100;
inline constexpr std::uint32_t SRFLX_PRIORITY = 110;
inline constexpr std::uint32_t RELAY_PRIORITY = 10;

// In order: the host entry (the public IP with the bound port, else the bound address unless it is
// the unspecified address), the server-reflexive entry when it differs from the bound address, the
// relay entry. The list may be empty.
std::vector<v1::Endpoint> compose_endpoints(const std::optional<IpAddr>& public_ip, const SocketAddr& local,
                                            const std::optional<SocketAddr>& srflx,
                                            const std::optional<SocketAddr>& relay);

}  // namespace quellmar::agent
