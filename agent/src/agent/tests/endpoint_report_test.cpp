/*
 * Table test of `compose_endpoints`. Each case gives an optional public IP, the bound local
 * address, and optional reflexive and relay addresses, together with the expected list of (kind,
 * address, priority). `entries` projects the message endpoints onto `Entry`, so whole lists
 * compare with one `EXPECT_EQ`.
 */
#include "agent/endpoint_report.h"

#include <gtest/gtest.h>

namespace quellmar::agent {
namespace {

// The defaulted equality lets vectors of entries be compared and printed as one value.
struct Entry {
  v1::EndpointKind kind;
  std::string addr;
  std::uint32_t priority;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::vector<Entry> entries(const std::vector<v1::Endpoint>& eps) {
  std::vector<Entry> out;
  for (const auto& e : eps) out.push_back({e.kind, e.addr, e.priority});
  return out;
}

// Return `nullopt` for unparsable text. The loop dereferences `sa(c.local)`, so every local
// address in the table must parse.
std::optional<SocketAddr> sa(const char* s) { return parse_socket_addr(s); }
std::optional<IpAddr> ip(const char* s) { return parse_ip_addr(s); }

TEST(EndpointReport, Composition) {
  using K = v1::EndpointKind;
  // Expected rules, read from the table: a public IP takes the local port and gives Host at 100
  // (IPv6 in brackets). An unspecified local address alone gives nothing, while a concrete one is
  // reported as Host. A reflexive address gives Srflx at 110 only when it differs from the local
  // one. A relay gives Relay at 10. The order is Host, Srflx, Relay.
  struct Case {
    const char* name;
    std::optional<IpAddr> public_ip;
    const char* local;
    std::optional<SocketAddr> srflx;
    std::optional<SocketAddr> relay;
    std::vector<Entry> want;
  } cases[] = {
      {"relay only (the desktop's configuration)",
       {},
       "0.0.0.0:51820",
       {},
       sa("192.0.2.50:3478"),
       {{K::Relay, "192.0.2.50:3478", 10}}},
      {"public IPv4 with the bound port",
       ip("192.0.2.7"),
       "0.0.0.0:51820",
       {},
       {},
       {{K::Host, "192.0.2.7:51820", 100}}},
      {"public IPv6 in brackets",
       ip("2001:db8::7"),
       "0.0.0.0:51820",
       {},
       {},
       {{K::Host, "[2001:db8::7]:51820", 100}}},
      {"srflx equal to local gives no entry",
       {},
       "192.0.2.9:4000",
       sa("192.0.2.9:4000"),
       {},
       {{K::Host, "192.0.2.9:4000", 100}}},
      {"srflx differing",
       {},
       "0.0.0.0:4000",
       sa("198.51.100.1:4001"),
       {},
       {{K::Srflx, "198.51.100.1:4001", 110}}},
      {"all three in order",
       ip("192.0.2.7"),
       "0.0.0.0:5",
       sa("198.51.100.1:6"),
       sa("192.0.2.50:3478"),
       {{K::Host, "192.0.2.7:5", 100}, {K::Srflx, "198.51.100.1:6", 110}, {K::Relay, "192.0.2.50:3478", 10}}},
      {"nothing at all", {}, "0.0.0.0:5", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entries(compose_endpoints(c.public_ip, *sa(c.local), c.srflx, c.relay)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quellmar::agent
