/*
 * Checks how config_from_env turns environment variables into an AgentConfig, feeding each test a
 * map through a lookup function instead of the process environment. The cases pin down the
 * defaults, strict number parsing, how text is kept, exact-match switches and address parsing.
 * Most tables set several variables to one value, so a single case checks several fields at once.
 */
#include <gtest/gtest.h>

#include <map>

#include "config.h"
#include "launch_contract.h"

namespace quellmar::agent {
namespace {

// A name missing from the map reads as unset (nullopt), while a name present with an empty value
// is still set, which Texts relies on.
AgentConfig config_with(std::map<std::string, std::string> vars) {
  return config_from_env([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Config, DefaultsWhenNothingIsSet) {
  auto c = config_with({});
  EXPECT_EQ(c.server, "http://127.0.0.1:50051");
  EXPECT_EQ(c.join_code, "");
  EXPECT_EQ(c.hostname, "agent");
  EXPECT_EQ(c.agent_version, "0.1.0");
  EXPECT_FALSE(c.run_secs);
  EXPECT_FALSE(c.userspace_backend);
  EXPECT_FALSE(c.stun_addr);
  EXPECT_FALSE(c.relay_addr);
  EXPECT_FALSE(c.tun_enabled);
  EXPECT_EQ(c.wg_port, 0);
  EXPECT_FALSE(c.public_ip);
  EXPECT_FALSE(c.exit_node);
}

// '+51820' is accepted with its plus sign, while a trailing blank, a minus sign, hex and a
// fraction are refused. '65536' fits the seconds but not the 16-bit port, so the port stays 0.
// 18446744073709551615 is the largest seconds value taken, and one more is refused.
TEST(Config, Numbers) {
  struct Case {
    std::string value;
    std::uint16_t port;
    std::optional<std::uint64_t> secs;
  } cases[] = {
      {"+51820", 51820, 51820},
      {"51820", 51820, 51820},
      {"51820 ", 0, std::nullopt},
      {"65536", 0, 65536},
      {"-1", 0, std::nullopt},
      {"0x10", 0, std::nullopt},
      {"0", 0, 0},
      {"1.5", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"18446744073709551615", 0, 18446744073709551615ull},
      {"18446744073709551616", 0, std::nullopt},
      {"\xff\xfe", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables get the same text, so one value checks the 16-bit port and the 64-bit seconds
    // together.
    auto cfg = config_with({{"QUELLMAR_WG_PORT", c.value}, {"QUELLMAR_AGENT_RUN_SECS", c.value}});
    EXPECT_EQ(cfg.wg_port, c.port) << "'" << c.value << "'";
    EXPECT_EQ(cfg.run_secs, c.secs) << "'" << c.value << "'";
  }
}

// Empty text is kept as given rather than replaced by the default, blanks around the join code are
// not trimmed, and an empty exit node counts as none.
TEST(Config, Texts) {
  auto c = config_with({{"QUELLMAR_SERVER", ""},
                        {"QUELLMAR_HOSTNAME", ""},
                        {"QUELLMAR_JOIN_CODE", " j "},
                        {"QUELLMAR_EXIT_NODE", ""}});
  EXPECT_EQ(c.server, "");
  EXPECT_EQ(c.hostname, "");
  EXPECT_EQ(c.join_code, " j ");
  EXPECT_FALSE(c.exit_node);
  c = config_with({{"QUELLMAR_EXIT_NODE", "100.64.0.9"}, {"QUELLMAR_SERVER", "https://cp.example:443"}});
  EXPECT_EQ(c.exit_node, "100.64.0.9");
  EXPECT_EQ(c.server, "https://cp.example:443");
  // Not valid text: counts as unset, the default applies.
  c = config_with({{"QUELLMAR_SERVER", "http://\xc3\x28"}, {"QUELLMAR_HOSTNAME", "\x80"}});
  EXPECT_EQ(c.server, "http://127.0.0.1:50051");
  EXPECT_EQ(c.hostname, "agent");
}

// Only the exact keyword and exactly "1" switch anything on: other letter cases, a trailing blank,
// "true" or "01" leave both off.
TEST(Config, Switches) {
  struct Case {
    std::string backend;
    std::string tun;
    bool userspace;
    bool tun_enabled;
  } cases[] = {
      {USERSPACE_WG_KEYWORD, "1", true, true},
      {"Userspace", "true", false, false},
      {"USERSPACE", "01", false, false},
      {std::string(USERSPACE_WG_KEYWORD) + " ", "1 ", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    auto cfg = config_with({{"QUELLMAR_WG_BACKEND", c.backend}, {"QUELLMAR_TUN", c.tun}});
    EXPECT_EQ(cfg.userspace_backend, c.userspace) << c.backend;
    EXPECT_EQ(cfg.tun_enabled, c.tun_enabled) << c.tun;
  }
}

// STUN and relay take only a numeric address with a port, IPv6 in brackets. The public IP takes
// only a bare numeric address, so host names, brackets without a port and a leading blank are
// refused everywhere.
TEST(Config, Addresses) {
  struct Case {
    std::string value;
    bool socket_ok;
    bool ip_ok;
  } cases[] = {
      {"192.0.2.1:3478", true, false},      {"[2001:db8::1]:3478", true, false},
      {"192.0.2.7", false, true},           {"2001:db8::7", false, true},
      {"[2001:db8::7]", false, false},      {"192.0.2.7:51820", true, false},
      {"relay.example:3478", false, false}, {"localhost", false, false},
      {" 192.0.2.7", false, false},
  };
  for (const auto& c : cases) {
    auto cfg = config_with(
        {{"QUELLMAR_STUN_ADDR", c.value}, {"QUELLMAR_RELAY_ADDR", c.value}, {"QUELLMAR_PUBLIC_IP", c.value}});
    EXPECT_EQ(cfg.stun_addr.has_value(), c.socket_ok) << c.value;
    EXPECT_EQ(cfg.relay_addr.has_value(), c.socket_ok) << c.value;
    EXPECT_EQ(cfg.public_ip.has_value(), c.ip_ok) << c.value;
  }
  // An IPv6 relay address prints back in the bracketed form it was given in.
  auto cfg = config_with({{"QUELLMAR_RELAY_ADDR", "[2001:db8::1]:3478"}});
  EXPECT_EQ(to_string(*cfg.relay_addr), "[2001:db8::1]:3478");
}

}  // namespace
}  // namespace quellmar::agent
