// Segments and finished checksums of packets read with the TUN device's offloads, checked the way a
// receiving stack checks them.
#include "dataplane/segmentation.h"

#include <gtest/gtest.h>

#include <vector>

namespace quellmar::dataplane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A TCP/IPv4 packet from 100.64.0.1 to 100.64.0.2 with `payload` bytes, sequence 0xfffff000 (so the
// segments wrap the sequence space), identification 0xfffe, flags as given, IP options when asked.
Bytes tcp_packet(std::size_t payload, std::uint8_t flags, bool ip_options = false) {
  // 20 bytes of IPv4 header, or 24 with one word of options, and a TCP header of 32 bytes, so the
  // payload starts at 52 or 56.
  const std::size_t ip_len = ip_options ? 24 : 20, tcp_len = 32;
  Bytes p(ip_len + tcp_len + payload, 0);
  // Version 4 in the high nibble, header length in words in the low one: 20 / 4 = 5 gives 0x45, 24
  // / 4 = 6 gives 0x46.
  p[0] = static_cast<std::uint8_t>(0x40 | ip_len / 4);
  p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
  p[4] = 0xff, p[5] = 0xfe;
  p[8] = 64, p[9] = 6;
  p[12] = 100, p[13] = 64, p[14] = 0, p[15] = 1;
  p[16] = 100, p[17] = 64, p[18] = 0, p[19] = 2;
  std::uint8_t* t = p.data() + ip_len;
  t[0] = 0x1f, t[1] = 0x90, t[2] = 0xc0, t[3] = 0x01;
  t[4] = 0xff, t[5] = 0xff, t[6] = 0xf0, t[7] = 0x00;
  // Data offset in words in the high nibble: 32 / 4 = 8 gives 0x80.
  t[12] = static_cast<std::uint8_t>(tcp_len / 4 << 4);
  t[13] = flags;
  for (std::size_t i = 0; i < payload; ++i) p[ip_len + tcp_len + i] = static_cast<std::uint8_t>(i * 13 + 1);
  return p;
}

// RFC 1071 word by word, as a reference apart from the code under test.
std::uint32_t sum16(std::uint32_t s, const std::uint8_t* p, std::size_t n) {
  // Big-endian 16-bit words added into a 32-bit sum with the carries left unfolded; an odd last
  // byte counts as the high half of a word padded with zero.
  for (std::size_t i = 0; i + 1 < n; i += 2) s += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<std::uint32_t>(p[n - 1] << 8);
  return s;
}
bool folds_to_zero(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  // Once the carries are folded back in, a correct ones' complement sum that includes its own
  // checksum field comes to 0xffff.
  return s == 0xffff;
}

// Covers the IPv4 header alone, its length taken from the low nibble times four.
bool ip_checksum_ok(const Bytes& s) { return folds_to_zero(sum16(0, s.data(), (s[0] & 0x0fu) * 4u)); }

bool tcp_checksum_ok(const Bytes& s) {
  const std::size_t ip_len = (s[0] & 0x0fu) * 4u, tcp_total = s.size() - ip_len;
  // Pseudo-header: source and destination addresses (8 bytes from offset 12), protocol 6 and the
  // TCP length, which counts the TCP header and payload.
  std::uint32_t sum = sum16(0, s.data() + 12, 8) + 6 + static_cast<std::uint32_t>(tcp_total);
  return folds_to_zero(sum16(sum, s.data() + ip_len, tcp_total));
}

std::uint32_t seq(const Bytes& s) {
  const std::uint8_t* t = s.data() + (s[0] & 0x0fu) * 4u;
  // Sequence number from TCP bytes 4 to 7, big-endian, found after an IP header of the length its
  // first byte gives.
  return std::uint32_t{t[4]} << 24 | std::uint32_t{t[5]} << 16 | std::uint32_t{t[6]} << 8 | t[7];
}

// Runs for_each_packet on a 1500-byte work buffer and collects each packet it emits. With a
// segment size, it also checks segment_length against every cut, and that the index one past the
// last cut gives 0.
std::vector<Bytes> segments(Bytes packet, PacketOffload offload) {
  std::vector<Bytes> out;
  Bytes work(1500);
  // Kept before the cut so segment_length is asked about the packet as it was handed over,
  // whatever for_each_packet does to packet.
  const Bytes original = packet;
  for_each_packet(packet, offload, work,
                  [&](std::span<const std::uint8_t> s) { out.emplace_back(s.begin(), s.end()); });
  if (offload.segment_size) {
    // What is planned without cutting (for the workers that cut later) is what the cut gives.
    for (std::size_t i = 0; i <= out.size(); ++i)
      EXPECT_EQ(segment_length(original, offload.segment_size, i, offload.udp),
                i < out.size() ? out[i].size() : 0)
          << "segment " << i;
  }
  return out;
}

TEST(Segmentation, SplitsATcpPacketIntoSegmentsThatStandOnTheirOwn) {
  struct Case {
    const char* what;
    std::size_t payload;
    bool ip_options;
    std::size_t expected;
  };
  // 2 * 1228 + 100 = 2556 payload bytes give 1228, 1228 and 100: three segments; 2456 gives
  // exactly two with no empty third; 300 fits in one, behind 24 bytes of IP header.
  const Case cases[] = {
      {"two full segments and a short one", 2 * 1228 + 100, false, 3},
      {"exactly two segments", 2 * 1228, false, 2},
      {"less than one segment", 300, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes original = tcp_packet(c.payload, 0x19 | 0x80, c.ip_options);  // FIN, PSH, ACK, CWR
    const std::size_t headers = original.size() - c.payload;
    // 1228 bytes per segment, a checksum to finish that starts at the end of the IP header (20 or
    // 24) and sits 16 bytes into it, where TCP keeps its checksum.
    auto got = segments(original, {1228, true, static_cast<std::uint16_t>(c.ip_options ? 24 : 20), 16});
    ASSERT_EQ(got.size(), c.expected);
    Bytes joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Bytes& s = got[i];
      const std::size_t ip_len = (s[0] & 0x0fu) * 4u;
      EXPECT_LE(s.size(), headers + 1228u);
      EXPECT_EQ(std::size_t(s[2] << 8 | s[3]), s.size());
      // Each segment's identification counts up from the original's 0xfffe, so the third's,
      // 0x10000, shows as 0 in 16 bits.
      EXPECT_EQ(std::uint16_t(s[4] << 8 | s[5]), std::uint16_t(0xfffe + i));
      EXPECT_TRUE(ip_checksum_ok(s));
      EXPECT_TRUE(tcp_checksum_ok(s));
      // Segment i starts i * 1228 payload bytes after the original's sequence number.
      EXPECT_EQ(seq(s), std::uint32_t(0xfffff000u + i * 1228u));
      const std::uint8_t flags = s[ip_len + 13];
      const bool last = i + 1 == got.size();
      EXPECT_EQ(flags & 0x01, last ? 0x01 : 0) << "FIN only on the last";
      EXPECT_EQ(flags & 0x08, last ? 0x08 : 0) << "PSH only on the last";
      EXPECT_EQ(flags & 0x80, i == 0 ? 0x80 : 0) << "CWR only on the first";
      EXPECT_EQ(flags & 0x10, 0x10) << "ACK on all";
      // Every segment has headers as long as the original's, so skipping that many bytes leaves
      // only its payload.
      joined.insert(joined.end(), s.begin() + static_cast<std::ptrdiff_t>(headers), s.end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(),
                           original.begin() + static_cast<std::ptrdiff_t>(headers), original.end()))
        << "the payload, whole and in order";
  }
}

TEST(Segmentation, ChecksumOfAnyLengthAndAlignmentMatchesTheWordByWordSum) {
  Bytes data(1600);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 7 + (i >> 8));
  std::fill(data.begin() + 1000, data.begin() + 1400, 0xff);  // long runs of carries
  // Odd starts and lengths cover unaligned reads and a trailing single byte; 15 + 1585 = 1600
  // reaches the buffer's last byte.
  for (std::size_t start : {0, 1, 3, 8, 15}) {
    for (std::size_t len : {0, 1, 2, 7, 15, 16, 17, 31, 33, 64, 127, 1280, 1500, 1585}) {
      auto at = std::span<const std::uint8_t>(data).subspan(start, len);
      std::uint32_t want = sum16(0x1234, at.data(), at.size());
      while (want >> 16) want = (want & 0xffff) + (want >> 16);
      // checksum_add continues from the same 0x1234 as the reference, and checksum_fold is
      // expected to give the complement of the folded sum.
      EXPECT_EQ(checksum_fold(checksum_add(0x1234, at)), static_cast<std::uint16_t>(~want))
          << "start " << start << " length " << len;
    }
  }
}

