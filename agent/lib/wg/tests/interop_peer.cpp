// One end of the interoperability test: a tunnel driven over a real UDP socket, speaking ICMP through
// it. `serve` answers echo requests until it has answered --expect of them; `ping` sends --count
// echo requests one at a time, then a burst of --burst, and waits for every reply.
// Exit status 0 when everything expected arrived, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wg/tests/peer_args.h"
#include "wg/tunnel.h"

namespace {

using namespace quellmar::wg;
using quellmar::wg::test::parse_endpoint;
using quellmar::wg::test::parse_key;
using Clock = std::chrono::steady_clock;

struct Options {
  Key32 private_key{};
  Key32 peer_public{};
  sockaddr_in listen{};
  sockaddr_in peer{};
  std::uint32_t local_ip = 0;
  std::uint32_t remote_ip = 0;
  std::string mode;
  int count = 3;
  int burst = 0;
  int expect = 0;
  int timeout_s = 20;
};

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }

// An IPv4 packet carrying ICMP of `type` with the given identifier, sequence and payload.
std::vector<std::uint8_t> icmp_packet(std::uint32_t src, std::uint32_t dst, std::uint8_t type,
                                      std::uint16_t id, std::uint16_t seq, const std::uint8_t* payload,
                                      std::size_t len) {
  std::vector<std::uint8_t> p(28 + len);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 1;
  put32(&p[12], src);
  put32(&p[16], dst);
  put16(&p[10], checksum(p.data(), 20));
  p[20] = type;
  put16(&p[24], id);
  put16(&p[26], seq);
  if (len) std::memcpy(&p[28], payload, len);
  put16(&p[22], checksum(&p[20], 8 + len));
  return p;
}

