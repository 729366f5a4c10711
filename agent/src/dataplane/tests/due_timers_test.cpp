// The timer pass through the due queue against running every session's timers. Sessions with real
// peers on our engine over loopback, on a simulated clock, scripted at random: links that fail and
// come back, traffic both ways, peers that leave, come back and change keys, ticks and long pauses.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dataplane/data_plane.h"
#include "dataplane/due_timers.h"
#include "dataplane/pipeline.h"
#include "dataplane/records.h"
#include "dataplane/tests/test_support.h"
#include "dataplane/wg_sessions.h"
#include "rt/log.h"
#include "rt/udp_endpoint.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {
namespace {

namespace asio = boost::asio;
using namespace test_support;
using asio::ip::udp;
using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

Bytes ipv4_packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::size_t len) {
  Bytes p(len, 0x5a);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

struct Lines {
  std::map<std::string, std::size_t> count;
  Lines() {
    log::install_sink([this](const std::string& l) {
      // "<time> <LEVEL> <target>: <message>[ fields]": keep level, target and message.
      std::string rest = l.substr(l.find(' ') + 1);
      rest.pop_back();
      if (auto f = rest.find(" node="); f != std::string::npos) rest.resize(f);
      ++count[rest];
    });
  }
  ~Lines() { log::install_sink({}); }
  std::size_t of(const std::string& s) const {
    auto it = count.find(s);
    return it == count.end() ? 0 : it->second;
  }
};

// One peer: its end of the tunnel on our engine, its socket, and how its link behaves now.
struct Peer {
  std::string id;
  std::array<std::uint8_t, 4> mesh;
  Keys keys;
  std::unique_ptr<udp::socket> sock, alt;  // alt: a second path, listed now and then
  bool alt_listed = false;
  std::unique_ptr<wg::Tunnel> tunnel;
  bool listed = true;
  double loss_to_us = 0, loss_to_peer = 0, rate_us = 0, rate_peer = 0;
};

class DueTimersRun {
 public:
  // With `workers`, the data plane's pipeline computes its initiations there.
  DueTimersRun(std::uint32_t seed, std::size_t peers, unsigned workers = 0) : rng_(seed) {
    DataPlaneInit init;
    init.node_id = "m";
    init.static_private = SecretKey32(own_.priv);
    init.static_public = own_.pub;
    init.clock = [t = now_] { return *t; };
    dp_ = std::make_unique<DataPlane>(udp::socket(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
                                      std::move(init));
    if (workers) enable_pipeline(*dp_, workers);
    for (std::size_t i = 0; i < peers; ++i) {
      Peer p;
      // Half the peers sort before "m" and initiate; we initiate to the other half.
      p.id = (i % 2 ? "a" : "x") + std::to_string(i);
      p.mesh = {100, 64, 1, static_cast<std::uint8_t>(i + 1)};
      p.sock = std::make_unique<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      p.sock->set_option(asio::socket_base::receive_buffer_size(1 << 20));
      p.sock->non_blocking(true);
      p.alt = std::make_unique<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      p.alt->non_blocking(true);
      p.tunnel = make_tunnel(p, i);
      peers_.push_back(std::move(p));
    }
    publish();
  }

  // One step of the script; then the invariant.
  void step(int n) {
    if (n % 150 == 0) new_phase();
    const auto r = rng_() % 100;
    advance(r < 85   ? std::chrono::nanoseconds(250ms)
            : r < 97 ? std::chrono::nanoseconds(std::chrono::milliseconds(rng_() % 6000))
                     : std::chrono::nanoseconds(std::chrono::seconds(10 + rng_() % 200)));
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      Peer& p = peers_[i];
      if (chance(p.rate_us)) {
        handle_tun_packet(*dp_, ipv4_packet({100, 64, 0, 1}, p.mesh, 20 + rng_() % 1200));
        check();
      }
      if (chance(p.rate_peer)) {
        auto out = p.tunnel->encapsulate(ipv4_packet(p.mesh, {100, 64, 0, 1}, 20 + rng_() % 1200), buf_);
        if (out.kind == wg::TunnResult::Kind::WriteToNetwork) to_us(p, out.data);
      }
    }
    if (chance(0.02)) publish();  // also initiates again to the sessions that expired
    if (chance(0.01)) {
      Peer& p = peers_[rng_() % peers_.size()];
      p.listed = !p.listed;
      publish();
    }
    if (chance(0.004)) {
      Peer& p = peers_[rng_() % peers_.size()];
      p.keys = Keys();
      p.tunnel = make_tunnel(p, 50 + rng_() % 1000);
      publish();
    }
    exchange();
    for (Peer& p : peers_) {
      auto out = p.tunnel->update_timers(buf_);
      if (out.kind == wg::TunnResult::Kind::WriteToNetwork) to_us(p, out.data);
    }
    exchange();
    tick();
    exchange();
  }

  // The pass of one tick through the queue; then every session it left out must find nothing to
  // do at this moment, which makes the tick the same as running every session's timers.
  void tick() {
    pass_ = *now_;
    dp_->due_timers.begin_pass(pass_);
    std::unordered_set<const SessionEntry*> visited;
    while (SessionEntry* e = dp_->due_timers.next_due()) {
      ASSERT_TRUE(visited.insert(e).second) << "visited twice in one pass: " << e->first;
      run_session_timers(*dp_, *e);
      check();
    }
    // What went to the workers is sent: the same pass as in line.
    drain_handshakes(*dp_);
    check();
    visits += visited.size();
    slots += dp_->sessions.size();
    for (auto& e : dp_->sessions) {
      if (visited.contains(&e) || !e.second.tunnel) continue;
      auto r = e.second.tunnel->update_timers(buf_);
      ASSERT_EQ(r.kind, wg::TunnResult::Kind::Done) << e.first << " was left out of the pass";
    }
    check();
  }

  // Every session is queued no later than its tunnel's deadline (or the next pass, when that is
  // already due), and the queue holds that entry; stale entries stay bounded.
  void check() {
    for (auto& e : dp_->sessions) {
      if (!e.second.tunnel) continue;
      const Time deadline = e.second.tunnel->next_timer_deadline();
      if (deadline == DueTimers::NOT_QUEUED) continue;
      ASSERT_LE(e.second.timer_due, std::max(deadline, pass_ + 1ns)) << e.first;
      ASSERT_TRUE(dp_->due_timers.holds(e)) << e.first;
    }
    ASSERT_LE(dp_->due_timers.size(), 2 * dp_->sessions.size() + 65);
  }

  DataPlane& dp() { return *dp_; }
  std::size_t visits = 0, slots = 0;

 private:
  bool chance(double p) { return std::uniform_real_distribution<>(0, 1)(rng_) < p; }

  std::unique_ptr<wg::Tunnel> make_tunnel(const Peer& p, std::size_t index) {
    return std::make_unique<wg::Tunnel>(p.keys.priv, own_.pub, static_cast<std::uint32_t>(100 + index),
                                        [t = now_] { return *t; });
  }

  void advance(std::chrono::nanoseconds d) { *now_ += d; }

  void new_phase() {
    const double losses[] = {0, 0, 0.3, 1};
    const double rates[] = {0, 0, 0.05, 0.5};
    for (Peer& p : peers_) {
      p.loss_to_us = losses[rng_() % 4];
      p.loss_to_peer = losses[rng_() % 4];
      p.rate_us = rates[rng_() % 4];
      p.rate_peer = rates[rng_() % 4];
    }
  }

  void publish() {
    std::vector<PeerConfig> set;
    for (Peer& p : peers_) {
      if (!p.listed) continue;
      std::vector<PeerPath> candidates{{PeerPath::Direct, from_udp_endpoint(p.sock->local_endpoint())}};
      // Now and then a second path, in either order: a change of candidates, and a path the peer
      // may be heard on that a later list drops again.
      p.alt_listed = chance(0.3);
      if (p.alt_listed) {
        candidates.insert(chance(0.5) ? candidates.begin() : candidates.end(),
                          {PeerPath::Direct, from_udp_endpoint(p.alt->local_endpoint())});
      }
      char mesh[16];
      std::snprintf(mesh, sizeof mesh, "%u.%u.%u.%u", p.mesh[0], p.mesh[1], p.mesh[2], p.mesh[3]);
      set.push_back(PeerConfig{p.id, mesh, std::move(candidates), p.keys.pub});
    }
    apply_peer_set(*dp_, std::move(set));
    check();
  }

  void to_us(Peer& p, std::span<const std::uint8_t> datagram) {
    if (chance(p.loss_to_us)) return;
    const udp::socket& from = p.alt_listed && chance(0.3) ? *p.alt : *p.sock;
    handle_datagram(*dp_, Bytes(datagram.begin(), datagram.end()), from_udp_endpoint(from.local_endpoint()));
    check();
  }

  std::vector<std::pair<Peer*, udp::socket*>> arrivals() {
    std::vector<std::pair<Peer*, udp::socket*>> all;
    for (Peer& p : peers_) all.insert(all.end(), {{&p, p.sock.get()}, {&p, p.alt.get()}});
    return all;
  }

  // What we queued goes out; each peer takes what reached it and answers, until the wire is quiet.
  void exchange() {
    for (int round = 0; round < 8; ++round) {
      if (dp_->pipeline) {
        drain_handshakes(*dp_);
        hand_over_outbox(*dp_);
        wait_for_sent(*dp_);
      }
      while (dp_->outbox.flush(dp_->socket.native_handle()) == rt::UdpSendBatch::Flush::WouldBlock) {
      }
      bool moved = false;
      for (auto [p, sock] : arrivals()) {
        for (;;) {
          std::array<std::uint8_t, 2048> in;
          udp::endpoint from;
          boost::system::error_code ec;
          const std::size_t n = sock->receive_from(asio::buffer(in), from, 0, ec);
          if (ec) break;
          moved = true;
          if (chance(p->loss_to_peer)) continue;
          std::span<const std::uint8_t> input(in.data(), n);
          for (;;) {
            auto out = p->tunnel->decapsulate(input, buf_);
            input = {};
            if (out.kind != wg::TunnResult::Kind::WriteToNetwork) break;
            to_us(*p, Bytes(out.data.begin(), out.data.end()));
          }
        }
      }
      if (!moved) return;
    }
  }

  std::mt19937 rng_;
  asio::io_context io_;
  std::shared_ptr<Time> now_ = std::make_shared<Time>(Time{} + 1000h);
  Time pass_ = Time::min();
  Keys own_;
  std::unique_ptr<DataPlane> dp_;
  std::vector<Peer> peers_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(2048);
};

// The queue on its own: sessions that are only their queued times.
class DueTimersQueue : public ::testing::Test {
 protected:
  SessionEntry& add(const std::string& id) { return *sessions.emplace(id, Session()).first; }
  // The ids a pass at `at` gives, in order.
  std::vector<std::string> pass(Time at) {
    q.begin_pass(at);
    std::vector<std::string> ids;
    while (SessionEntry* e = q.next_due()) ids.push_back(e->first);
    return ids;
  }
  using V = std::vector<std::string>;
  const Time t0 = Time{} + 1000h;
  SessionTable sessions;
  DueTimers q;
};

TEST_F(DueTimersQueue, EachSessionOnceFromItsTimeAndEarlierWins) {
  auto &a = add("a"), &b = add("b"), &c = add("c");
  q.schedule(a, t0 + 10s);
  q.schedule(b, t0 + 5s);
  q.schedule(c, t0 + 20s);
  q.schedule(c, t0 + 30s);  // later: no entry, it stays at 20 s
  EXPECT_EQ(q.size(), 3u);
  q.schedule(c, DueTimers::NOT_QUEUED);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(pass(t0 + 5s - 1ns), V{});
  EXPECT_EQ(pass(t0 + 10s), (V{"b", "a"}));
  EXPECT_EQ(a.second.timer_due, DueTimers::NOT_QUEUED);
  q.schedule(c, t0 + 15s);  // earlier: the entry at 20 s goes stale
  EXPECT_EQ(pass(t0 + 16s), V{"c"});
  EXPECT_EQ(pass(t0 + 60s), V{}) << "the stale entry is no visit";
  EXPECT_EQ(q.size(), 0u);
}

TEST_F(DueTimersQueue, WhatFallsDueDuringAPassWaitsForTheNext) {
  auto &a = add("a"), &b = add("b");
  q.schedule(a, t0 + 1s);
  q.begin_pass(t0 + 2s);
  ASSERT_EQ(q.next_due(), &a);
  // Queued again while the pass runs, already due or due at once: the next pass takes it.
  q.schedule(a, t0 + 1s);
  q.schedule(b, Time::min());
  EXPECT_EQ(q.next_due(), nullptr);
  auto next = pass(t0 + 2s + 1ns);
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, (V{"a", "b"}));
}

