// domain_pages_test.cpp: the lists read a page at a time and searched, and additions that say why
// they were refused.
#include "engine/records/domain_pages.h"

#include <string>

#include "tests/records/domain_list_fixture.h"

namespace qm::test {
namespace {

class DomainPagesTest : public DomainListTest {
 protected:
  // "n0.example\n" ... for names first..last (inclusive) that are still listed.
  static std::string Names(int first, int last, int skip = -1) {
    std::string out;
    for (int i = first; i <= last; ++i) {
      if (i != skip) out += "n" + std::to_string(i) + ".example\n";
    }
    return out;
  }
};

// 700 names with one deleted: pages reach the last name, a search narrows in any case, deleted
// names are neither shown nor counted, and a page is never longer than the limit.
TEST_F(DomainPagesTest, PagesReachTheLastNameAndSearchesNarrowThem) {
  for (int i = 0; i < 700; ++i) {
    ASSERT_EQ(addDomain(("n" + std::to_string(i) + ".example").c_str(), 1), 1);
  }
  ASSERT_EQ(addDomain("other.test", 0), 1);
  ASSERT_EQ(DeleteDomain("n5.example", 1), 1);
  EXPECT_EQ(CountDomainMatches(1, ""), 699);
  EXPECT_EQ(CountDomainMatches(0, ""), 1);
  const struct {
    int offset;
    int count;
    const char* filter;
    std::string page;
  } cases[] = {
      {0, 7, "", Names(0, 7, 5)},
      {690, 50, "", Names(691, 699)},  // the last names, past the 128 a report holds
      {699, 10, "", ""},
      {0, 3, "N69", Names(69, 69) + Names(690, 691)},
      {1, 1, "69", Names(169, 169)},  // the second of n69, n169, ...
      {0, 10, "n5.", ""},             // the deleted name
      {0, 10, "nothing", ""},
      {0, 0, "", ""},
      {-1, 10, "", ""},
      {0, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.count) + " " + c.filter);
    EXPECT_EQ(GetDomainPage(1, c.offset, c.count, c.filter), c.page);
  }
  EXPECT_EQ(GetDomainPage(1, 0, 1000, ""), Names(0, kDomainPageLimit, 5));
  EXPECT_EQ(CountDomainMatches(1, "N69"), 11);
  EXPECT_EQ(CountDomainMatches(2, ""), -1);
  EXPECT_EQ(CountDomainMatches(1, std::string(300, 'a')), -1);
  EXPECT_EQ(GetDomainPage(2, 0, 10, ""), "");
  EXPECT_EQ(GetDomainPage(0, 0, 10, ""), "other.test\n");
}

TEST_F(DomainPagesTest, AddDomainCheckedSaysWhyANameIsRefused) {
  ASSERT_EQ(addDomain("allowed.example", 0), 1);
  ASSERT_EQ(addDomain("blocked.example", 1), 1);
  const struct {
    const char* name;
    int action;
    int result;
  } cases[] = {
      {"new.example", 1, kAddDomainAdded},
      {"New.Example.", 1, kAddDomainOnThisList},  // the same name in its normal form
      {"new.example", 0, kAddDomainOnOtherList},
      {"ALLOWED.example", 1, kAddDomainOnOtherList},
      {"blocked.example", 1, kAddDomainOnThisList},
      {"http://site.example", 1, kAddDomainAdded},  // a URL gives its host
      {"site.example/page", 0, kAddDomainOnOtherList},
      {"http://[2001:db8::1]/", 1, kAddDomainUrl},
      {"co.uk", 1, kAddDomainNotAName},
      {"not a name", 1, kAddDomainNotAName},
      {"", 1, kAddDomainNotAName},
      {"under_score!.example", 1, kAddDomainNotAName},
      {"fine.example", 2, kAddDomainBadList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddDomainChecked(c.name, c.action), c.result);
  }
  EXPECT_EQ(getDomainListCount2(1), 3);
  EXPECT_EQ(getDomainListCount2(0), 1);
}

}  // namespace
}  // namespace qm::test