class Peer {
 public:
  Peer(const Options& o) : o_(o), tunnel_(o.private_key, o.peer_public, 7) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Room for a whole burst of replies while the burst is still being sent (needs root, as the test runs).
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&o.listen), sizeof o.listen) != 0) {
      std::perror("bind");
      std::exit(1);
    }
  }
  ~Peer() { close(fd_); }

  void send(std::span<const std::uint8_t> d) {
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&o_.peer), sizeof o_.peer);
  }

  void send_packet(const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> out(std::max<std::size_t>(packet.size() + DATA_OVERHEAD, 1500));
    TunnResult r = tunnel_.encapsulate(packet, out);
    if (r.kind == TunnResult::Kind::WriteToNetwork) {
      // Held back while a handshake runs, or sent whole: never padded.
      if (r.data.size() != packet.size() + DATA_OVERHEAD && r.data.size() != HANDSHAKE_INITIATION_SIZE) {
        std::fprintf(stderr, "unexpected data message size %zu for packet of %zu\n", r.data.size(),
                     packet.size());
        bad_ = true;
      }
      send(r.data);
    }
  }

  // Waits for datagrams up to `ms` and handles them; runs the timers every 250 ms.
  void pump(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<std::uint8_t> in(2048), out(1500), timer_out(2048);
    while (true) {
      auto now = Clock::now();
      if (now >= next_tick_) {
        next_tick_ = now + std::chrono::milliseconds(250);
        TunnResult r = tunnel_.update_timers(timer_out);
        if (r.kind == TunnResult::Kind::WriteToNetwork) send(r.data);
      }
      if (now >= until) return;
      int wait = static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::min(until, next_tick_) - now)
                         .count()) +
                 1;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, wait) <= 0) continue;
      while (true) {
        ssize_t n = recv(fd_, in.data(), in.size(), MSG_DONTWAIT);
        if (n < 0) break;
        std::span<const std::uint8_t> datagram(in.data(), static_cast<std::size_t>(n));
        while (true) {
          TunnResult r = tunnel_.decapsulate(datagram, out);
          datagram = {};
          if (r.kind == TunnResult::Kind::WriteToNetwork) {
            send(r.data);
            continue;
          }
          if (r.kind == TunnResult::Kind::WriteToTunnelV4)
            on_packet(std::vector<std::uint8_t>(r.data.begin(), r.data.end()));
          if (r.kind == TunnResult::Kind::Err)
            std::fprintf(stderr, "decapsulate: %s\n", std::string(to_string(r.error)).c_str());
          break;
        }
      }
      if (done()) return;
    }
  }

  void on_packet(const std::vector<std::uint8_t> p) {
    if (p.size() < 28 || p[9] != 1 || get32(&p[16]) != o_.local_ip) return;
    const std::size_t ihl = (p[0] & 15) * 4u;
    if (p.size() < ihl + 8) return;
    const std::uint8_t* icmp = &p[ihl];
    if (icmp[0] == 8) {  // echo request: answer with the same identifier, sequence and data
      send_packet(icmp_packet(o_.local_ip, get32(&p[12]), 0, get16(icmp + 4), get16(icmp + 6), icmp + 8,
                              p.size() - ihl - 8));
      ++answered_;
    } else if (icmp[0] == 0 && get16(icmp + 4) == ID) {
      replies_.insert(get16(icmp + 6));
    }
  }

  bool done() const {
    if (o_.mode == "serve") return answered_ >= o_.expect;
    return replies_.size() >= waiting_for_;
  }

  int serve() {
    pump(o_.timeout_s * 1000);
    std::printf("answered %d echo requests\n", answered_);
    return answered_ >= o_.expect && !bad_ ? 0 : 1;
  }

  int ping() {
    std::uint8_t data[56];
    for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i);
    const auto deadline = Clock::now() + std::chrono::seconds(o_.timeout_s);
    std::uint16_t seq = 0;
    // The first request goes out before any session exists: it is held back and released by the handshake.
    for (int i = 0; i < o_.count; ++i) {
      ++seq;
      waiting_for_ = seq;
      send_packet(icmp_packet(o_.local_ip, o_.remote_ip, 8, ID, seq, data, sizeof data));
      while (!done() && Clock::now() < deadline) pump(200);
      if (!done()) {
        std::printf("no reply to echo request %u\n", seq);
        return 1;
      }
    }
    std::printf("%d single echo requests answered\n", o_.count);
    if (o_.burst > 0) {
      std::vector<std::uint8_t> big(1000);
      for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
      // At most WINDOW unanswered: wireguard-go's socket keeps the kernel's default receive buffer,
      // which a free-running burst of full-size datagrams overflows.
      const std::size_t first = seq;
      for (int i = 0; i < o_.burst && Clock::now() < deadline; ++i) {
        while (seq - first - (replies_.size() - o_.count) >= WINDOW && Clock::now() < deadline) {
          waiting_for_ = replies_.size() + 1;
          pump(200);
        }
        ++seq;
        send_packet(icmp_packet(o_.local_ip, o_.remote_ip, 8, ID, seq, big.data(), big.size()));
      }
      waiting_for_ = first + o_.burst;
      while (!done() && Clock::now() < deadline) pump(200);
      std::printf("burst: %zu of %d replies\n", replies_.size() - o_.count, o_.burst);
      if (!done()) return 1;
    }
    return bad_ ? 1 : 0;
  }

 private:
  static constexpr std::uint16_t ID = 0x5157;
  static constexpr std::size_t WINDOW = 64;
  const Options& o_;
  Tunnel tunnel_;
  int fd_ = -1;
  Clock::time_point next_tick_ = Clock::now();
  int answered_ = 0;
  std::set<std::uint16_t> replies_;
  std::size_t waiting_for_ = 0;
  bool bad_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    bool ok = true;
    if (k == "--private")
      ok = parse_key(v.c_str(), o.private_key);
    else if (k == "--peer-public")
      ok = parse_key(v.c_str(), o.peer_public);
    else if (k == "--listen")
      ok = parse_endpoint(v, o.listen);
    else if (k == "--peer")
      ok = parse_endpoint(v, o.peer);
    else if (k == "--local-ip" || k == "--remote-ip") {
      in_addr a;
      ok = inet_pton(AF_INET, v.c_str(), &a) == 1;
      (k == "--local-ip" ? o.local_ip : o.remote_ip) = ntohl(a.s_addr);
    } else if (k == "--mode")
      o.mode = v;
    else if (k == "--count")
      o.count = std::stoi(v);
    else if (k == "--burst")
      o.burst = std::stoi(v);
    else if (k == "--expect")
      o.expect = std::stoi(v);
    else if (k == "--timeout")
      o.timeout_s = std::stoi(v);
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "bad argument %s %s\n", k.c_str(), v.c_str());
      return 2;
    }
  }
  Peer peer(o);
  return o.mode == "serve" ? peer.serve() : peer.ping();
}
