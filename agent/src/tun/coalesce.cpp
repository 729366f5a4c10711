#include "tun/coalesce.h"

#include <cstring>

#include "dataplane/segmentation.h"

namespace quellmar::tun {

namespace {

constexpr std::uint8_t TCP = 6;
constexpr std::uint8_t TCP_ACK = 0x10, TCP_PSH = 0x08;
constexpr std::size_t IPV4_HEADER = 20;  // without options: packets with options are not merged

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

struct Segment {
  std::size_t tcp_len = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

// A TCP/IPv4 packet that can take part in a merge: no IPv4 options, not a fragment, total length
// matching, only ACK (and PSH) set, some payload.
bool segment_of(const std::vector<std::uint8_t>& p, Segment& s) {
  if (p.size() < IPV4_HEADER + 20 || p[0] != 0x45 || p[9] != TCP) return false;
  if ((load16(p.data() + 6) & 0x3fff) != 0) return false;  // MF or a fragment offset
  if (load16(p.data() + 2) != p.size()) return false;
  const std::uint8_t* t = p.data() + IPV4_HEADER;
  s.tcp_len = (t[12] >> 4) * 4u;
  if (s.tcp_len < 20 || p.size() <= IPV4_HEADER + s.tcp_len) return false;
  s.flags = t[13];
  if ((s.flags & ~TCP_PSH) != TCP_ACK) return false;
  s.payload = p.size() - IPV4_HEADER - s.tcp_len;
  s.seq = load32(t + 4);
  return true;
}

// Same flow and the same headers but for what differs from segment to segment: IPv4 length,
// identification and checksum, TCP sequence number, PSH and checksum.
bool same_headers(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                  std::size_t tcp_len) {
  const std::uint8_t *x = a.data(), *y = b.data();
  if (x[1] != y[1] || std::memcmp(x + 6, y + 6, 4) != 0 || std::memcmp(x + 12, y + 12, 8) != 0) return false;
  x += IPV4_HEADER, y += IPV4_HEADER;
  return std::memcmp(x, y, 4) == 0                           // ports
         && std::memcmp(x + 8, y + 8, 5) == 0                // acknowledgment, data offset
         && std::memcmp(x + 14, y + 14, 2) == 0              // window
         && std::memcmp(x + 18, y + 18, tcp_len - 18) == 0;  // urgent pointer, options
}

}  // namespace

MergedSegments mergeable_run(std::span<const std::vector<std::uint8_t>> packets, std::size_t max_bytes) {
  MergedSegments run;
  Segment first;
  if (packets.empty() || !segment_of(packets[0], first) || first.flags & TCP_PSH) return run;
  const std::size_t headers = IPV4_HEADER + first.tcp_len;
  std::size_t total = packets[0].size();
  std::uint32_t next_seq = first.seq + static_cast<std::uint32_t>(first.payload);
  for (std::size_t i = 1; i < packets.size(); ++i) {
    Segment s;
    if (!segment_of(packets[i], s) || s.tcp_len != first.tcp_len || s.seq != next_seq) break;
    if (s.payload > first.payload || total + s.payload > max_bytes) break;
    if (!same_headers(packets[0], packets[i], first.tcp_len)) break;
    total += s.payload;
    next_seq += static_cast<std::uint32_t>(s.payload);
    run.count = i + 1;
    // A shorter segment or PSH ends a run, as it ends a burst.
    if (s.payload < first.payload || s.flags & TCP_PSH) break;
  }
  if (run.count > 1) {
    run.segment_size = static_cast<std::uint16_t>(first.payload);
    run.header_len = static_cast<std::uint16_t>(headers);
  }
  return run;
}

void merge_run(std::span<const std::vector<std::uint8_t>> packets, const MergedSegments& run,
               std::vector<std::uint8_t>& out) {
  const std::size_t headers = run.header_len;
  out.assign(packets[0].begin(), packets[0].begin() + static_cast<std::ptrdiff_t>(headers));
  std::uint8_t flags = 0;
  for (std::size_t i = 0; i < run.count; ++i) {
    const auto& p = packets[i];
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(headers), p.end());
    flags |= p[IPV4_HEADER + 13];
  }
  std::uint8_t* h = out.data();
  store16(h + 2, static_cast<std::uint16_t>(out.size()));
  store16(h + 10, 0);
  store16(h + 10, dataplane::checksum_fold(dataplane::checksum_add(0, {h, IPV4_HEADER})));
  std::uint8_t* t = h + IPV4_HEADER;
  t[13] = flags;
  // The adapter finishes the TCP checksum: the field holds the pseudo-header's sum, not inverted.
  const std::uint32_t pseudo =
      dataplane::checksum_add(0, {h + 12, 8}) + TCP + static_cast<std::uint32_t>(out.size() - IPV4_HEADER);
  store16(t + 16, static_cast<std::uint16_t>(~dataplane::checksum_fold(pseudo)));
}

}  // namespace quellmar::tun
