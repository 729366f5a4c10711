/*
 * Checks interface_config without a device. It must derive the prefix length from a contiguous
 * IPv4 netmask, and it must copy the address, netmask, MTU, up state and name. It must reject
 * non-IPv4 addresses or masks, masks that are not contiguous, and names that are empty or longer
 * than 15 bytes, each with its exact message.
 */
#include <gtest/gtest.h>

#include "tundev/tun_device.h"

namespace quellmar::tundev {
namespace {

// Dereferences the parse result, so every literal here must be a valid address.
IpAddr ip(const char* text) { return *parse_ip_addr(text); }

TEST(InterfaceConfig, AppliesAddressPrefixFromNetmaskMtuAndUp) {
  struct Case {
    const char* address;
    const char* netmask;
    std::uint32_t mtu;
    InterfaceConfig expected;
  };
  const Case cases[] = {
      {"100.64.0.1", "255.192.0.0", 1280, {"wintun", {100, 64, 0, 1}, {255, 192, 0, 0}, 10, 1280, true}},
      {"100.127.255.254",
       "255.192.0.0",
       1280,
       {"wintun", {100, 127, 255, 254}, {255, 192, 0, 0}, 10, 1280, true}},
      {"10.1.2.3", "255.255.255.0", 1500, {"wintun", {10, 1, 2, 3}, {255, 255, 255, 0}, 24, 1500, true}},
      {"192.0.2.1", "255.255.255.255", 68, {"wintun", {192, 0, 2, 1}, {255, 255, 255, 255}, 32, 68, true}},
      {"192.0.2.1", "0.0.0.0", 9000, {"wintun", {192, 0, 2, 1}, {0, 0, 0, 0}, 0, 9000, true}},
      {"192.0.2.1", "128.0.0.0", 1280, {"wintun", {192, 0, 2, 1}, {128, 0, 0, 0}, 1, 1280, true}},
      {"192.0.2.1",
       "255.255.255.254",
       1280,
       {"wintun", {192, 0, 2, 1}, {255, 255, 255, 254}, 31, 1280, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.netmask);
    // Aggregate order is address, netmask, mtu, up; the name keeps its default of "wintun".
    auto config = interface_config({ip(c.address), ip(c.netmask), c.mtu, true});
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(*config, c.expected);
  }
}

TEST(InterfaceConfig, KeepsNameAndDownState) {
  auto config = interface_config({ip("100.64.0.1"), ip("255.192.0.0"), 1280, false, "qm0"});
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->name, "qm0");
  EXPECT_FALSE(config->up);
  EXPECT_EQ(TunSettings{}.name, "wintun");
}

TEST(InterfaceConfig, RejectsWhatThePlatformCannotApply) {
  struct Case {
    TunSettings settings;
    const char* error;
  };
  const Case cases[] = {
      {{ip("fd00::1"), ip("255.192.0.0"), 1280, true}, "tun address fd00::1 is not IPv4"},
      {{ip("100.64.0.1"), ip("ffff:ffc0::"), 1280, true}, "tun netmask ffff:ffc0:: is not IPv4"},
      {{ip("100.64.0.1"), ip("255.0.255.0"), 1280, true}, "tun netmask 255.0.255.0 is not contiguous"},
      {{ip("100.64.0.1"), ip("0.0.0.1"), 1280, true}, "tun netmask 0.0.0.1 is not contiguous"},
      {{ip("100.64.0.1"), ip("255.192.0.0"), 1280, true, ""}, "tun interface name is empty"},
      {{ip("100.64.0.1"), ip("255.192.0.0"), 1280, true, "sixteen-bytes-xx"},
       "tun interface name \"sixteen-bytes-xx\" is longer than 15 bytes"},
  };
  for (const auto& c : cases) {
    auto config = interface_config(c.settings);
    ASSERT_FALSE(config.ok()) << c.error;
    EXPECT_EQ(config.error(), c.error);
  }
  // Fifteen bytes is the longest name that passes; the sixteen-byte name above fails.
  EXPECT_TRUE(interface_config({ip("100.64.0.1"), ip("255.192.0.0"), 1280, true, "fifteen-bytes-x"}).ok());
}

}  // namespace
}  // namespace quellmar::tundev
