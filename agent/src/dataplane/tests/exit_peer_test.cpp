#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "dataplane/exit_peer.h"
#include "dataplane/ipv4_text.h"
#include "dataplane/records.h"

namespace quellmar::dataplane {
namespace {

namespace asio = boost::asio;

PeerPath direct(const char* text) { return {PeerPath::Direct, *parse_socket_addr(text)}; }
PeerPath relay(const char* text) { return {PeerPath::Relay, *parse_socket_addr(text)}; }

struct Mesh {
  std::optional<std::string> exit_node;
  std::vector<std::pair<std::string, std::string>> by_mesh_ip;
  std::vector<std::pair<std::string, std::vector<PeerPath>>> sessions;
};

class ExitPeer : public ::testing::Test {
 protected:
  DataPlane make(const Mesh& mesh) {
    DataPlaneInit init;
    init.node_id = "self";
    init.exit_node = mesh.exit_node;
    DataPlane dp(asio::ip::udp::socket(io_), std::move(init));
    for (const auto& [ip, id] : mesh.by_mesh_ip) insert_mesh_ip(dp, ip, id);
    for (const auto& [id, candidates] : mesh.sessions) {
      Session s;
      s.candidates = candidates;
      count_candidates(dp, candidates, true);
      dp.sessions.emplace(id, std::move(s));
    }
    return dp;
  }

  std::optional<std::string> choose(const DataPlane& dp, const char* dst) {
    return choose_exit_peer(dp, *parse_ip_addr(dst));
  }

