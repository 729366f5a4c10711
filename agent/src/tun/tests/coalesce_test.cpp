// Which queued packets merge, and the packet they merge into, checked as the kernel checks it.
#include "tun/coalesce.h"

#include <gtest/gtest.h>

namespace quellmar::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ones' complement sum of big-endian 16-bit words, with an odd last byte taken as the high byte of
// a word, and carries folded back until the sum fits 16 bits. The sum is not complemented, so a
// header whose checksum holds sums to 0xffff. `s` lets a caller chain a pseudo-header sum into a
// segment sum.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s;
}

// The transport checksum of an IPv4 packet without options, over pseudo-header and segment.
std::uint16_t transport_checksum(const Bytes& p) {
  // Assumes a 20-byte IPv4 header, so `len` is the TCP or UDP length. For a TCP segment with 1228
  // payload bytes, that is 32 + 1228 = 1260.
  const std::size_t len = p.size() - 20;
  // Pseudo-header: the two addresses at bytes 12 to 19, the protocol as a word whose high byte is
  // zero, and the transport length.
  std::uint32_t s = sum16(p.data() + 12, 8) + p[9] + static_cast<std::uint32_t>(len);
  // The checksum field must already be zero here, or its old value would be summed in;
  // set_checksum clears it first.
  return static_cast<std::uint16_t>(~sum16(p.data() + 20, len, s));
}