TEST_F(DueTimersQueue, StaleEntriesStayBoundedAndNoneOutlivesItsSession) {
  std::vector<SessionEntry*> all;
  for (int i = 0; i < 5; ++i) all.push_back(&add("s" + std::to_string(i)));
  // Deadlines that keep moving earlier, and a session that comes back to the same time after each
  // visit: both leave stale entries behind.
  for (int round = 0; round < 400; ++round) {
    q.schedule(*all[4], t0 + 2000s);
    for (int i = 0; i < 4; ++i)
      q.schedule(*all[i], t0 + 1000s - std::chrono::seconds(round) + std::chrono::milliseconds(i));
    q.schedule(*all[4], t0 + std::chrono::seconds(round));
    ASSERT_EQ(pass(t0 + std::chrono::seconds(round)), V{"s4"}) << round;
    ASSERT_LE(q.size(), 2 * 5 + 64 + 1);
  }
  q.schedule(*all[4], t0 + 2000s);
  for (auto* e : all) EXPECT_TRUE(q.holds(*e)) << e->first;
  EXPECT_EQ(pass(t0 + 700s), (V{"s0", "s1", "s2", "s3"}));
  EXPECT_EQ(pass(t0 + 3000s), V{"s4"});

  // Removed sessions: the queue is made anew from the table, and the others keep their times.
  for (auto* e : all) q.schedule(*e, t0 + 4000s);
  sessions.erase("s1");
  sessions.erase("s3");
  q.rebuild(sessions);
  EXPECT_EQ(q.size(), 3u);
  auto got = pass(t0 + 4000s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (V{"s0", "s2", "s4"}));
}

