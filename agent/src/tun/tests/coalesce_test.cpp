// Which queued segments merge, and the packet they merge into, checked as the kernel checks it.
#include "tun/coalesce.h"

#include <gtest/gtest.h>

namespace quellmar::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// TCP/IPv4 from 100.64.0.2:8080 to 100.64.0.1:49153 with a 12-byte option block, ACK set.
Bytes segment(std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10, std::uint16_t sport = 8080) {
  Bytes p(20 + 32 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = 0x40;  // DF
  p[8] = 64, p[9] = 6;
  p[12] = 100, p[13] = 64, p[14] = 0, p[15] = 2;
  p[16] = 100, p[17] = 64, p[18] = 0, p[19] = 1;
  std::uint8_t* t = p.data() + 20;
  t[0] = static_cast<std::uint8_t>(sport >> 8), t[1] = static_cast<std::uint8_t>(sport);
  t[2] = 0xc0, t[3] = 0x01;
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  t[11] = 7;  // acknowledgment
  t[12] = 0x80, t[13] = flags, t[14] = 0x01;
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
  for (std::size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<std::uint8_t>(seq + i);
  return p;
}

std::uint32_t sum16(const std::uint8_t* p, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) s += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s;
}

TEST(Coalesce, MergesConsecutiveSegmentsOfOneFlowOnly) {
  const std::size_t mss = 1228;
  struct Case {
    const char* what;
    std::vector<Bytes> queue;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"a burst, the last one shorter",
       {segment(0, mss), segment(mss, mss), segment(2 * mss, 100), segment(2 * mss + 100, mss)},
       3},
      {"PSH ends the run on that segment",
       {segment(0, mss), segment(mss, mss, 0x18), segment(2 * mss, mss)},
       2},
      {"a gap in the sequence", {segment(0, mss), segment(mss + 1, mss)}, 1},
      {"another flow in between", {segment(0, mss), segment(mss, mss, 0x10, 8081), segment(mss, mss)}, 1},
      {"a longer segment after a short one is not part of it", {segment(0, 100), segment(100, mss)}, 1},
      {"FIN is not merged", {segment(0, mss), segment(mss, mss, 0x11)}, 1},
      {"a pure acknowledgment is not merged", {segment(0, 0), segment(0, 0)}, 1},
      {"PSH on the first: nothing to merge it with", {segment(0, mss, 0x18), segment(mss, mss)}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeable_run(c.queue, 65535).count, c.count) << c.what;
  }
  std::vector<Bytes> many;
  for (std::uint32_t i = 0; i < 60; ++i) many.push_back(segment(i * mss, mss));
  const auto run = mergeable_run(many, 65535);
  EXPECT_EQ(run.count, (65535 - 52) / mss) << "within the largest packet";
}

TEST(Coalesce, MergedPacketCarriesThePayloadsWithHeadersTheKernelAccepts) {
  const std::size_t mss = 1228;
  const std::vector<Bytes> queue = {segment(5, mss), segment(5 + mss, mss), segment(5 + 2 * mss, 30, 0x18)};
  const auto run = mergeable_run(queue, 65535);
  ASSERT_EQ(run.count, 3u);
  EXPECT_EQ(run.segment_size, mss);
  EXPECT_EQ(run.header_len, 52);
  Bytes merged;
  merge_run(queue, run, merged);
  ASSERT_EQ(merged.size(), 52 + 2 * mss + 30);
  EXPECT_EQ(std::size_t(merged[2] << 8 | merged[3]), merged.size());
  EXPECT_EQ(sum16(merged.data(), 20), 0xffffu) << "a valid IPv4 header checksum";
  EXPECT_EQ(merged[20 + 13], 0x18) << "PSH of the last segment";
  EXPECT_TRUE(std::equal(merged.begin() + 24, merged.begin() + 28, queue[0].begin() + 24))
      << "first sequence";
  // The checksum field holds the pseudo-header's sum over the merged length, not complemented.
  Bytes pseudo{100, 64, 0, 2, 100, 64, 0, 1, 0, 6, 0, 0};
  const std::size_t tcp_total = merged.size() - 20;
  pseudo[10] = static_cast<std::uint8_t>(tcp_total >> 8), pseudo[11] = static_cast<std::uint8_t>(tcp_total);
  EXPECT_EQ(std::uint32_t(merged[36] << 8 | merged[37]), sum16(pseudo.data(), pseudo.size()));
  Bytes payload;
  for (const auto& s : queue) payload.insert(payload.end(), s.begin() + 52, s.end());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), merged.begin() + 52));
}

}  // namespace
}  // namespace quellmar::tun
