#include "dataplane/segmentation.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quellmar::dataplane {

namespace {

constexpr std::uint8_t TCP = 6, UDP = 17;
constexpr std::uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80;

std::uint16_t load16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> data) noexcept {
  // The ones' complement sum does not depend on byte order if the result is swapped back, so the
  // data is summed as the machine's own 16-bit words: this runs over every byte sent and every byte
  // merged for the adapter. Sixteen bytes at a time, each word widened into a 32-bit lane, which
  // cannot overflow within the largest IP packet (4096 additions of at most 0xffff per lane).
  std::uint64_t s = 0;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
#if defined(__SSE2__)
  while (n >= 16) {
    const std::size_t block = std::min<std::size_t>(n & ~std::size_t{15}, 65536);
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t i = 0; i < block; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(v, zero));
      hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(v, zero));
    }
    alignas(16) std::uint32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), hi);
    for (std::uint32_t lane : lanes) s += lane;
    p += block;
    n -= block;
  }
#endif
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    s += (w & 0xffffffff) + (w >> 32);
  }
  for (; n >= 2; p += 2, n -= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
  }
  if (n) {
    const std::uint8_t last[2] = {*p, 0};  // the high byte of a last word in network order
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    s += w;
  }
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  auto native = static_cast<std::uint16_t>(s);
  std::uint8_t bytes[2];
  std::memcpy(bytes, &native, 2);
  return sum + load16(bytes);
}

std::uint16_t checksum_fold(std::uint32_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

bool finish_checksum(std::span<std::uint8_t> packet, const PacketOffload& offload) noexcept {
  const std::size_t start = offload.checksum_start, field = start + offload.checksum_offset;
  if (start > packet.size() || field + 2 > packet.size()) return false;
  // The field holds the pseudo-header's sum, so the sum from `start` on is the whole checksum.
  std::uint16_t c = checksum_fold(checksum_add(0, packet.subspan(start)));
  store16(packet.data() + field, c);
  return true;
}

namespace {

// Where segment `index` of a TCP or UDP packet over IPv4 lies, or nothing when there is no such segment
// or the packet is not one with whole headers.
struct SegmentPlan {
  std::size_t ip_len, transport_len, headers, offset, chunk, total;
  bool last;
};

std::optional<SegmentPlan> plan_segment(std::span<const std::uint8_t> packet, std::uint16_t segment_size,
                                        std::size_t index, bool udp) noexcept {
  if (segment_size == 0 || packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != (udp ? UDP : TCP))
    return std::nullopt;
  SegmentPlan p{};
  p.ip_len = (packet[0] & 0x0f) * 4u;
  if (p.ip_len < 20 || packet.size() < p.ip_len + (udp ? 8 : 20)) return std::nullopt;
  p.transport_len = udp ? 8 : (packet[p.ip_len + 12] >> 4) * 4u;
  p.headers = p.ip_len + p.transport_len;
  if (p.transport_len < (udp ? 8u : 20u) || packet.size() < p.headers) return std::nullopt;
  const std::size_t payload = packet.size() - p.headers;
  p.offset = index * segment_size;
  if (p.offset >= payload && !(index == 0 && payload == 0)) return std::nullopt;
  p.chunk = std::min<std::size_t>(segment_size, payload - p.offset);
  p.total = p.headers + p.chunk;
  if (p.total > 0xffff) return std::nullopt;
  p.last = p.offset + p.chunk == payload;
  return p;
}

}  // namespace

std::size_t segment_length(std::span<const std::uint8_t> packet, std::uint16_t segment_size,
                           std::size_t index, bool udp) noexcept {
  const auto p = plan_segment(packet, segment_size, index, udp);
  return p ? p->total : 0;
}

std::size_t tcp4_segment(std::span<const std::uint8_t> packet, std::uint16_t segment_size, std::size_t index,
                         std::span<std::uint8_t> out) noexcept {
  const auto p = plan_segment(packet, segment_size, index, false);
  if (!p || out.size() < p->total) return 0;
  const std::size_t ip_len = p->ip_len, headers = p->headers, chunk = p->chunk, offset = p->offset;

  std::uint8_t* s = out.data();
  std::memcpy(s, packet.data(), headers);
  std::memcpy(s + headers, packet.data() + headers + offset, chunk);
  // IPv4: total length, identification (one more per segment, as the kernel's own segmentation
  // counts), header checksum.
  store16(s + 2, static_cast<std::uint16_t>(p->total));
  store16(s + 4, static_cast<std::uint16_t>(load16(packet.data() + 4) + index));
  store16(s + 10, 0);
  store16(s + 10, checksum_fold(checksum_add(0, {s, ip_len})));
  // TCP: sequence number of the segment; FIN and PSH only on the last, CWR only on the first.
  std::uint8_t* t = s + ip_len;
  store32(t + 4, static_cast<std::uint32_t>(load32(packet.data() + ip_len + 4) + offset));
  std::uint8_t flags = t[13];
  if (!p->last) flags = static_cast<std::uint8_t>(flags & ~(TCP_FIN | TCP_PSH));
  if (index > 0) flags = static_cast<std::uint8_t>(flags & ~TCP_CWR);
  t[13] = flags;
  store16(t + 16, 0);
  std::uint32_t sum = checksum_add(0, {s + 12, 8});  // pseudo-header: source and destination
  sum += TCP;
  sum += static_cast<std::uint32_t>(p->transport_len + chunk);
  sum = checksum_add(sum, {t, p->transport_len + chunk});
  store16(t + 16, checksum_fold(sum));
  return p->total;
}

std::size_t udp4_segment(std::span<const std::uint8_t> packet, std::uint16_t segment_size, std::size_t index,
                         std::span<std::uint8_t> out) noexcept {
  const auto p = plan_segment(packet, segment_size, index, true);
  if (!p || out.size() < p->total) return 0;
  const std::size_t ip_len = p->ip_len, headers = p->headers, chunk = p->chunk, offset = p->offset;

  std::uint8_t* s = out.data();
  std::memcpy(s, packet.data(), headers);
  std::memcpy(s + headers, packet.data() + headers + offset, chunk);
  // IPv4 as for TCP segments; UDP: its length and checksum.
  store16(s + 2, static_cast<std::uint16_t>(p->total));
  store16(s + 4, static_cast<std::uint16_t>(load16(packet.data() + 4) + index));
  store16(s + 10, 0);
  store16(s + 10, checksum_fold(checksum_add(0, {s, ip_len})));
  std::uint8_t* u = s + ip_len;
  store16(u + 4, static_cast<std::uint16_t>(8 + chunk));
  store16(u + 6, 0);
  std::uint32_t sum = checksum_add(0, {s + 12, 8});
  sum += UDP;
  sum += static_cast<std::uint32_t>(8 + chunk);
  sum = checksum_add(sum, {u, 8 + chunk});
  std::uint16_t c = checksum_fold(sum);
  store16(u + 6, c == 0 ? 0xffff : c);  // a computed zero is sent as all ones: zero means none
  return p->total;
}

}  // namespace quellmar::dataplane
