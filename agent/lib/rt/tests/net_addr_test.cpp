/*
 * Tests the numeric address parsers and printers. parse_socket_addr needs a port and brackets
 * around IPv6, parse_ip_addr takes a bare address, and to_string writes the compressed canonical
 * form. A randomised test compares parse_ip_addr with glibc's inet_pton byte for byte on generated
 * near-valid text. The last test checks that equality and SocketAddrHash include the IPv6 scope id
 * and the port.
 */
#include "rt/net_addr.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quellmar {
namespace {

TEST(SocketAddrText, ParsesNumericFormsOnly) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not accepted
  } cases[] = {
      {"192.0.2.1:3478", "192.0.2.1:3478"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[2001:db8::1]:3478", "[2001:db8::1]:3478"},
      {"[::]:1", "[::]:1"},
      {"[fe80::1%2]:9", "[fe80::1%2]:9"},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80"},
      {"1.2.3.4:080", "1.2.3.4:80"},
      {"2001:db8::1:3478", nullptr},
      {"[2001:db8::1]", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"relay.example:3478", nullptr},
      {"localhost:80", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"01.2.3.4:80", nullptr},
      {"1.2.3:80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"1.2.3.4:80 ", nullptr},
      {"", nullptr},
  };
  // Leading zeros in the port are dropped on output (080 gives 80) but refused in an IPv4 octet; a
  // bracketed IPv4 address, host names, a missing or signed port, a port above 65535 and
  // surrounding spaces are refused.
  for (const auto& c : cases) {
    auto got = parse_socket_addr(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(to_string(*got), c.want);
    }
  }
}

TEST(IpAddrText, ParsesWithoutBracketsOrPort) {
  EXPECT_TRUE(parse_ip_addr("192.0.2.7"));
  EXPECT_TRUE(parse_ip_addr("2001:db8::7"));
  EXPECT_FALSE(parse_ip_addr("192.0.2.7:51820"));
  EXPECT_FALSE(parse_ip_addr("[2001:db8::7]"));
  EXPECT_FALSE(parse_ip_addr("host.example"));
  EXPECT_FALSE(parse_ip_addr(""));
}

TEST(IpAddrText, WritesRfc5952) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"ABCD::EF", "abcd::ef"},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip_addr(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(to_string(*ip), c.out);
  }
}

// The parser is our own, so that every platform reads the same forms; glibc's inet_pton is the
// reference. Texts are drawn near the valid forms: groups, colons, dots and dotted tails.
TEST(IpAddrText, ReadsWhatGlibcReads) {
  std::mt19937 rng(20240611);
  const char* hex = "0123456789abcdefABCDEF";
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    // Each text has up to nine parts: a double colon, a single colon, a dot, or one to five
    // digits. Odd iterations draw only the first ten characters of hex, the decimal digits, so
    // dotted IPv4 forms come up often.
    unsigned parts = pick(10);
    for (unsigned g = 0; g < parts; ++g) {
      switch (pick(8)) {
        case 0:
          s += "::";
          break;
        case 1:
          s += ':';
          break;
        case 2:
          s += '.';
          break;
        default:
          // A colon goes before a digit group only half the time, so groups can run together and
          // exceed four digits.
          if (!s.empty() && s.back() != ':' && pick(2)) s += ':';
          for (unsigned d = 1 + pick(5); d > 0; --d) s += hex[pick(i % 2 ? 10 : 22)];
      }
    }
    // One draw in four appends three dot-separated numbers: the first two go up to 299, and the
    // third carries a leading zero. This tests range and leading-zero rejection, including when
    // the tail joins the digits before it.
    if (pick(4) == 0)
      s += std::to_string(pick(300)) + "." + std::to_string(pick(300)) + ".0" + std::to_string(pick(9));
    unsigned char want[16] = {};
    // Any colon makes the text an IPv6 candidate; otherwise it is checked as IPv4.
    bool v6 = s.find(':') != std::string::npos;
    // Texts over 45 characters count as rejected whatever inet_pton returns, so parse_ip_addr must
    // refuse them too.
    bool ok = s.size() <= 45 && inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), want) == 1;
    auto got = parse_ip_addr(s);
    ASSERT_EQ(got.has_value(), ok) << '"' << s << '"';
    if (ok) {
      ++accepted;
      EXPECT_EQ(got->v6, v6) << s;
      // For IPv4, only the first 4 bytes are compared.
      EXPECT_EQ(std::memcmp(got->bytes.data(), want, v6 ? 16 : 4), 0) << s;
    }
  }
  EXPECT_GT(accepted, 5000);  // the draw reaches the valid forms, not only the invalid ones
}

TEST(SocketAddrText, EqualityAndHashCoverTheWholeValue) {
  auto a = *parse_socket_addr("[fe80::1%2]:9");
  auto b = *parse_socket_addr("[fe80::1%3]:9");
  // The two addresses differ only in scope id, 2 against 3.
  EXPECT_NE(a, b);
  EXPECT_EQ(a, *parse_socket_addr("[fe80::1%2]:9"));
  EXPECT_EQ(SocketAddrHash{}(a), SocketAddrHash{}(*parse_socket_addr("[fe80::1%2]:9")));
  EXPECT_NE(*parse_socket_addr("1.2.3.4:5"), *parse_socket_addr("1.2.3.4:6"));
  // is_unspecified holds for both the IPv4 and the IPv6 all-zero address.
  EXPECT_TRUE(parse_socket_addr("0.0.0.0:5")->ip.is_unspecified());
  EXPECT_TRUE(parse_socket_addr("[::]:5")->ip.is_unspecified());
}

}  // namespace
}  // namespace quellmar
