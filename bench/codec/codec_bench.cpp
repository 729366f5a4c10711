// Times decode and encode of a MapSnapshot with 1,000 peers (3 endpoints and 2 allowed IPs each)
// against libprotobuf's generated code, and prints ours/libprotobuf for each. Both sides start from
// nothing every iteration: a fresh message to parse into, a fresh buffer to serialize into.
//
// Rounds alternate between the four measurements so that noise from a shared machine spreads over
// all of them; the median round of each is compared.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "quellmar_ref.pb.h"
#include "wire/codec.h"

namespace {

using namespace quellmar;
using Clock = std::chrono::steady_clock;

v1::MapSnapshot make_snapshot(int peers) {
  v1::MapSnapshot s;
  s.version = v1::Version{7, 123456};
  s.self_mesh_ip = "100.64.0.1";
  for (int i = 0; i < peers; ++i) {
    const int a = (i >> 8) & 0xFF, b = i & 0xFF;
    v1::Peer p;
    p.node_id = fmt::format("node-{:06d}", i);
    p.wg_public_key = fmt::format("{:0>43}=", fmt::format("k{}AbCdEfGhIjKlMnOpQrStUvWxYz", i));
    p.mesh_ip = fmt::format("100.64.{}.{}", a, b);
    p.endpoints = {
        v1::Endpoint{v1::EndpointKind::Host, fmt::format("192.168.{}.{}:51820", a, b), 100},
        v1::Endpoint{v1::EndpointKind::Srflx, fmt::format("203.0.113.{}:{}", b, 40000 + i), 50},
        v1::Endpoint{v1::EndpointKind::Relay, "198.51.100.10:3478", 10},
    };
    p.allowed_ips = {fmt::format("100.64.{}.{}/32", a, b), fmt::format("10.{}.{}.0/24", a, b)};
    p.hostname = fmt::format("host-{}", i);
    s.peers.push_back(std::move(p));
  }
  return s;
}

// Keeps a result alive past the optimizer.
template <class T>
void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

template <class F>
double time_round(int iterations, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / iterations;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const v1::MapSnapshot snapshot = make_snapshot(1000);
  const std::vector<std::uint8_t> bytes = wire::encode(snapshot);

  quellmar_ref::v1::MapSnapshot reference;
  if (!reference.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    std::fprintf(stderr, "codec_bench: libprotobuf rejects our encoding\n");
    return 1;
  }
  std::string ref_bytes;
  reference.SerializeToString(&ref_bytes);
  auto back = wire::decode<v1::MapSnapshot>(bytes);
  if (ref_bytes != std::string(bytes.begin(), bytes.end()) || !back.ok() || !(*back == snapshot)) {
    std::fprintf(stderr, "codec_bench: the two codecs disagree\n");
    return 1;
  }

  auto ours_decode = [&] {
    auto r = wire::decode<v1::MapSnapshot>(bytes);
    keep(r);
  };
  auto ref_decode = [&] {
    quellmar_ref::v1::MapSnapshot m;
    m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    keep(m);
  };
  // Not the compared figure: libprotobuf reusing one message (its allocations survive Clear()).
  quellmar_ref::v1::MapSnapshot reused;
  auto ref_decode_reused = [&] {
    reused.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    keep(reused);
  };
  auto ours_encode = [&] {
    auto out = wire::encode(snapshot);
    keep(out);
  };
  auto ref_encode = [&] {
    std::string out;
    reference.SerializeToString(&out);
    keep(out);
  };

  constexpr int ROUNDS = 21;
  constexpr int ITERATIONS = 40;
  for (int i = 0; i < 5; ++i) ours_decode(), ref_decode(), ours_encode(), ref_encode();
  std::vector<double> od, rd, rr, oe, re;
  for (int r = 0; r < ROUNDS; ++r) {
    od.push_back(time_round(ITERATIONS, ours_decode));
    rd.push_back(time_round(ITERATIONS, ref_decode));
    rr.push_back(time_round(ITERATIONS, ref_decode_reused));
    oe.push_back(time_round(ITERATIONS, ours_encode));
    re.push_back(time_round(ITERATIONS, ref_encode));
  }
  const double d_ours = median(od), d_ref = median(rd), e_ours = median(oe), e_ref = median(re);
  std::printf("codec MapSnapshot: 1000 peers, %zu bytes\n", bytes.size());
  std::printf("codec decode: ours %.1f us, libprotobuf %.1f us\n", d_ours, d_ref);
  std::printf("codec decode: libprotobuf into a reused message %.1f us\n", median(rr));
  std::printf("codec encode: ours %.1f us, libprotobuf %.1f us\n", e_ours, e_ref);
  std::printf("codec decode ratio (ours/libprotobuf): %.2f\n", d_ours / d_ref);
  std::printf("codec encode ratio (ours/libprotobuf): %.2f\n", e_ours / e_ref);
  return 0;
}