TEST(Segmentation, FinishesAChecksumTheKernelLeftOpen) {
  // 501 payload bytes make the TCP length 32 + 501 = 533, so the last byte is summed alone.
  Bytes p = tcp_packet(501, 0x18);  // odd length
  // What the kernel leaves: the pseudo-header's sum, not complemented, in the field.
  std::uint32_t pseudo = sum16(0, p.data() + 12, 8) + 6 + static_cast<std::uint32_t>(p.size() - 20);
  while (pseudo >> 16) pseudo = (pseudo & 0xffff) + (pseudo >> 16);
  const auto partial = static_cast<std::uint16_t>(pseudo);
  p[20 + 16] = static_cast<std::uint8_t>(partial >> 8), p[20 + 17] = static_cast<std::uint8_t>(partial);
  // Segment size 0: nothing is cut, only the checksum finished, so one packet of the original
  // length comes out.
  auto got = segments(p, {0, true, 20, 16});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), p.size());
  EXPECT_TRUE(tcp_checksum_ok(got[0]));
  EXPECT_EQ(segments(tcp_packet(10, 0x18), {0, false, 0, 0}).size(), 1u) << "nothing to do: passed as it is";
}

TEST(Segmentation, RefusesWhatDoesNotMatchItsOffload) {
  Bytes udp = tcp_packet(3000, 0x10);
  // Protocol 17 under an offload asking for TCP segments.
  udp[9] = 17;
  Bytes cut = tcp_packet(3000, 0x10);
  cut.resize(20 + 10);  // the TCP header cut short
  Bytes v6 = tcp_packet(3000, 0x10);
  v6[0] = 0x60;
  Bytes short_offset = tcp_packet(3000, 0x10);
  // 3 words are 12 bytes, less than the 20 bytes of a minimal TCP header.
  short_offset[20 + 12] = 3 << 4;  // a TCP header of 12 bytes
  // Each of these must be refused whole: for_each_packet emits nothing, not a partial cut.
  for (const Bytes& p : {udp, cut, v6, short_offset}) EXPECT_TRUE(segments(p, {1228, true, 20, 16}).empty());
  EXPECT_TRUE(segments(tcp_packet(10, 0x18), {0, true, 20, 200}).empty()) << "checksum field past the end";
}

