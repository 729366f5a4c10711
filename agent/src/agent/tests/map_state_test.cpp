/*
 * Tests the map state. `apply_delta` treats a version as stale unless it is present and greater by
 * (lease epoch, version), and applies changes in order keyed by the peer's own node ID. `MapPeer`
 * keeps every field of the wire peer. `PeerTable` keeps its keys valid across replacement, erase
 * and move. `peers_by_node_id` keeps the later of two duplicates.
 */
#include "agent/map_state.h"

#include <gtest/gtest.h>

namespace quellmar::agent {
namespace {

v1::Peer peer(std::string id, std::string host = "h") {
  v1::Peer p;
  p.node_id = std::move(id);
  p.hostname = std::move(host);
  return p;
}

v1::PeerChange upsert(v1::Peer p, std::string change_id = "") {
  return {v1::PeerChangeOp::Upsert, std::move(change_id), std::move(p)};
}
v1::PeerChange remove(std::string id) { return {v1::PeerChangeOp::Remove, std::move(id), std::nullopt}; }

v1::Delta delta(std::optional<v1::Version> v, std::vector<v1::PeerChange> changes = {}) {
  v1::Delta d;
  d.version = v;
  d.changes = std::move(changes);
  return d;
}

// The epoch decides first and the version only breaks ties. For example, (5,9) ← (4,100) is stale,
// and (UINT64_MAX,0) ← (1,UINT64_MAX) is stale. A missing incoming version is always stale. A
// missing stored version accepts any present one, even (0,0).
TEST(ApplyDelta, StalenessByEpochThenVersion) {
  struct Case {
    std::optional<v1::Version> stored;
    std::optional<v1::Version> incoming;
    bool stale;
  } cases[] = {
      {v1::Version{5, 9}, v1::Version{5, 9}, true},
      {v1::Version{5, 9}, v1::Version{5, 10}, false},
      {v1::Version{5, 9}, v1::Version{6, 1}, false},
      {v1::Version{5, 9}, v1::Version{4, 100}, true},
      {v1::Version{5, 9}, v1::Version{5, 8}, true},
      {v1::Version{5, 9}, std::nullopt, true},
      {std::nullopt, std::nullopt, true},
      {std::nullopt, v1::Version{0, 0}, false},
      {std::nullopt, v1::Version{0, 1}, false},
      {v1::Version{UINT64_MAX, 0}, v1::Version{1, UINT64_MAX}, true},
      {v1::Version{1, UINT64_MAX - 1}, v1::Version{1, UINT64_MAX}, false},
  };
  for (const auto& c : cases) {
    MapState s;
    s.version = c.stored;
    s.peers.upsert(peer("x"));
    // Every delta removes "x", so "x" survives exactly when the delta is stale, and a stale delta
    // also leaves the stored version untouched.
    bool stale = apply_delta(s, delta(c.incoming, {remove("x")}));
    EXPECT_EQ(stale, c.stale) << v1::debug_text(c.stored) << " <- " << v1::debug_text(c.incoming);
    EXPECT_EQ(s.peers.count("x"), stale ? 1u : 0u);
    EXPECT_EQ(s.version, stale ? c.stored : c.incoming);
  }
}

TEST(ApplyDelta, ChangesInOrder) {
  struct Case {
    const char* name;
    std::vector<v1::PeerChange> changes;
    std::vector<std::string> want_ids;
  } cases[] = {
      {"remove then upsert keeps the peer", {remove("a"), upsert(peer("a", "new"))}, {"a", "b"}},
      {"upsert then remove leaves none", {upsert(peer("a", "new")), remove("a")}, {"b"}},
      {"upsert stored under the peer's own id", {upsert(peer("c"), "zzz")}, {"a", "b", "c"}},
      {"upsert without peer", {{v1::PeerChangeOp::Upsert, "q", std::nullopt}}, {"a", "b"}},
      {"remove of an unknown id", {remove("nope")}, {"a", "b"}},
      {"ops 0 and 3 do nothing",
       {{v1::PeerChangeOp::Unspecified, "a", std::nullopt},
        {static_cast<v1::PeerChangeOp>(3), "b", peer("z")}},
       {"a", "b"}},
      {"remove matches the id exactly", {remove("A"), remove("a ")}, {"a", "b"}},
  };
  for (auto& c : cases) {
    MapState s;
    // Each case starts from peers a and b with no version. The (1,1) delta is therefore never
    // stale, and only the changes decide the result.
    s.peers = peers_by_node_id({peer("a"), peer("b")});
    // The cases show that changes apply in list order, and that an upsert is stored under the
    // peer's `node_id`, not the change's ID. An upsert without a peer, ops 0 and 3, and removes of
    // unknown or differently cased IDs change nothing.
    EXPECT_FALSE(apply_delta(s, delta(v1::Version{1, 1}, c.changes))) << c.name;
    std::vector<std::string> ids;
    for (auto& [k, v] : s.peers) {
      // Every table key must equal the stored peer's node ID.
      EXPECT_EQ(k, v.node_id());
      ids.emplace_back(k);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want_ids) << c.name;
    EXPECT_EQ(s.version, (v1::Version{1, 1})) << c.name;
  }
}

TEST(MapPeer, KeepsEveryFieldOfTheRecord) {
  v1::Peer full;
  full.node_id = "node-7";
  full.wg_public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  full.mesh_ip = "100.64.0.7";
  full.endpoints = {{v1::EndpointKind::Host, "192.0.2.7:51820", 100},
                    {v1::EndpointKind::Relay, "[2001:db8::1]:3478", 0},
                    {static_cast<v1::EndpointKind>(-5), "", UINT32_MAX}};
  full.allowed_ips = {"100.64.0.7/32", "", "10.0.0.0/8"};
  full.hostname = "h\xc3\xa9te";
  v1::Peer long_texts = full;
  long_texts.hostname = std::string(70000, 'x');
  long_texts.endpoints[0].addr = std::string(300, '1');
  v1::Peer only_id;
  only_id.node_id = "n";
  // Round-trips a full record, very long texts, an out-of-range endpoint kind, an empty address,
  // UINT32_MAX priority, a record with only an ID, and an empty peer.
  for (const v1::Peer& p : {full, long_texts, only_id, v1::Peer{}}) {
    const MapPeer m(p);
    EXPECT_EQ(m.peer(), p);
    EXPECT_EQ(m.node_id(), p.node_id);
    EXPECT_EQ(m.wg_public_key(), p.wg_public_key);
    EXPECT_EQ(m.mesh_ip(), p.mesh_ip);
    EXPECT_EQ(m.hostname(), p.hostname);
    ASSERT_EQ(m.endpoint_count(), p.endpoints.size());
    std::size_t i = 0;
    m.for_each_endpoint([&](const MapPeer::Endpoint& e) {
      EXPECT_EQ(e.kind, p.endpoints[i].kind);
      EXPECT_EQ(e.priority, p.endpoints[i].priority);
      EXPECT_EQ(e.addr, p.endpoints[i].addr);
      ++i;
    });
    EXPECT_TRUE(m == MapPeer(p));
  }
  v1::Peer other = full;
  other.allowed_ips.pop_back();
  // Equality covers `allowed_ips`, so dropping one entry makes the peers differ.
  EXPECT_FALSE(MapPeer(full) == MapPeer(other));
}

TEST(PeerTable, AnUpsertReplacesThePeerAndItsKey) {
  // The key views the stored block, so the replaced peer's key must not outlive it.
  PeerTable t;
  t.upsert(peer("a", "first"));
  t.upsert(peer("b"));
  // Fifty replacements of the same ID check that each new key views the newly stored block.
  for (int i = 0; i < 50; ++i) t.upsert(peer("a", "v" + std::to_string(i)));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("a").hostname(), "v49");
  for (const auto& [id, p] : t) EXPECT_EQ(id, p.node_id());
  EXPECT_TRUE(t.erase("a"));
  // A second erase of the same ID reports false.
  EXPECT_FALSE(t.erase("a"));
  EXPECT_EQ(t.count("a"), 0u);
  // After a move, lookups by key still work in the new table.
  PeerTable moved = std::move(t);
  EXPECT_EQ(moved.at("b").node_id(), "b");
}

TEST(PeersByNodeId, LaterDuplicateWins) {
  // "a" appears twice, and the second record ("second") is the one kept.
  auto t = peers_by_node_id({peer("a", "first"), peer("b"), peer("a", "second")});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("a").hostname(), "second");
}

}  // namespace
}  // namespace quellmar::agent
