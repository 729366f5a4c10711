/*
 * Checks the relay frame layout: four magic bytes, the 32-byte source key, the 32-byte destination
 * key, then the payload, 68 bytes of header in all. The builders must match a layout assembled
 * byte by byte here and allocate exactly once. parse_relay_frame must accept only the cases with
 * the exact magic and a whole header, and hand back the keys and a payload view into the datagram
 * itself.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/relay_frame.h"

namespace quellmar::dataplane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is first + i, so key_of(1) and key_of(100) differ in every byte and a swapped or shifted
// key shows up.
Key32 key_of(std::uint8_t first) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Reference layout built independently of the builders: magic, source, destination, payload.
Bytes frame_bytes(const Key32& src, const Key32& dst, const Bytes& payload) {
  Bytes b = {'q', 'm', 'R', '1'};
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(RelayFrame, BuildersWriteTheLayoutInOneExactAllocation) {
  const Key32 src = key_of(1), dst = key_of(100);
  const Bytes token = {'t', 'o', 'k'};

  // A registration is a frame whose destination key is left as Key32{} and whose payload is the
  // token; a capacity of 68 + 3 shows one allocation of exactly the frame's size.
  auto reg = build_relay_registration(src, token);
  EXPECT_EQ(reg, frame_bytes(src, Key32{}, token));
  EXPECT_EQ(reg.capacity(), 68u + 3u);

  auto empty_reg = build_relay_registration(src, {});
  EXPECT_EQ(empty_reg, frame_bytes(src, Key32{}, {}));
  EXPECT_EQ(empty_reg.size(), 68u);

  Bytes wg(148, 0xab);
  auto data = build_relay_data(src, dst, wg);
  EXPECT_EQ(data, frame_bytes(src, dst, wg));
  EXPECT_EQ(data.capacity(), 68u + 148u);
}

TEST(RelayFrame, ParseCases) {
  const Key32 src = key_of(1), dst = key_of(100);
  struct Case {
    const char* name;
    Bytes datagram;
    bool is_frame;
    std::size_t payload_len;
  };
  // One byte short of the 68-byte header: the magic alone does not make it a frame.
  Bytes short_one = frame_bytes(src, dst, {});
  short_one.pop_back();
  Bytes wrong_magic = frame_bytes(src, dst, {1, 2});
  wrong_magic[3] = '2';
  Bytes lower_magic = frame_bytes(src, dst, {1, 2});
  lower_magic[2] = 'r';
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"67 bytes with the magic", short_one, false, 0},
      {"68 bytes with the magic", frame_bytes(src, dst, {}), true, 0},
      {"payload", frame_bytes(src, dst, {9, 8, 7}), true, 3},
      {"zero destination key (a registration)", frame_bytes(src, Key32{}, {'x'}), true, 1},
      {"zero source key", frame_bytes(Key32{}, dst, {'x'}), true, 1},
      {"other last magic byte", wrong_magic, false, 0},
      {"magic is case-sensitive", lower_magic, false, 0},
      {"WireGuard initiation", Bytes(148, 0x01), false, 0},
  };
  for (const auto& c : cases) {
    auto f = parse_relay_frame(c.datagram);
    ASSERT_EQ(f.has_value(), c.is_frame) << c.name;
    if (!f) continue;
    // The source key sits at offset 4, right after the magic, and the destination at 36 = 4 + 32;
    // the payload starts at 68 = 36 + 32.
    EXPECT_TRUE(std::equal(f->source_key.begin(), f->source_key.end(), c.datagram.begin() + 4)) << c.name;
    EXPECT_TRUE(std::equal(f->destination_key.begin(), f->destination_key.end(), c.datagram.begin() + 36))
        << c.name;
    EXPECT_EQ(f->payload.size(), c.payload_len) << c.name;
    // A view into the datagram, not a copy.
    EXPECT_EQ(f->payload.data(), c.datagram.data() + 68) << c.name;
  }
}

TEST(RelayFrame, RoundTripWithBuiltFrames) {
  const Key32 src = key_of(7), dst = key_of(200);
  const Bytes payload = {1, 2, 3, 4, 5};
  auto bytes = build_relay_data(src, dst, payload);
  auto f = parse_relay_frame(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source_key, src);
  EXPECT_EQ(f->destination_key, dst);
  EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), payload);
}

}  // namespace
}  // namespace quellmar::dataplane
