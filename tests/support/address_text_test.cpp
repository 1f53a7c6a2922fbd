// address_text_test.cpp: dotted decimal and the recommended IPv6 text form.
#include "engine/support/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace qm {
namespace {

// Tests FormatAddress, which writes 4 bytes as dotted decimal and 16 as the compressed lowercase
// IPv6 text, and refuses anything else by returning 0 with an empty string. Parse reads text with
// inet_pton and fails the test on text it rejects. Format writes into a kAddressTextCapacity
// buffer and checks the returned count against the length of the written text, so every case below
// also checks the count.
std::array<uint8_t, 16> Parse(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

std::string Format(const uint8_t* address, int length) {
  char text[kAddressTextCapacity];
  const int n = FormatAddress(address, length, text, sizeof text);
  EXPECT_EQ(n, static_cast<int>(std::string(text).size()));
  return text;
}

// Rows show the rules one at a time. Leading zeros in a group drop, and a lone zero group is
// written as 0. The longest run of zero groups becomes "::", and of equal runs the first one does.
// A ::ffff: prefix ends in dotted decimal, while ::c000:201 stays hexadecimal.
TEST(AddressTextTest, Ipv6TakesTheRecommendedForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:ABCD", "2001:db8::abcd"},     // lowercase
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"0:2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"1:0:0:4:5:6:7:8", "1::4:5:6:7:8"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"0:0:0:0:0:ffff:c000:0201", "::ffff:192.0.2.1"},  // IPv4-mapped
      {"0:0:0:0:0:0:c000:0201", "::c000:201"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"0:0:0:0:0:ffff:ffff:ffff", "::ffff:255.255.255.255"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Format(Parse(c.in).data(), 16), c.out);
  }
}

// Addresses rich in zero groups read back to the same bytes.
TEST(AddressTextTest, Ipv6TextReadsBackToTheSameBytes) {
  // A fixed seed draws the same 2000 addresses on every run, so a failing text can be reproduced.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::array<uint8_t, 16> a{};
    for (int g = 0; g < 8; ++g) {
      // Half the groups stay zero, and a nonzero group keeps a zero high byte at least two times
      // in three. Zero runs of many lengths and groups with leading zeros both occur.
      if (random() % 2 == 0) continue;
      a[static_cast<size_t>(2 * g)] = static_cast<uint8_t>(random() % 3 == 0 ? random() : 0);
      a[static_cast<size_t>(2 * g + 1)] = static_cast<uint8_t>(random());
    }
    const std::string text = Format(a.data(), 16);
    ASSERT_EQ(Parse(text.c_str()), a) << text;
  }
}

TEST(AddressTextTest, Ipv4AndRefusals) {
  const uint8_t v4[4] = {192, 0, 2, 7};
  EXPECT_EQ(Format(v4, 4), "192.0.2.7");
  char text[kAddressTextCapacity] = "x";
  for (const int length : {0, 5, 15, 17}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(FormatAddress(Parse("2001:db8::1").data(), length, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
  }
  EXPECT_EQ(FormatAddress(nullptr, 16, text, sizeof text), 0);
  // The buffer size alone decides. One byte short of kAddressTextCapacity is refused even for the
  // 9 characters of 192.0.2.7.
  EXPECT_EQ(FormatAddress(v4, 4, text, kAddressTextCapacity - 1), 0);
}

}  // namespace
}  // namespace qm