// A UDP/IPv4 packet of `payload` bytes that an application sent with segmentation offload.
Bytes udp_packet(std::size_t payload) {
  // 28 bytes of headers, 20 of IPv4 and 8 of UDP; the UDP length field at bytes 24 and 25 counts
  // the UDP header and payload.
  Bytes p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
  p[4] = 0xff, p[5] = 0xfe;
  // 0x40 in the flags byte sets don't-fragment.
  p[6] = 0x40;
  p[8] = 64, p[9] = 17;
  p[12] = 100, p[13] = 64, p[14] = 0, p[15] = 1;
  p[16] = 100, p[17] = 64, p[18] = 0, p[19] = 2;
  p[20] = 0x13, p[21] = 0x88, p[22] = 0x17, p[23] = 0x70;
  p[24] = static_cast<std::uint8_t>((p.size() - 20) >> 8), p[25] = static_cast<std::uint8_t>(p.size() - 20);
  for (std::size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

bool udp_checksum_ok(const Bytes& s) {
  const std::size_t udp_total = s.size() - 20;
  std::uint32_t sum = sum16(0, s.data() + 12, 8) + 17 + static_cast<std::uint32_t>(udp_total);
  // A zero checksum field means none was sent, and here that counts as a failure, since every cut
  // datagram is expected to carry one.
  return s[26] | s[27] ? folds_to_zero(sum16(sum, s.data() + 20, udp_total)) : false;
}

TEST(Segmentation, CutsADatagramTrainIntoDatagramsOfTheirOwn) {
  // 3 * 1252 + 100 = 3856 payload bytes: three full datagrams and one of 100.
  const Bytes original = udp_packet(3 * 1252 + 100);
  // The checksum sits 6 bytes into the UDP header, where UDP keeps it; the last field set to true
  // asks for UDP cuts.
  PacketOffload offload{1252, true, 20, 6, true};
  auto got = segments(original, offload);
  ASSERT_EQ(got.size(), 4u);
  Bytes joined;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Bytes& d = got[i];
    const std::size_t payload = i < 3 ? 1252 : 100;
    ASSERT_EQ(d.size(), 28 + payload) << i;
    EXPECT_EQ(std::size_t(d[2] << 8 | d[3]), d.size()) << i;
    EXPECT_EQ(std::size_t(d[24] << 8 | d[25]), 8 + payload) << "UDP length " << i;
    EXPECT_EQ(d[4] << 8 | d[5], (0xfffe + i) & 0xffff) << "identification counts on, wrapping";
    EXPECT_TRUE(ip_checksum_ok(d)) << i;
    EXPECT_TRUE(udp_checksum_ok(d)) << i;
    joined.insert(joined.end(), d.begin() + 28, d.end());
  }
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), original.begin() + 28, original.end()));
  Bytes tcp = original;
  tcp[9] = 6;
  EXPECT_TRUE(segments(tcp, offload).empty()) << "not UDP";
}

}  // namespace
}  // namespace quellmar::dataplane