// A session that comes back to the same time after each visit holds several entries of that time;
// compaction keeps one.
TEST_F(DueTimersQueue, CompactionKeepsOneEntryPerSession) {
  auto &a = add("a"), &b = add("b");
  for (int round = 1; round <= 30; ++round) {
    q.schedule(a, t0 + 1000s);
    q.schedule(a, t0 + std::chrono::seconds(round));
    ASSERT_EQ(pass(t0 + std::chrono::seconds(round)), V{"a"});
  }
  q.schedule(a, t0 + 1000s);
  ASSERT_EQ(q.size(), 31u);
  std::size_t least = q.size();
  for (int i = 0; i < 100; ++i) {
    q.schedule(b, t0 + 900s - std::chrono::seconds(i));
    least = std::min(least, q.size());
  }
  EXPECT_EQ(least, 2u);
  EXPECT_TRUE(q.holds(a));
  EXPECT_EQ(pass(t0 + 1000s), (V{"b", "a"}));
  EXPECT_EQ(q.size(), 0u);
}

class DueTimersWorkers : public ::testing::TestWithParam<unsigned> {};

TEST_P(DueTimersWorkers, ATickThroughTheQueueIsATickOfEverySession) {
  ASSERT_GE(sodium_init(), 0);
  Lines lines;
  std::size_t visits = 0, slots = 0, handshakes = 0;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    DueTimersRun run(seed, 12, GetParam());
    for (int n = 0; n < 2500; ++n) {
      run.step(n);
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed << " step " << n;
        return;
      }
    }
    visits += run.visits;
    slots += run.slots;
    handshakes += run.dp().handshakes_done;
  }
  // Every rule of the engine's timers fired somewhere, and sessions expired and were made anew.
  for (auto line :
       {" WARN wg::timers: HANDSHAKE(REKEY_TIMEOUT)",
        " WARN wg::timers: HANDSHAKE(KEEPALIVE + REKEY_TIMEOUT)",
        " WARN wg::timers: HANDSHAKE(REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT (on receive))",
        "ERROR wg::timers: CONNECTION_EXPIRED(REKEY_ATTEMPT_TIME)",
        "ERROR wg::timers: CONNECTION_EXPIRED(REJECT_AFTER_TIME * 3)",
        " INFO quellmar_agent::dataplane: WireGuard session expired; recreated"})
    EXPECT_GT(lines.of(line), 0u) << line;
  EXPECT_GT(handshakes, 20u);
  // And the pass visited a small share of what a walk of every session would have.
  EXPECT_LT(visits * 4, slots) << visits << " of " << slots;
}

