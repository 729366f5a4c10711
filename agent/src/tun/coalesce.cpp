#include "tun/coalesce.h"

#include <cstring>

#include "dataplane/segmentation.h"

namespace quellmar::tun {

namespace {

constexpr std::uint8_t TCP = 6, UDP = 17;
constexpr std::uint8_t TCP_ACK = 0x10, TCP_PSH = 0x08;
constexpr std::size_t IPV4_HEADER = 20;  // without options: packets with options are not merged
constexpr std::size_t UDP_HEADER = 8;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The pseudo-header's sum for a transport segment of `length` bytes.
std::uint32_t pseudo_header(const std::uint8_t* ip, std::uint8_t protocol, std::size_t length) {
  return dataplane::checksum_add(0, {ip + 12, 8}) + protocol + static_cast<std::uint32_t>(length);
}

// The packet's checksums are the ones the kernel's own segmentation would write into it again: the
// IPv4 header's, and the transport checksum over pseudo-header and segment (for UDP a computed zero
// written as all ones). A packet that carries any other value, also a merely equivalent one, is not
// merged, so that what the kernel cuts out of a merged packet is that packet byte for byte.
bool checksums_as_computed(PacketView p, std::uint8_t protocol) {
  if (dataplane::checksum_fold(dataplane::checksum_add(0, p.first(IPV4_HEADER))) != 0) return false;
  const std::size_t field = IPV4_HEADER + (protocol == UDP ? 6 : 16);
  const std::uint16_t carried = load16(p.data() + field);
  const std::size_t length = p.size() - IPV4_HEADER;
  // The sum with the field counted as zero: the field's own value is taken out again.
  std::uint32_t sum =
      dataplane::checksum_add(pseudo_header(p.data(), protocol, length), p.subspan(IPV4_HEADER));
  sum += static_cast<std::uint16_t>(~carried);
  std::uint16_t computed = dataplane::checksum_fold(sum);
  if (protocol == UDP && computed == 0) computed = 0xffff;
  return carried == computed;
}

struct Packet {
  std::uint8_t protocol = 0;
  std::size_t headers = 0;  // IPv4 and transport
  std::size_t payload = 0;
  std::uint32_t seq = 0;   // TCP
  std::uint8_t flags = 0;  // TCP
};

// An IPv4 packet without options that is not a fragment and whose total length is its size.
bool plain_ipv4(PacketView p) {
  return p.size() >= IPV4_HEADER && p[0] == 0x45 && (load16(p.data() + 6) & 0x3fff) == 0 &&
         load16(p.data() + 2) == p.size();
}

// A TCP/IPv4 packet that can take part in a merge: only ACK (and PSH) set, some payload.
bool tcp_segment(PacketView p, Packet& s) {
  if (!plain_ipv4(p) || p[9] != TCP || p.size() < IPV4_HEADER + 20) return false;
  const std::uint8_t* t = p.data() + IPV4_HEADER;
  const std::size_t tcp_len = (t[12] >> 4) * 4u;
  if (tcp_len < 20 || p.size() <= IPV4_HEADER + tcp_len) return false;
  s.protocol = TCP;
  s.flags = t[13];
  if ((s.flags & ~TCP_PSH) != TCP_ACK) return false;
  s.headers = IPV4_HEADER + tcp_len;
  s.payload = p.size() - s.headers;
  s.seq = load32(t + 4);
  return true;
}

// A UDP/IPv4 datagram that can take part in a merge: its length matching, some payload, a checksum
// (a datagram sent without one would get one from the kernel's segmentation).
bool udp_datagram(PacketView p, Packet& s) {
  if (!plain_ipv4(p) || p[9] != UDP || p.size() <= IPV4_HEADER + UDP_HEADER) return false;
  const std::uint8_t* u = p.data() + IPV4_HEADER;
  if (load16(u + 4) != p.size() - IPV4_HEADER || load16(u + 6) == 0) return false;
  s.protocol = UDP;
  s.headers = IPV4_HEADER + UDP_HEADER;
  s.payload = p.size() - s.headers;
  return true;
}

// Same flow and the same headers but for what differs from packet to packet: IPv4 length,
// identification and checksum; for TCP sequence number, PSH and checksum; for UDP length and checksum.
bool same_headers(PacketView a, PacketView b, const Packet& s) {
  const std::uint8_t *x = a.data(), *y = b.data();
  if (x[1] != y[1] || std::memcmp(x + 6, y + 6, 4) != 0 || std::memcmp(x + 12, y + 12, 8) != 0) return false;
  x += IPV4_HEADER, y += IPV4_HEADER;
  if (s.protocol == UDP) return std::memcmp(x, y, 4) == 0;                   // ports
  return std::memcmp(x, y, 4) == 0                                           // ports
         && std::memcmp(x + 8, y + 8, 5) == 0                                // acknowledgment, data offset
         && std::memcmp(x + 14, y + 14, 2) == 0                              // window
         && std::memcmp(x + 18, y + 18, s.headers - IPV4_HEADER - 18) == 0;  // urgent pointer, options
}

}  // namespace

MergedRun mergeable_run(std::span<const PacketView> packets, MergeKinds kinds, std::size_t max_bytes) {
  MergedRun run;
  if (packets.empty()) return run;
  Packet first;
  const bool tcp = kinds.tcp && tcp_segment(packets[0], first) && !(first.flags & TCP_PSH);
  if (!tcp && !(kinds.udp && udp_datagram(packets[0], first))) return run;
  if (!checksums_as_computed(packets[0], first.protocol)) return run;
  if (packets.size() < 2) {
    run.open = true;
    return run;
  }
  std::size_t total = packets[0].size();
  std::uint32_t next_seq = first.seq + static_cast<std::uint32_t>(first.payload);
  const std::uint16_t first_id = load16(packets[0].data() + 4);
  for (std::size_t i = 1; i < packets.size() && i < MAX_MERGED_PACKETS; ++i) {
    const PacketView p = packets[i];
    Packet s;
    if (!(tcp ? tcp_segment(p, s) : udp_datagram(p, s)) || s.headers != first.headers) break;
    if (tcp && s.seq != next_seq) break;
    if (s.payload > first.payload || total + s.payload > max_bytes) break;
    if (load16(p.data() + 4) != static_cast<std::uint16_t>(first_id + i)) break;
    if (!same_headers(packets[0], p, first) || !checksums_as_computed(p, first.protocol)) break;
    total += s.payload;
    next_seq += static_cast<std::uint32_t>(s.payload);
    run.count = i + 1;
    // A shorter packet or PSH ends a run, as it ends a burst.
    if (s.payload < first.payload || (tcp && (s.flags & TCP_PSH))) break;
    run.open =
        run.count == packets.size() && run.count < MAX_MERGED_PACKETS && total + first.payload <= max_bytes;
  }
  if (run.count > 1) {
    run.segment_size = static_cast<std::uint16_t>(first.payload);
    run.header_len = static_cast<std::uint16_t>(first.headers);
    run.udp = !tcp;
  }
  return run;
}

void merged_headers(std::span<const PacketView> packets, const MergedRun& run, std::span<std::uint8_t> out) {
  const std::size_t headers = run.header_len;
  std::memcpy(out.data(), packets[0].data(), headers);
  std::size_t total = headers;
  std::uint8_t flags = 0;
  for (std::size_t i = 0; i < run.count; ++i) {
    total += packets[i].size() - headers;
    if (!run.udp) flags |= packets[i][IPV4_HEADER + 13];
  }
  std::uint8_t* h = out.data();
  store16(h + 2, static_cast<std::uint16_t>(total));
  store16(h + 10, 0);
  store16(h + 10, dataplane::checksum_fold(dataplane::checksum_add(0, {h, IPV4_HEADER})));
  std::uint8_t* t = h + IPV4_HEADER;
  const std::size_t transport = total - IPV4_HEADER;
  // The adapter finishes the transport checksum: the field holds the pseudo-header's sum, not
  // inverted.
  const std::uint16_t partial =
      static_cast<std::uint16_t>(~dataplane::checksum_fold(pseudo_header(h, run.udp ? UDP : TCP, transport)));
  if (run.udp) {
    store16(t + 4, static_cast<std::uint16_t>(transport));
    store16(t + 6, partial);
  } else {
    t[13] = flags;
    store16(t + 16, partial);
  }
}

}  // namespace quellmar::tun
