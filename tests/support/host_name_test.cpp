// host_name_test.cpp: the normal form of host names.
#include "engine/support/host_name.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// Tests NormalizeHostName, which lowercases a host text and strips userinfo up to the last '@',
// any port and a single trailing dot. It writes the result with a NUL and returns its length, or
// -1 when it refuses. Bracketed IPv6 literals keep their brackets, and bytes above ASCII pass
// unchanged. An empty result returns 0. A NUL inside the text, or a result over 255 bytes, is
// refused.
TEST(HostNameTest, NormalFormIsLowercaseWithoutUserinfoPortOrOneTrailingDot) {
  const struct {
    std::string text;
    int length;          // -1 refused
    std::string normal;  // when not refused
  } cases[] = {{"blocked.test", 12, "blocked.test"},
               {"Blocked.TEST", 12, "blocked.test"},
               {"blocked.test.", 12, "blocked.test"},
               {"blocked.test:80", 12, "blocked.test"},
               {"BLOCKED.test.:8080", 12, "blocked.test"},
               {"blocked.test..", 13, "blocked.test."},
               {"[2001:DB8::1]:443", 13, "[2001:db8::1]"},
               {"[::1]", 5, "[::1]"},
               {"user@Blocked.test:443", 12, "blocked.test"},
               {"a:b@c@blocked.test.", 12, "blocked.test"},
               {"me@[::1]:8080", 5, "[::1]"},
               {"user@", 0, ""},
               {"", 0, ""},
               {".", 0, ""},
               {":80", 0, ""},
               {"caf\xC3\x89.test", 10, "caf\xC3\x89.test"},
               {std::string("a\0b", 3), -1, ""},
               {std::string(255, 'a'), 255, std::string(255, 'a')},
               {std::string(256, 'a'), -1, ""},
               {std::string(256, 'a') + ".", -1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    char out[kHostNameCapacity];
    const int length =
        NormalizeHostName(c.text.data(), static_cast<int>(c.text.size()), out, sizeof out);
    EXPECT_EQ(length, c.length);
    if (length >= 0) {
      EXPECT_EQ(std::string(out), c.normal);
    }
  }
}

TEST(HostNameTest, WorksInPlaceAndRefusesMissingArguments) {
  char text[] = "WWW.Example.ORG.:80";
  // Source and destination may be one buffer: the 19 bytes shrink to 15 in place.
  EXPECT_EQ(NormalizeHostName(text, 19, text, sizeof text), 15);
  EXPECT_STREQ(text, "www.example.org");
  char out[4];
  // A null input, a null output, a negative length and an output with no room for the NUL each
  // give -1.
  EXPECT_EQ(NormalizeHostName(nullptr, 0, out, sizeof out), -1);
  EXPECT_EQ(NormalizeHostName("a", 1, nullptr, 4), -1);
  EXPECT_EQ(NormalizeHostName("a", -1, out, sizeof out), -1);
  EXPECT_EQ(NormalizeHostName("abcd", 4, out, sizeof out), -1);  // no room for the NUL
}

}  // namespace
}  // namespace qm
