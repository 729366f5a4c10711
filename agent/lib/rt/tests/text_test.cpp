/*
 * Table tests for parse_unsigned and is_valid_utf8. The parse cases probe the limit at its exact
 * boundary (65535 against 65536, and the 64-bit maximum against one more), signs, spaces and
 * non-ASCII digits, and show that leading zeros do not count toward overflow. The UTF-8 cases
 * cover each rejection: a bad lead byte, overlongs, a surrogate, a value above the top code point,
 * truncation, and a stray continuation byte after the eight-byte ASCII path.
 */
#include "rt/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quellmar {
namespace {

TEST(ParseUnsigned, AcceptsOnlyOptionalPlusAndDigits) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 65535, 0},
      {"+51820", 65535, 51820},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"51820 ", 65535, std::nullopt},
      {" 51820", 65535, std::nullopt},
      {"-1", 65535, std::nullopt},
      {"0x10", 65535, std::nullopt},
      {"", 65535, std::nullopt},
      {"+", 65535, std::nullopt},
      {"++1", 65535, std::nullopt},
      {"1.5", UINT64_MAX, std::nullopt},
      {"-5", UINT64_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"000000000000000000000000018", UINT64_MAX, 18},
      {"\xd9\xa3", UINT64_MAX, std::nullopt},  // ARABIC-INDIC DIGIT THREE is not ASCII
  };
  // The text is printed in quotes on failure, so cases that differ only by a leading or trailing
  // space can be told apart.
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << "'" << c.text << "'";
}

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"\xe2\x80\x94", true},       // EM DASH
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xff", false},
      {"abcdefgh\x80", false},         // lone continuation after an ASCII block
      {"\xe2\x80", false},             // truncated
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
  };
  // PrintToString shows the bytes escaped, so a failing case with high or NUL bytes stays
  // readable.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace quellmar
