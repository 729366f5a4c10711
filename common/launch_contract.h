// What the desktop program and the agent agree on when one starts the other: the backend keyword,
// the variable names and the agent's file name. Both programs include this header; nothing else is
// shared between them.
#pragma once

namespace quellmar {

// QUELLMAR_WG_BACKEND selects the userspace WireGuard data plane exactly when it equals this text.
inline constexpr const char USERSPACE_WG_KEYWORD[] = "userspace";

inline constexpr const char ENV_SERVER[] = "QUELLMAR_SERVER";
inline constexpr const char ENV_JOIN_CODE[] = "QUELLMAR_JOIN_CODE";
inline constexpr const char ENV_HOSTNAME[] = "QUELLMAR_HOSTNAME";
inline constexpr const char ENV_AGENT_RUN_SECS[] = "QUELLMAR_AGENT_RUN_SECS";
inline constexpr const char ENV_WG_BACKEND[] = "QUELLMAR_WG_BACKEND";
inline constexpr const char ENV_STUN_ADDR[] = "QUELLMAR_STUN_ADDR";
inline constexpr const char ENV_RELAY_ADDR[] = "QUELLMAR_RELAY_ADDR";
inline constexpr const char ENV_TUN[] = "QUELLMAR_TUN";
inline constexpr const char ENV_WG_PORT[] = "QUELLMAR_WG_PORT";
inline constexpr const char ENV_PUBLIC_IP[] = "QUELLMAR_PUBLIC_IP";
inline constexpr const char ENV_EXIT_NODE[] = "QUELLMAR_EXIT_NODE";

// The fixed values the desktop program writes beside the connection details.
inline constexpr const char LAUNCH_WG_PORT[] = "51820";
inline constexpr const char LAUNCH_HOSTNAME[] = "win-client";
inline constexpr const char LAUNCH_TUN[] = "1";
inline constexpr const char LAUNCH_ARGUMENT[] = "up";

// The agent's file name inside the "resources" folder beside the desktop executable.
inline constexpr const char AGENT_FOLDER[] = "resources";
inline constexpr const char AGENT_FILE_NAME[] = "quellmar-agent";

}  // namespace quellmar