Bytes ipv4(std::uint8_t protocol, std::size_t transport_len, std::uint16_t id) {
  Bytes p(20 + transport_len, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
  p[4] = static_cast<std::uint8_t>(id >> 8), p[5] = static_cast<std::uint8_t>(id);
  p[6] = 0x40;  // DF
  p[8] = 64, p[9] = protocol;
  p[12] = 100, p[13] = 64, p[14] = 0, p[15] = 2;
  p[16] = 100, p[17] = 64, p[18] = 0, p[19] = 1;
  // The checksum field at bytes 10 and 11 is still zero from the vector's initialisation, so this
  // is the header checksum proper.
  const auto c = static_cast<std::uint16_t>(~sum16(p.data(), 20));
  p[10] = static_cast<std::uint8_t>(c >> 8), p[11] = static_cast<std::uint8_t>(c);
  return p;
}

// `field` is the checksum offset: 36 for TCP (20 + 16) and 26 for UDP (20 + 6).
void set_checksum(Bytes& p, std::size_t field) {
  p[field] = p[field + 1] = 0;
  const std::uint16_t c = transport_checksum(p);
  p[field] = static_cast<std::uint8_t>(c >> 8), p[field + 1] = static_cast<std::uint8_t>(c);
}

// TCP/IPv4 from 100.64.0.2:8080 to 100.64.0.1:49153 with a 12-byte option block, ACK set; the IPv4
// identification counts one per segment of the flow.
Bytes segment(std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10, std::uint16_t sport = 8080,
              int id = -1) {
  // The default identification is seq / 1228, so segments at multiples of 1228 count 0, 1, 2 and
  // so on. Sequence numbers 5, 1233 and 2461 also give 0, 1 and 2. The transport length is 32: a
  // 20-byte header plus 12 option bytes.
  Bytes p = ipv4(6, 32 + payload, static_cast<std::uint16_t>(id >= 0 ? id : seq / 1228));
  std::uint8_t* t = p.data() + 20;
  t[0] = static_cast<std::uint8_t>(sport >> 8), t[1] = static_cast<std::uint8_t>(sport);
  t[2] = 0xc0, t[3] = 0x01;
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  t[11] = 7;  // acknowledgment
  // Data offset 0x80 means 8 words, so 32 header bytes; byte 14 is the window's high byte. Flags:
  // 0x10 ACK, 0x18 PSH+ACK, 0x11 FIN+ACK.
  t[12] = 0x80, t[13] = flags, t[14] = 0x01;
  // The timestamp option has kind 8 and length 10; its values stay zero.
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
  // The payload starts at 52 (20 + 32); bytes follow the sequence number, so a merged payload
  // shows any misplaced byte.
  for (std::size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<std::uint8_t>(seq + i);
  set_checksum(p, 36);
  return p;
}

// UDP/IPv4 from 100.64.0.2:5000 to 100.64.0.1:6000, datagram number `n` of the flow.
Bytes datagram(std::uint16_t n, std::size_t payload, std::uint16_t sport = 5000) {
  // The datagram number doubles as the IPv4 identification, so datagrams 1, 2, 3 count up as
  // merging needs.
  Bytes p = ipv4(17, 8 + payload, n);
  std::uint8_t* u = p.data() + 20;
  u[0] = static_cast<std::uint8_t>(sport >> 8), u[1] = static_cast<std::uint8_t>(sport);
  u[2] = 6000 >> 8, u[3] = 6000 & 0xff;
  // The UDP length covers its 8-byte header plus the payload.
  u[4] = static_cast<std::uint8_t>((8 + payload) >> 8), u[5] = static_cast<std::uint8_t>(8 + payload);
  // Each datagram's bytes start at n * 3, so payloads of different datagrams differ.
  for (std::size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<std::uint8_t>(n * 3 + i);
  set_checksum(p, 26);
  return p;
}

// Flips the lowest bit of the last payload byte. The transport checksum no longer holds while the
// IPv4 header stays valid.
Bytes corrupt(Bytes p) {
  p.back() ^= 1;
  return p;
}

// The transport checksum still holds, since the TTL is not part of the pseudo-header; only the
// header checksum fails.
Bytes corrupt_header(Bytes p) {
  p[8] ^= 1;  // the TTL, under the old header checksum
  return p;
}

// The segment with its last payload word chosen so that its checksum comes out as zero, and then
// carried as 0xffff, which sums the same: the kernel would write zero.
Bytes other_zero(Bytes p) {
  // Clears the last payload word and the checksum field. This relies on an even transport length
  // (1260 for a 1228-byte segment), so the last two bytes form one aligned word.
  p[p.size() - 2] = p[p.size() - 1] = 0;
  p[36] = p[37] = 0;
  const std::uint16_t c = transport_checksum(p);  // the checksum with the last word zero
  // A last word equal to that checksum makes the computed checksum zero.
  p[p.size() - 2] = static_cast<std::uint8_t>(c >> 8), p[p.size() - 1] = static_cast<std::uint8_t>(c);
  // 0xffff and zero are the same ones' complement value, so the segment verifies. Its bytes still
  // differ from a segment the kernel would cut and checksum again.
  p[36] = p[37] = 0xff;
  return p;
}

// The views point into `packets`, which must outlive them.
std::vector<PacketView> views(const std::vector<Bytes>& packets) { return {packets.begin(), packets.end()}; }

constexpr MergeKinds BOTH{true, true};

TEST(Coalesce, MergesConsecutivePacketsOfOneFlowOnly) {
  // 1228 = 1280-byte MTU − 20 (IPv4) − 32 (TCP with options); the datagram size 1252 is likewise
  // 1280 − 28.
  const std::size_t mss = 1228;
  struct Case {
    const char* what;
    std::vector<Bytes> queue;
    std::size_t count;
    MergeKinds kinds = BOTH;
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
      {"identifications that do not count up",
       {segment(0, mss, 0x10, 8080, 7), segment(mss, mss, 0x10, 8080, 7)},
       1},
      {"a segment whose checksum is wrong ends the run",
       {segment(0, mss), segment(mss, mss), corrupt(segment(2 * mss, mss)), segment(3 * mss, mss)},
       2},
      {"a first segment whose checksum is wrong goes alone",
       {corrupt(segment(0, mss)), segment(mss, mss)},
       1},
      {"TCP where the device takes only datagrams", {segment(0, mss), segment(mss, mss)}, 1, {false, true}},
      {"datagrams of one size, the last shorter",
       {datagram(1, 1252), datagram(2, 1252), datagram(3, 1252), datagram(4, 40), datagram(5, 1252)},
       4},
      {"a longer datagram is not part of it", {datagram(1, 500), datagram(2, 1252)}, 1},
      {"datagrams of another flow", {datagram(1, 1252), datagram(2, 1252, 5001)}, 1},
      {"datagrams whose identifications do not count up", {datagram(1, 1252), datagram(3, 1252)}, 1},
      {"a datagram whose checksum is wrong", {datagram(1, 1252), corrupt(datagram(2, 1252))}, 1},
      {"an IPv4 header whose checksum is wrong", {datagram(1, 1252), corrupt_header(datagram(2, 1252))}, 1},
      {"a checksum that holds but is not the one computed (all ones for zero)",
       {segment(0, mss), other_zero(segment(mss, mss))},
       1},
      {"datagrams where the device takes only segments",
       {datagram(1, 1252), datagram(2, 1252)},
       1,
       {true, false}},
      {"a segment and a datagram", {segment(0, mss), datagram(1, mss)}, 1},
  };
  for (const auto& c : cases) {
    const auto v = views(c.queue);
    EXPECT_EQ(mergeable_run(v, c.kinds).count, c.count) << c.what;
  }
  // A datagram sent without a checksum would get one from the kernel's segmentation.
  auto unsummed = datagram(2, 1252);
  // A zero UDP checksum means none was sent. The kernel's cut datagram would carry a computed one
  // instead, so merging it would not reproduce the bytes.
  unsummed[26] = unsummed[27] = 0;
  const std::vector<Bytes> with_unsummed = {datagram(1, 1252), unsummed};
  EXPECT_EQ(mergeable_run(views(with_unsummed), BOTH).count, 1u);

  std::vector<Bytes> many;
  for (std::uint32_t i = 0; i < 60; ++i) many.push_back(segment(i * mss, mss));
  // (65535 − 52) / 1228 = 53: 53 segments make 65136 bytes and 54 would make 66364. The byte limit
  // binds before the 64-packet limit.
  EXPECT_EQ(mergeable_run(views(many), BOTH).count, (65535 - 52) / mss) << "within the largest packet";
  std::vector<Bytes> small;
  for (std::uint16_t i = 0; i < 100; ++i) small.push_back(datagram(i, 100));
  // 64 datagrams of 100 bytes are only 28 + 6400 bytes, so here the packet count limit binds.
  EXPECT_EQ(mergeable_run(views(small), BOTH).count, MAX_MERGED_PACKETS) << "at most as many as the kernel";
}

TEST(Coalesce, ARunThatTakesEveryPacketGivenIsOpen) {
  const std::size_t mss = 1228;
  struct Case {
    const char* what;
    std::vector<Bytes> queue;
    bool open;
  };
  // These 60 segments are cut at 53 by the byte limit, so the run is ended while more packets
  // remain.
  std::vector<Bytes> full;
  for (std::uint32_t i = 0; i < 60; ++i) full.push_back(segment(i * mss, mss));
  const std::vector<Case> cases = {
      {"a lone segment", {segment(0, mss)}, true},
      {"segments to the end", {segment(0, mss), segment(mss, mss)}, true},
      {"ended by a shorter one", {segment(0, mss), segment(mss, 100)}, false},
      {"ended by PSH", {segment(0, mss), segment(mss, mss, 0x18)}, false},
      {"ended by another flow", {segment(0, mss), segment(mss, mss, 0x10, 8081)}, false},
      {"as large as a packet can be", full, false},
      {"a lone datagram", {datagram(1, 1252)}, true},
      {"a pure acknowledgment", {segment(0, 0)}, false},
      {"a segment whose checksum is wrong", {corrupt(segment(0, mss))}, false},
  };
  // `open` is tested separately from count: a lone mergeable packet is open, but one that can
  // never merge (no payload, bad checksum) is not.
  for (const auto& c : cases) EXPECT_EQ(mergeable_run(views(c.queue), BOTH).open, c.open) << c.what;
}

// Builds the merged packet as the headers from merged_headers followed by each packet's bytes past
// header_len. `run.count` must not exceed the queue's size.
Bytes merged_packet(const std::vector<Bytes>& queue, const MergedRun& run) {
  Bytes out(run.header_len);
  const auto v = views(queue);
  merged_headers(v, run, out);
  for (std::size_t i = 0; i < run.count; ++i)
    out.insert(out.end(), queue[i].begin() + run.header_len, queue[i].end());
  return out;
}

TEST(Coalesce, MergedPacketCarriesThePayloadsWithHeadersTheKernelAccepts) {
  const std::size_t mss = 1228;
  // Sequence numbers start at 5 so the first-sequence check is not a zero match. The short PSH
  // segment ends the run but belongs to it.
  const std::vector<Bytes> queue = {segment(5, mss), segment(5 + mss, mss), segment(5 + 2 * mss, 30, 0x18)};
  const auto run = mergeable_run(views(queue), BOTH);
  ASSERT_EQ(run.count, 3u);
  EXPECT_EQ(run.segment_size, mss);
  EXPECT_EQ(run.header_len, 52);
  EXPECT_FALSE(run.udp);
  Bytes merged = merged_packet(queue, run);
  // 52 + 2 × 1228 + 30 = 2538 bytes.
  ASSERT_EQ(merged.size(), 52 + 2 * mss + 30);
  EXPECT_EQ(std::size_t(merged[2] << 8 | merged[3]), merged.size());
  EXPECT_EQ(sum16(merged.data(), 20), 0xffffu) << "a valid IPv4 header checksum";
  // The first segment's flags (ACK) gain PSH because the last segment had it.
  EXPECT_EQ(merged[20 + 13], 0x18) << "PSH of the last segment";
  // Bytes 24 to 27 are the TCP sequence number, taken from the first segment.
  EXPECT_TRUE(std::equal(merged.begin() + 24, merged.begin() + 28, queue[0].begin() + 24))
      << "first sequence";
  // The checksum field holds the pseudo-header's sum over the merged length, not complemented:
  // finished over the whole packet, it is the checksum of the whole.
  Bytes pseudo{100, 64, 0, 2, 100, 64, 0, 1, 0, 6, 0, 0};
  // 2538 − 20 = 2518, the TCP length of the whole.
  const std::size_t tcp_total = merged.size() - 20;
  pseudo[10] = static_cast<std::uint8_t>(tcp_total >> 8), pseudo[11] = static_cast<std::uint8_t>(tcp_total);
  EXPECT_EQ(std::uint32_t(merged[36] << 8 | merged[37]), sum16(pseudo.data(), pseudo.size()));
  Bytes payload;
  // Payloads start at 52 in every segment, since all share the first one's header length.
  for (const auto& s : queue) payload.insert(payload.end(), s.begin() + 52, s.end());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), merged.begin() + 52));
}