INSTANTIATE_TEST_SUITE_P(InitiationsOn, DueTimersWorkers, ::testing::Values(0u, 2u),
                         [](const auto& info) { return info.param ? "Workers" : "PacketThread"; });

}  // namespace
}  // namespace quellmar::dataplane

namespace quellmar::dataplane {
namespace {

// With a budget of nothing each step of a pass runs one session's timers. What is served between
// the steps (here a peer's handshake) is answered before the rest of the pass, and the pass still
// visits each due session once; the next tick finds nothing due.
TEST(DueTimers, APassSpreadOverStepsServesDatagramsInBetween) {
  ASSERT_GE(sodium_init(), 0);
  Lines lines;
  asio::io_context io;
  auto now = std::make_shared<Time>(Time{} + 1000h);
  auto clock = [now] { return *now; };
  Keys own, real;
  DataPlaneInit init;
  init.node_id = "m";
  init.static_private = SecretKey32(own.priv);
  init.static_public = own.pub;
  init.clock = clock;
  DataPlane dp(udp::socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)), std::move(init));
  dp.step_budget = 0ns;
  udp::socket sink(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket peer_sock(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  peer_sock.non_blocking(true);
  const SocketAddr peer_addr = from_udp_endpoint(peer_sock.local_endpoint());
  auto flush = [&] {
    while (dp.outbox.flush(dp.socket.native_handle()) == rt::UdpSendBatch::Flush::WouldBlock) {
    }
  };

  constexpr std::size_t UNREACHABLE = 20;
  std::vector<Keys> keys(UNREACHABLE);
  std::vector<PeerConfig> set;
  for (std::size_t i = 0; i < UNREACHABLE; ++i)
    set.push_back({"x" + std::to_string(i),
                   "",
                   {{PeerPath::Direct, from_udp_endpoint(sink.local_endpoint())}},
                   keys[i].pub});
  set.push_back({"a", "100.64.0.2", {{PeerPath::Direct, peer_addr}}, real.pub});  // it initiates
  apply_peer_set(dp, set);
  while (!dp.initiations_due.empty()) send_due_initiations(dp);
  flush();
  const std::string retry = " WARN wg::timers: HANDSHAKE(REKEY_TIMEOUT)";
  ASSERT_EQ(lines.of(" INFO quellmar_agent::dataplane: sent WireGuard handshake initiation to candidates"),
            UNREACHABLE);

  *now += 6s;  // every retry is due
  begin_tick(dp);
  ASSERT_FALSE(continue_tick(dp));
  EXPECT_EQ(lines.of(retry), 1u);

  wg::Tunnel peer(real.priv, own.pub, 7, clock);
  std::vector<std::uint8_t> buf(2048);
  auto r = peer.encapsulate({}, buf);
  ASSERT_EQ(r.kind, wg::TunnResult::Kind::WriteToNetwork);
  handle_datagram(dp, Bytes(r.data.begin(), r.data.end()), peer_addr);
  flush();
  std::array<std::uint8_t, 2048> in;
  udp::endpoint from;
  const std::size_t n = peer_sock.receive_from(asio::buffer(in), from);
  r = peer.decapsulate(std::span<const std::uint8_t>(in.data(), n), buf);
  EXPECT_EQ(r.kind, wg::TunnResult::Kind::WriteToNetwork) << "the response, then the keepalive";
  EXPECT_EQ(dp.handshakes_done, 1u);
  EXPECT_EQ(lines.of(retry), 1u) << "answered within the pass";

  std::size_t steps = 1;
  while (!continue_tick(dp)) ++steps;
  EXPECT_EQ(lines.of(retry), UNREACHABLE);
  EXPECT_GE(steps, UNREACHABLE);
  *now += 250ms;
  begin_tick(dp);
  EXPECT_TRUE(continue_tick(dp));
  EXPECT_EQ(lines.of(retry), UNREACHABLE);
}

}  // namespace
}  // namespace quellmar::dataplane
