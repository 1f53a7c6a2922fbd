// name_table_test.cpp: the fingerprint table of the domain lists: bits set, found, cleared, kept
// through growth and reservation.
#include "engine/records/name_table.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

TEST(NameTableTest, BitsAreSetFoundAndClearedThroughGrowth) {
  NameTable table;
  EXPECT_EQ(NameTableFind(table, NameTableHash("example.com")), 0u);
  constexpr int kNames = 50000;  // far past the first 1,024 slots
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i) + ".example";
    ASSERT_TRUE(NameTableSet(&table, NameTableHash(name), 1u << (i % 4)));
  }
  ASSERT_TRUE(NameTableSet(&table, NameTableHash("n6.example"), 1u));  // a second bit
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i) + ".example";
    SCOPED_TRACE(name);
    EXPECT_EQ(NameTableFind(table, NameTableHash(name)), (1u << (i % 4)) | (i == 6 ? 1u : 0u));
  }
  EXPECT_EQ(NameTableFind(table, NameTableHash("n50000.example")), 0u);
  EXPECT_EQ(table.used, kNames);
  // 8 bytes a slot, three quarters full before it doubles: 11 to 22 bytes a name.
  EXPECT_LE(NameTableBytes(table), 22 * kNames);
  // A cleared name keeps its slot until the table is rebuilt: the names after it are found.
  NameTableClear(&table, NameTableHash("n6.example"), 1u);
  EXPECT_EQ(NameTableFind(table, NameTableHash("n6.example")), 4u);
  for (int i = 0; i < kNames; ++i) {
    NameTableClear(&table, NameTableHash("n" + std::to_string(i) + ".example"), 0xF);
  }
  EXPECT_EQ(NameTableFind(table, NameTableHash("n49999.example")), 0u);
  ASSERT_TRUE(NameTableSet(&table, NameTableHash("n3.example"), 2));  // its slot again
  EXPECT_EQ(NameTableFind(table, NameTableHash("n3.example")), 2u);
  // Room made at once for a bulk load: no growth on the way, and what was there stays.
  NameTable reserved;
  ASSERT_TRUE(NameTableSet(&reserved, NameTableHash("kept.example"), 1));
  ASSERT_TRUE(NameTableReserve(&reserved, 100000));
  const size_t slots = reserved.cells.size();
  EXPECT_GE(slots * 3, size_t{100001} * 4);
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(NameTableSet(&reserved, NameTableHash("r" + std::to_string(i)), 2));
  }
  EXPECT_EQ(reserved.cells.size(), slots);
  EXPECT_EQ(NameTableFind(reserved, NameTableHash("kept.example")), 1u);
}

// One pass from the end gives the hash of the name and of each parent, shortest first, equal to
// each suffix's own hash.
TEST(NameTableTest, SuffixHashesAreTheParentsOwnHashes) {
  uint64_t hashes[kNameTableLevels];
  int starts[kNameTableLevels];
  const std::string name = "a.bb.example.co.uk";
  const int levels = NameTableSuffixHashes(name, hashes, starts);
  const char* const suffixes[] = {"uk", "co.uk", "example.co.uk", "bb.example.co.uk",
                                  "a.bb.example.co.uk"};
  ASSERT_EQ(levels, 5);
  for (int l = 0; l < levels; ++l) {
    SCOPED_TRACE(suffixes[l]);
    EXPECT_EQ(hashes[l], NameTableHash(suffixes[l]));
    EXPECT_EQ(name.substr(static_cast<size_t>(starts[l])), suffixes[l]);
  }
  EXPECT_EQ(NameTableSuffixHashes("", hashes, starts), 0);
}

}  // namespace
}  // namespace qm
