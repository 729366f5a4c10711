#include <set>
#include <string>

#include <gtest/gtest.h>

#include "dataplane/keyed_hash.h"
#include "dataplane/secret_key.h"

namespace quellmar::dataplane {
namespace {

TEST(KeyedHasher, EqualValuesHashAlikeAndKeysDifferBetweenHashers) {
  KeyedHasher h;
  auto a = *parse_socket_addr("192.0.2.7:51820");
  auto b = *parse_socket_addr("192.0.2.7:51820");
  EXPECT_EQ(h(a), h(b));

  // With random keys, 64 hashers agreeing on one value by chance is out of the question.
  std::set<std::size_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(KeyedHasher{}(std::string("node-a")));
  EXPECT_GT(seen.size(), 60u);
}

TEST(SecretKey32, MoveLeavesTheSourceWiped) {
  Key32 raw;
  raw.fill(0x5a);
  SecretKey32 a(raw);
  SecretKey32 b(std::move(a));
  EXPECT_EQ(b.bytes(), raw);
  EXPECT_EQ(a.bytes(), Key32{});  // NOLINT: reading the moved-from key is the point
  SecretKey32 c;
  c = std::move(b);
  EXPECT_EQ(c.bytes(), raw);
  EXPECT_EQ(b.bytes(), Key32{});  // NOLINT
}

}  // namespace
}  // namespace quellmar::dataplane
