// domain_entry_test.cpp: what people type for the lists, read as the name it means or refused
// with why.
#include "engine/records/domain_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// ReadDomainEntry lower-cases the host and drops the scheme, user, port, path, query and a
// trailing dot. Non-ASCII UTF-8 becomes its "xn--" form, and a leading "=" sets exact. A single
// label like "router" is kept, while "com" or "co.uk" alone is refused as a public suffix.
TEST(DomainEntryTest, TypedTextGivesTheHostNameOrTheReasonItIsNone) {
  const std::string label63(63, 'a');
  // 3 × 63 + 3 dots + 61 = 253 characters, the longest accepted name.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const struct {
    std::string text;
    int result;
    const char* name;  // when kEntryName
    bool exact;
  } cases[] = {
      {"www.Example.COM", kEntryName, "www.example.com", false},
      {"https://www.Example.COM/path", kEntryName, "www.example.com", false},
      {"http://news.test/adult", kEntryName, "news.test", false},
      {"HTTP://user:pw@shop.example:8443/a?b#c", kEntryName, "shop.example", false},
      {"example.org/page?q=1", kEntryName, "example.org", false},
      {"  trail.example.  ", kEntryName, "trail.example", false},
      {"port.example:8080", kEntryName, "port.example", false},
      {"0.0.0.0 ads.example", kEntryName, "ads.example", false},
      {"127.0.0.1\ttracker.example # note", kEntryName, "tracker.example", false},
      {"=Exact.Example", kEntryName, "exact.example", true},
      {"=https://exact.example/", kEntryName, "exact.example", true},
      {"b\xc3\xbc"
       "cher.example",
       kEntryName, "xn--bcher-kva.example", false},
      {"B\xc3\x9c"
       "CHER.Example",
       kEntryName, "xn--bcher-kva.example", false},
      {"under_score.example", kEntryName, "under_score.example", false},
      {"router", kEntryName, "router", false},  // a local name, not a suffix
      {"example.co.uk", kEntryName, "example.co.uk", false},
      {name253, kEntryName, name253.c_str(), false},
      {"", kEntryNothing, "", false},
      {"   ", kEntryNothing, "", false},
      {"# a comment", kEntryNothing, "", false},
      {"not a name", kEntryNotAName, "", false},
      {"https:///path", kEntryNotAName, "", false},
      {"=", kEntryNotAName, "", false},
      {"http://[2001:db8::1]/", kEntryAddress, "", false},
      {"bad\xff.example", kEntryBadInternational, "", false},
      {"semi;colon.example", kEntryBadCharacter, "", false},
      {".lead.example", kEntryEmptyLabel, "", false},
      {"two..dots.example", kEntryEmptyLabel, "", false},
      {label63 + "a.example", kEntryLabelTooLong, "", false},
      {name253 + "b", kEntryTooLong, "", false},
      {"com", kEntryPublicSuffix, "", false},
      {"CO.UK.", kEntryPublicSuffix, "", false},
      {"https://co.uk/", kEntryPublicSuffix, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh, zeroed entry for each case means no field can be left over from the previous one.
    DomainEntry entry{};
    EXPECT_EQ(ReadDomainEntry(c.text, &entry), c.result);
    // For any refusal only a non-empty reason text is required, and the entry's fields are not
    // checked.
    if (c.result != kEntryName) {
      EXPECT_NE(std::string(DomainEntryRefusal(c.result)), "");
      continue;
    }
    EXPECT_EQ(std::string(entry.name), c.name);
    // The length is the byte length of the normalized name, for example 21 for
    // "xn--bcher-kva.example".
    EXPECT_EQ(entry.length, static_cast<int>(std::string(c.name).size()));
    EXPECT_EQ(entry.exact, c.exact);
  }
}

}  // namespace
}  // namespace qm
