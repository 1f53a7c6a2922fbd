// categories_test.cpp: category list files, the suffix rule, refused entries and the enabled set.
#include "engine/records/categories.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "tests/records/records_fixture.h"

namespace qm::test {
namespace {

class CategoriesTest : public RecordsTest {
 protected:
  // The category state is reset after the base fixture's setup and again before its teardown, so
  // no installed table or enabled set carries over from one test into the next.
  void SetUp() override {
    RecordsTest::SetUp();
    CategoriesStartState();
  }
  void TearDown() override {
    CategoriesStartState();
    RecordsTest::TearDown();
  }
  // Writes `text` as the list NAME.txt of a folder of lists.
  std::string WriteList(const std::string& name, const std::string& text) {
    // The list file goes into the fixture's own temporary folder, which LoadAndInstall reads as a
    // whole.
    const std::string path = lists_.str() + "/" + name + ".txt";
    // Binary mode keeps each "\n" exactly as given. The temporary stream is flushed and closed at
    // the end of the statement, before anything reads the file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Loads every list of the folder into a fresh table, expecting a non-negative result, then
  // installs that table. The returned counts give the added, public-suffix and refused entries of
  // the load.
  CategoryLoadCounts LoadAndInstall() {
    CategoryTable table;
    CategoryLoadCounts counts;
    EXPECT_GE(LoadCategoryFolder(&table, lists_.str(), &counts), 0);
    InstallCategoryTable(&table);
    return counts;
  }
  static int Lookup(const char* name) { return LookupCategory(name, int(std::strlen(name))); }

  TempDir lists_;
};

// An entry matches the name itself and any name ending in "." plus the entry, with an optional
// trailing dot; "matched" is the entry's length, 11 for "example.com". "badexample.com" misses
// because the match must start at a label boundary.
TEST_F(CategoriesTest, EntryCoversItselfAndEveryNameBelowIt) {
  WriteList("adult", "example.com\nsub.example.org\n");
  WriteList("doh", "dns.example.net\n");
  LoadAndInstall();
  // Only enabled categories can match, so both are switched on here.
  SetEnabledCategories({"adult", "doh"});
  const struct {
    const char* name;
    int category;
    int matched;
  } cases[] = {
      {"example.com", 0, 11},
      {"www.example.com", 0, 11},
      {"a.b.c.example.com", 0, 11},
      {"example.com.", 0, 11},
      {"badexample.com", -1, 0},
      {"example.com.evil.net", -1, 0},
      {"com", -1, 0},
      {"example.org", -1, 0},
      {"sub.example.org", 0, 15},
      {"x.sub.example.org", 0, 15},
      {"dns.example.net", 1, 15},
      {"example.net", -1, 0},
      {"", -1, 0},
      {".", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int matched = 0;
    EXPECT_EQ(LookupCategory(c.name, int(std::strlen(c.name)), &matched), c.category);
    // The matched length is checked only for hits.
    if (c.category >= 0) {
      EXPECT_EQ(matched, c.matched);
    }
  }
  // A disabled category matches nothing; the others still do.
  SetEnabledCategories({"doh"});
  // With adult switched off, its entries no longer match, while doh's still give index 1.
  EXPECT_EQ(Lookup("www.example.com"), -1);
  EXPECT_EQ(Lookup("dns.example.net"), 1);
}

TEST_F(CategoriesTest, LinesAreNormalizedAndBadEntriesRefusedAndCounted) {
  const struct {
    const char* line;
    int result;
    const char* entry;
  } cases[] = {
      {"Example.COM", 1, "example.com"},
      {"example.com.", 1, "example.com"},
      {"  example.com \r\n", 1, "example.com"},
      {"0.0.0.0 ads.example.com", 1, "ads.example.com"},
      {"127.0.0.1\tads.example.com  # tracker", 1, "ads.example.com"},
      {"127.0.0.1 localhost", 0, ""},
      {"# a comment", 0, ""},
      {"", 0, ""},
      {"com", -2, ""},
      {"co.uk", -2, ""},
      {"COM.", -2, ""},
      {"10.0.0.1 example.com", -1, ""},
      {"exa mple.com", -1, ""},
      {"example..com", -1, ""},
      {".example.com", -1, ""},
      {"bad/name.com", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string entry;
    EXPECT_EQ(NormalizeCategoryLine(c.line, &entry), c.result);
    if (c.result == 1) {
      EXPECT_EQ(entry, c.entry);
    }
  }
  const std::string label63(63, 'a');
  // 3 × 63 + 3 dots + 61 = 253 characters, the longest accepted; one more 'b' is refused.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  std::string entry;
  EXPECT_EQ(NormalizeCategoryLine(longest, &entry), 1);
  EXPECT_EQ(NormalizeCategoryLine(longest + "b", &entry), -1);

  // "com" and "co.uk" count as suffixes, "example.com" and "after.example.org" are added, and the
  // blank, 254-character and 3000-character lines are refused.
  WriteList("adult", "com\nco.uk\nexample.com\nbad name\n" + longest + "b\n" +
                         std::string(3000, 'x') + "\nafter.example.org\n");
  const CategoryLoadCounts counts = LoadAndInstall();
  EXPECT_EQ(counts.added, 2);
  EXPECT_EQ(counts.suffixes, 2);
  EXPECT_EQ(counts.refused, 3);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("2 public suffixes"), std::string::npos) << messages_[0];
  SetEnabledCategories({"adult"});
  EXPECT_EQ(Lookup("www.after.example.org"), 0);  // the line after an overlong one is read
}

// On a first start only adult and doh are enabled; after a restart the saved choice, not this
// default, decides.
TEST_F(CategoriesTest, FirstStartEnablesAdultAndDohAndTheChoiceIsKept) {
  WriteList("adult", "example.com\n");
  WriteList("doh", "dns.example.net\n");
  WriteList("games", "play.example.org\n");
  LoadAndInstall();
  ASSERT_EQ(LoadCategoryState(), 1);
  EXPECT_TRUE(CategoryEnabled("adult"));
  EXPECT_TRUE(CategoryEnabled("doh"));
  EXPECT_FALSE(CategoryEnabled("games"));
  ASSERT_EQ(SetCategoryEnabled("games", true), 1);
  ASSERT_EQ(SetCategoryEnabled("adult", false), 1);
  // The third list, games, has index 2.
  EXPECT_EQ(Lookup("www.play.example.org"), 2);
  EXPECT_EQ(Lookup("example.com"), -1);

  CategoriesStartState();  // as after a restart
  LoadAndInstall();
  ASSERT_EQ(LoadCategoryState(), 1);
  EXPECT_FALSE(CategoryEnabled("adult"));
  EXPECT_TRUE(CategoryEnabled("doh"));
  EXPECT_TRUE(CategoryEnabled("games"));
  EXPECT_EQ(Lookup("www.play.example.org"), 2);
}

// 20000 entries make the table grow, and the entries alternate between the two categories.
TEST_F(CategoriesTest, TableGrowsAndKeepsEveryEntry) {
  CategoryTable table;
  const int a = CategoryIndex(&table, "one");
  const int b = CategoryIndex(&table, "two");
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(AddCategoryEntry(&table, "n" + std::to_string(i) + ".example.com", i % 2 ? b : a), 1);
  }
  // Adding an existing name under a second category still returns 1 but leaves the entry count at
  // 20000.
  ASSERT_EQ(AddCategoryEntry(&table, "n0.example.com", b), 1);  // now in both
  InstallCategoryTable(&table);
  SetEnabledCategories({"two"});
  EXPECT_EQ(CategoryEntryCount(), 20000);
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "www.n" + std::to_string(i) + ".example.com";
    // This parses as (i % 2 || i == 0) ? b : -1, so odd i and i == 0 hit b, and other even i miss
    // because "one" is off.
    ASSERT_EQ(Lookup(name.c_str()), i % 2 || i == 0 ? b : -1) << name;
  }
  // Category names are checked, and there are at most kMaxCategories.
  EXPECT_EQ(CategoryIndex(&table, "Bad Name"), -1);
  // "one" and "two" already hold places, so these kMaxCategories calls fill the table whether or
  // not every one is accepted.
  for (int i = 0; i < kMaxCategories; ++i) CategoryIndex(&table, "c" + std::to_string(i));
  EXPECT_EQ(CategoryIndex(&table, "onemore"), -1);
}

}  // namespace
}  // namespace qm::test
