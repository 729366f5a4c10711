/*
 * Checks the gRPC length-prefixed framing: append_frame puts a flag byte and a four-byte
 * big-endian length before each message, and FrameDecoder rebuilds messages from input split
 * anywhere, reports a partial message, accepts lengths up to an inclusive limit and fails on
 * nonzero flags, keeping a failure for later feeds.
 */
#include "grpc/framing.h"

#include <gtest/gtest.h>

namespace quellmar::grpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame(const Bytes& message) {
  Bytes out;
  append_frame(out, message);
  return out;
}

TEST(Framing, EncodesFlagAndBigEndianLength) {
  EXPECT_EQ(frame({}), (Bytes{0, 0, 0, 0, 0}));
  // 66051 bytes of value 7; the length 0x010203 fills three of the four length bytes, which shows
  // their order.
  Bytes big(0x010203, 7);
  auto f = frame(big);
  ASSERT_EQ(f.size(), big.size() + 5);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{0, 0x00, 0x01, 0x02, 0x03}));
}

TEST(Framing, DecodesAcrossEverySplit) {
  Bytes stream;
  append_frame(stream, Bytes{1, 2, 3});
  append_frame(stream, Bytes{});
  append_frame(stream, Bytes(300, 9));
  // Every piece size from 1 byte up to the whole 318-byte stream (8 + 5 + 305), so each frame
  // boundary falls inside a piece at least once; the last piece may be shorter.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    FrameDecoder decoder;
    std::vector<Bytes> messages;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      auto n = std::min(piece, stream.size() - i);
      ASSERT_FALSE(decoder.feed({stream.data() + i, n}, messages));
    }
    ASSERT_EQ(messages.size(), 3u) << piece;
    EXPECT_EQ(messages[0], (Bytes{1, 2, 3}));
    EXPECT_TRUE(messages[1].empty());
    EXPECT_EQ(messages[2], Bytes(300, 9));
    EXPECT_FALSE(decoder.mid_message());
  }
}

TEST(Framing, ReportsAnIncompleteMessage) {
  FrameDecoder decoder;
  std::vector<Bytes> messages;
  // Three of the five header bytes; the next feed brings the last two and one of the two declared
  // payload bytes, so the decoder stays inside a message and emits nothing.
  const Bytes header_only{0, 0, 0};
  ASSERT_FALSE(decoder.feed(header_only, messages));
  EXPECT_TRUE(decoder.mid_message());
  const Bytes rest{0, 2, 7};
  ASSERT_FALSE(decoder.feed(rest, messages));
  EXPECT_TRUE(decoder.mid_message());
  EXPECT_TRUE(messages.empty());
}

TEST(Framing, LimitIsInclusive) {
  FrameDecoder decoder;
  std::vector<Bytes> messages;
  const Bytes at_limit{0, 0x00, 0x40, 0x00, 0x00};  // 4194304
  EXPECT_FALSE(decoder.feed(at_limit, messages));

  FrameDecoder over;
  const Bytes above{0, 0x00, 0x40, 0x00, 0x01};
  auto failure = over.feed(above, messages);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::OutOfRange);
  EXPECT_EQ(failure->message,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  // The failure sticks.
  const Bytes more{0, 0, 0, 0, 0};
  EXPECT_EQ(over.feed(more, messages)->code, Code::OutOfRange);
  EXPECT_TRUE(messages.empty());
}

TEST(Framing, RejectsCompressionFlags) {
  for (std::uint8_t flag : {1, 2, 255}) {
    FrameDecoder decoder;
    std::vector<Bytes> messages;
    // A flag other than 0 fails even with its complete one-byte payload present.
    const Bytes f{flag, 0, 0, 0, 1, 42};
    auto failure = decoder.feed(f, messages);
    ASSERT_TRUE(failure) << int(flag);
    EXPECT_EQ(failure->code, Code::Internal);
  }
}

}  // namespace
}  // namespace quellmar::grpc