TEST(Coalesce, MergedDatagramsCarryTheLengthOfTheWhole) {
  const std::vector<Bytes> queue = {datagram(9, 1252), datagram(10, 1252), datagram(11, 300)};
  const auto run = mergeable_run(views(queue), BOTH);
  ASSERT_EQ(run.count, 3u);
  EXPECT_TRUE(run.udp);
  EXPECT_EQ(run.segment_size, 1252);
  // 20 IPv4 bytes plus the 8-byte UDP header.
  EXPECT_EQ(run.header_len, 28);
  Bytes merged = merged_packet(queue, run);
  // 28 + 2 × 1252 + 300 = 2832; the UDP length checked below is 2832 − 20 = 2812.
  ASSERT_EQ(merged.size(), 28 + 2 * 1252 + 300);
  EXPECT_EQ(std::size_t(merged[2] << 8 | merged[3]), merged.size());
  EXPECT_EQ(sum16(merged.data(), 20), 0xffffu);
  EXPECT_EQ(std::size_t(merged[24] << 8 | merged[25]), merged.size() - 20) << "UDP length of the whole";
  EXPECT_EQ(merged[4] << 8 | merged[5], 9) << "the first identification";
  Bytes pseudo{100, 64, 0, 2, 100, 64, 0, 1, 0, 17, 0, 0};
  const std::size_t udp_total = merged.size() - 20;
  pseudo[10] = static_cast<std::uint8_t>(udp_total >> 8), pseudo[11] = static_cast<std::uint8_t>(udp_total);
  // As for TCP: the field holds the uncomplemented pseudo-header sum, with protocol 17.
  EXPECT_EQ(std::uint32_t(merged[26] << 8 | merged[27]), sum16(pseudo.data(), pseudo.size()));
}

}  // namespace
}  // namespace quellmar::tun
