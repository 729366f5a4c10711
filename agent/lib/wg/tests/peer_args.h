// Command-line values of the engine's test peers: keys in hex, IPv4 endpoints as "a.b.c.d:port".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "wg/tunnel.h"

namespace quellmar::wg::test {

inline bool parse_key(const char* hex, Key32& k) {
  if (std::strlen(hex) != 64) return false;
  for (int i = 0; i < 32; ++i) {
    unsigned v;
    if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    k[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

inline bool parse_endpoint(const std::string& s, sockaddr_in& a) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1))));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) == 1;
}

}  // namespace quellmar::wg::test
