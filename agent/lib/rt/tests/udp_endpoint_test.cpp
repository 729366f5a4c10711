/*
 * Checks that converting a socket address to a Boost.Asio UDP endpoint and back keeps every field
 * equality compares: the scope id, the IPv4-mapped form, extreme ports and the IPv6 flow label.
 */
#include <gtest/gtest.h>

#include "rt/udp_endpoint.h"

namespace quellmar {
namespace {

TEST(UdpEndpoint, RoundTripsEveryFieldThatTakesPartInEquality) {
  const char* texts[] = {"192.0.2.7:51820",    "0.0.0.0:0",         "255.255.255.255:65535",
                         "[2001:db8::1]:3478", "[fe80::1%7]:51820", "[::ffff:192.0.2.7]:1"};
  for (const char* text : texts) {
    auto addr = *parse_socket_addr(text);
    EXPECT_EQ(from_udp_endpoint(to_udp_endpoint(addr)), addr) << text;
    EXPECT_EQ(to_string(from_udp_endpoint(to_udp_endpoint(addr))), text) << text;
  }
  auto labelled = *parse_socket_addr("[2001:db8::1]:3478");
  // The flow label is set directly on the parsed value and must come back equal after the round
  // trip.
  labelled.flowinfo = 0x000abcde;
  EXPECT_EQ(from_udp_endpoint(to_udp_endpoint(labelled)), labelled);

  // An IPv4 address must become a v4 endpoint, not an IPv4-mapped IPv6 one.
  auto ep = to_udp_endpoint(*parse_socket_addr("192.0.2.7:51820"));
  EXPECT_TRUE(ep.address().is_v4());
  EXPECT_EQ(ep.address().to_string(), "192.0.2.7");
  EXPECT_EQ(ep.port(), 51820);
}

}  // namespace
}  // namespace quellmar
