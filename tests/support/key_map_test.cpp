// key_map_test.cpp: the nibble trie's storage rules and growth.
#include "engine/support/key_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qm {
namespace {

int ValueOf(const KeyMap* map, const std::string& key) {
  const void* v = KeyMapFind(map, key.data(), static_cast<int>(key.size()));
  if (v == nullptr) return -1;
  int out;
  std::memcpy(&out, v, sizeof out);
  return out;
}

int Put(KeyMap* map, const std::string& key, int value) {
  return KeyMapInsert(map, key.data(), static_cast<int>(key.size()), &value, sizeof value);
}

TEST(KeyMapTest, PrefixKeysCoexistAndSurviveRemoval) {
  KeyMap* map = KeyMapCreate(4, 16);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(Put(map, "ab", 1), 1);
  EXPECT_EQ(Put(map, "abc", 2), 1);
  EXPECT_EQ(ValueOf(map, "ab"), 1);
  EXPECT_EQ(ValueOf(map, "abc"), 2);
  EXPECT_EQ(ValueOf(map, "a"), -1);
  KeyMapRemove(map, "ab", 2);
  EXPECT_EQ(ValueOf(map, "ab"), -1);
  EXPECT_EQ(ValueOf(map, "abc"), 2);
  const int used = map->valuesUsed;
  EXPECT_EQ(Put(map, "ab", 3), 1);  // a removed key takes a new value, appended to the pool
  EXPECT_EQ(ValueOf(map, "ab"), 3);
  EXPECT_EQ(map->valuesUsed, used + 4);
  KeyMapDestroy(map);
}

TEST(KeyMapTest, FirstValueWinsAndMissingArgumentsAreRefused) {
  KeyMap* map = KeyMapCreate(8192, 8192);
  EXPECT_EQ(Put(map, "porn", 7), 1);
  EXPECT_EQ(Put(map, "porn", 8), -7);
  EXPECT_EQ(ValueOf(map, "porn"), 7);
  int v = 1;
  EXPECT_EQ(KeyMapInsert(map, nullptr, 3, &v, 4), -6);
  EXPECT_EQ(KeyMapInsert(map, "abc", 3, nullptr, 4), -6);
  EXPECT_EQ(KeyMapInsert(nullptr, "abc", 3, &v, 4), -6);
  EXPECT_EQ(KeyMapFind(nullptr, "abc", 3), nullptr);
  EXPECT_EQ(KeyMapFind(map, nullptr, 3), nullptr);
  KeyMapRemove(map, "zzz", 3);  // absent path: nothing happens
  KeyMapDestroy(map);
  KeyMapDestroy(nullptr);
}

TEST(KeyMapTest, EmptyKeyLivesOnTheRoot) {
  KeyMap* map = KeyMapCreate(4, 4);
  EXPECT_EQ(KeyMapFind(map, "", 0), nullptr);
  EXPECT_EQ(Put(map, "", 5), 1);
  EXPECT_EQ(ValueOf(map, ""), 5);
  EXPECT_EQ(ValueOf(map, "x"), -1);
  KeyMapDestroy(map);
}

TEST(KeyMapTest, GrowsNodesAndValuesByTheirRules) {
  KeyMap* map = KeyMapCreate(4, 4);
  // 1 node in use + 2*12 >= 4: grows to 4*105/100 = 4, raised to 1 + 3*12 = 37.
  const std::string key = "abcdefghijkl";
  ASSERT_EQ(Put(map, key, 42), 1);
  EXPECT_EQ(map->nodeCapacity, 37);
  EXPECT_EQ(map->nodesUsed, 25);
  // 1 byte used + 4 >= 4: grows to max(4*104/100, 5) = 5.
  EXPECT_EQ(map->valueCapacity, 5);
  EXPECT_EQ(ValueOf(map, key), 42);
  // Many keys later every one of them is still found.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(Put(map, "k" + std::to_string(i), i), 1);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(ValueOf(map, "k" + std::to_string(i)), i);
  EXPECT_EQ(ValueOf(map, key), 42);
  KeyMapDestroy(map);
}

TEST(KeyMapTest, ReserveKeepsContentsAndOnlyGrows) {
  KeyMap* map = KeyMapCreate(4, 4);
  ASSERT_EQ(Put(map, "ab", 7), 1);
  ASSERT_EQ(KeyMapReserve(map, 100000, 50000), 1);
  EXPECT_EQ(map->nodeCapacity, 100000);
  EXPECT_EQ(map->valueCapacity, 50000);
  EXPECT_EQ(ValueOf(map, "ab"), 7);
  // Inserts within the reserved room do not grow the map.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Put(map, "k" + std::to_string(i), i), 1);
  EXPECT_EQ(map->nodeCapacity, 100000);
  EXPECT_EQ(map->valueCapacity, 50000);
  // A smaller reservation changes nothing; one beyond 32 bits, or no map, is refused.
  EXPECT_EQ(KeyMapReserve(map, 10, 10), 1);
  EXPECT_EQ(map->nodeCapacity, 100000);
  EXPECT_EQ(KeyMapReserve(map, int64_t{1} << 32, 10), 0);
  EXPECT_EQ(KeyMapReserve(nullptr, 10, 10), 0);
  EXPECT_EQ(ValueOf(map, "k999"), 999);
  EXPECT_EQ(ValueOf(map, "ab"), 7);
  KeyMapDestroy(map);
}

}  // namespace
}  // namespace qm