  asio::io_context io_;
};

const Mesh MESH = {
    "100.64.0.9",
    {{"100.64.0.9", "exit"}, {"100.64.0.1", "self"}, {"100.64.0.2", "other"}},
    {{"exit",
      {direct("198.51.100.20:51820"), relay("203.0.113.5:3478"), direct("[2001:db8::7]:1"),
       direct("[::ffff:198.18.5.5]:1")}},
     {"other", {direct("192.0.2.50:4000")}}},
};

TEST_F(ExitPeer, AddressRangesAtTheirEdges) {
  auto dp = make(MESH);
  struct Case {
    const char* dst;
    bool to_exit;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"126.255.255.255", true},  {"127.0.0.1", false},
      {"127.255.255.255", false}, {"128.0.0.0", true},        {"0.0.0.0", false},
      {"0.0.0.1", true},          {"0.255.255.255", true},    {"255.255.255.255", false},
      {"255.255.255.254", true},  {"240.0.0.1", true},        {"223.255.255.255", true},
      {"224.0.0.1", false},       {"239.255.255.255", false}, {"169.253.0.1", true},
      {"169.254.0.0", false},     {"169.254.10.1", false},    {"169.255.0.1", true},
      {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
      {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.1", false},
      {"100.127.255.254", false}, {"100.128.0.1", true},      {"172.15.255.255", true},
      {"172.16.0.1", false},      {"172.31.255.255", false},  {"172.32.0.1", true},
      {"192.167.255.255", true},  {"192.168.0.1", false},     {"192.168.255.255", false},
      {"192.169.0.0", true},
  };
  for (const auto& c : cases) {
    auto got = choose(dp, c.dst);
    EXPECT_EQ(got, c.to_exit ? std::optional<std::string>("exit") : std::nullopt) << c.dst;
  }
}

TEST_F(ExitPeer, PeersOwnEndpointsStayOffTheExit) {
  auto dp = make(MESH);
  EXPECT_EQ(choose(dp, "198.51.100.20"), std::nullopt);  // direct candidate of the exit, any port
  EXPECT_EQ(choose(dp, "203.0.113.5"), std::nullopt);    // the relay, as listed among candidates
  EXPECT_EQ(choose(dp, "192.0.2.50"), std::nullopt);     // another peer's candidate
  EXPECT_EQ(choose(dp, "198.51.100.21"), "exit");
  // IPv6 candidates never match, not even on their leading bytes or a mapped IPv4 address.
  EXPECT_EQ(choose(dp, "32.1.13.184"), "exit");
  EXPECT_EQ(choose(dp, "198.18.5.5"), "exit");
}

TEST_F(ExitPeer, ExitNodeConfiguration) {
  // Without an exit node nothing goes out, not even a plain public address.
  Mesh none = MESH;
  none.exit_node.reset();
  EXPECT_EQ(choose(make(none), "8.8.8.8"), std::nullopt);

  // An exit outside the mesh range: its own address is not sent to it.
  Mesh outside = MESH;
  outside.exit_node = "198.18.0.9";
  outside.by_mesh_ip.push_back({"198.18.0.9", "exit"});
  auto dp = make(outside);
  EXPECT_EQ(choose(dp, "198.18.0.9"), std::nullopt);
  EXPECT_EQ(choose(dp, "198.18.0.10"), "exit");

  Mesh unknown = MESH;
  unknown.exit_node = "100.64.0.77";
  EXPECT_EQ(choose(make(unknown), "8.8.8.8"), std::nullopt);

  Mesh empty_text = MESH;
  empty_text.exit_node = "";
  EXPECT_EQ(choose(make(empty_text), "8.8.8.8"), std::nullopt);

  Mesh own = MESH;
  own.exit_node = "100.64.0.1";
  EXPECT_EQ(choose(make(own), "8.8.8.8"), std::nullopt);

  // Whether the exit has a session is the caller's test, not this one's.
  Mesh no_session = MESH;
  no_session.sessions.clear();
  EXPECT_EQ(choose(make(no_session), "8.8.8.8"), "exit");
}

// The exit's address is compared as text: a text that is not canonical dotted decimal is never a
// destination's, and the exit peer is the one whose mesh address is that very text.
TEST_F(ExitPeer, ExitAndMeshAddressTextsAreComparedAsTheyAre) {
  Mesh odd = MESH;
  odd.exit_node = "198.18.0.09";
  odd.by_mesh_ip = {{"198.18.0.09", "exit"}, {"198.18.0.9", "other"}};
  auto dp = make(odd);
  EXPECT_EQ(choose(dp, "8.8.8.8"), "exit");
  EXPECT_EQ(choose(dp, "198.18.0.9"), "exit") << "not the exit's own text";

  // The canonical text of the same address is another peer's: no exit.
  Mesh other = MESH;
  other.exit_node = "198.18.0.09";
  other.by_mesh_ip = {{"198.18.0.9", "exit"}};
  EXPECT_EQ(choose(make(other), "8.8.8.8"), std::nullopt);

  // The entry for the exit's text is written and erased as a table of texts would have it: the later
  // write wins, and erasing that text erases it whichever peer wrote it.
  Mesh twice = MESH;
  twice.by_mesh_ip.push_back({"100.64.0.9", "other"});
  dp = make(twice);
  EXPECT_EQ(choose(dp, "8.8.8.8"), "other");
  erase_mesh_ip(dp, "100.64.0.9");
  EXPECT_EQ(choose(dp, "8.8.8.8"), std::nullopt);
  EXPECT_FALSE(dp.by_mesh_ip.contains(ipv4_bits(std::array<std::uint8_t, 4>{100, 64, 0, 9})));
}

TEST(Ipv4Text, OnlyTheCanonicalTextGivesAnAddress) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> addr;
  } cases[] = {
      {"0.0.0.0", 0},
      {"100.64.0.2", 0x64400002},
      {"255.255.255.255", 0xffffffff},
      {"1.2.3.4", 0x01020304},
      {"100.64.0.02", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.+4", std::nullopt},
      {"", std::nullopt},
      {"::ffff:1.2.3.4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_ipv4(c.text), c.addr) << c.text;
  // Every address's own text comes back to it.
  for (std::uint64_t a = 0; a <= 0xffffffff; a += 0x01010101 / 7) {
    const auto addr = static_cast<std::uint32_t>(a);
    const std::array<std::uint8_t, 4> b{
        static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
        static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)};
    EXPECT_EQ(canonical_ipv4(ipv4_text(b)), addr) << ipv4_text(b);
    EXPECT_EQ(ipv4_bits(b), addr);
  }
}

TEST_F(ExitPeer, IPv6DestinationGivesNone) {
  auto dp = make(MESH);
  EXPECT_EQ(choose(dp, "2001:db8::99"), std::nullopt);
}

}  // namespace
}  // namespace quellmar::dataplane
