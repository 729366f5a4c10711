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
    s.peers["x"] = peer("x");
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
    s.peers = peers_by_node_id({peer("a"), peer("b")});
    EXPECT_FALSE(apply_delta(s, delta(v1::Version{1, 1}, c.changes))) << c.name;
    std::vector<std::string> ids;
    for (auto& [k, v] : s.peers) {
      EXPECT_EQ(k, v.node_id);
      ids.push_back(k);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want_ids) << c.name;
    EXPECT_EQ(s.version, (v1::Version{1, 1})) << c.name;
  }
}

TEST(PeersByNodeId, LaterDuplicateWins) {
  auto t = peers_by_node_id({peer("a", "first"), peer("b"), peer("a", "second")});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("a").hostname, "second");
}

}  // namespace
}  // namespace quellmar::agent
