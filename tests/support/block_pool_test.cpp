// block_pool_test.cpp: best-fit reuse, splitting, descriptor growth and exhaustion of the pool.
#include "engine/support/block_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

// Tests the block pool. Each test starts from ZenInit over a 1,048,576-byte arena and ends with
// ZenRelease, so no block or count carries over. ZenMalloc rounds every request up to the next
// multiple of 128 strictly above it. It reuses the smallest freed block that fits, taking its
// front, before carving new arena bytes. ZenCarvedBytes counts only carved bytes, so reuse leaves
// it unchanged. ZenDescriptorCount is 2 after the first block.
class BlockPoolTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ZenInit(1048576, 2), 1048576); }
  void TearDown() override { ZenRelease(); }
};

TEST_F(BlockPoolTest, FreedBlockIsReusedAtTheSameAddress) {
  void* first = ZenMalloc(1512);
  void* second = ZenMalloc(1512);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // 1512 rounds to 1536, and the second block lies directly after the first.
  EXPECT_EQ(static_cast<char*>(second) - static_cast<char*>(first), 1536);
  ZenFree(first);
  EXPECT_EQ(ZenMalloc(1512), first);
  EXPECT_EQ(ZenCarvedBytes(), 2 * 1536);
}

TEST_F(BlockPoolTest, RequestsRoundToTheNextMultipleOf128AboveThem) {
  const struct {
    int n;
    int carved;
  } cases[] = {{0, 128}, {1, 128}, {127, 128}, {128, 256}, {1512, 1536}, {1536, 1664}};
  int total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_NE(ZenMalloc(c.n), nullptr);
    total += c.carved;
    EXPECT_EQ(ZenCarvedBytes(), total);
  }
}

TEST_F(BlockPoolTest, LargeFreeBlockIsSplitAndTheRestReused) {
  void* big = ZenMalloc(4000);  // 4096 bytes
  ZenFree(big);
  void* small = ZenMalloc(1000);  // 1024 bytes from the front of the freed block
  EXPECT_EQ(small, big);
  void* rest = ZenMalloc(2000);  // 2048 of the remaining 3072
  EXPECT_EQ(static_cast<char*>(rest) - static_cast<char*>(big), 1024);
  EXPECT_EQ(ZenCarvedBytes(), 4096);
}

TEST_F(BlockPoolTest, SmallestFittingFreeBlockWins) {
  void* a = ZenMalloc(1000);  // 1024
  void* guard1 = ZenMalloc(1);
  void* b = ZenMalloc(500);  // 512
  void* guard2 = ZenMalloc(1);
  ASSERT_NE(guard1, nullptr);
  ASSERT_NE(guard2, nullptr);
  ZenFree(a);
  ZenFree(b);
  EXPECT_EQ(ZenMalloc(300), b);  // 384 fits both; 512 is the smaller
}

TEST_F(BlockPoolTest, DescriptorTableGrowsByItsRule) {
  // 2 -> 3 -> 4 -> 5 -> 6 -> 7 -> 8 -> 9 -> 10 -> 12 -> 14
  const int expected[] = {2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 12, 14};
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(ZenMalloc(100), nullptr);
    EXPECT_EQ(ZenDescriptorCount(), expected[i]);
  }
}

// 682 blocks of 1536 bytes take 1,047,552 bytes of the arena. The 1024 bytes left cannot hold a
// 683rd block, so only a freed block can serve the next request.
TEST_F(BlockPoolTest, The683rdHeldSegmentFailsUntilOneIsFreed) {
  std::vector<void*> held;
  for (int i = 0; i < 682; ++i) {
    void* block = ZenMalloc(1512);
    ASSERT_NE(block, nullptr) << i;
    held.push_back(block);
  }
  EXPECT_EQ(ZenMalloc(1512), nullptr);
  EXPECT_EQ(ZenMalloc(1512), nullptr);
  ZenFree(held[400]);
  EXPECT_EQ(ZenMalloc(1512), held[400]);
  EXPECT_EQ(ZenMalloc(1512), nullptr);
}

TEST(BlockPoolUnusableTest, NoArenaGivesNothingAndUnknownAddressesAreIgnored) {
  ZenRelease();
  EXPECT_EQ(ZenMalloc(10), nullptr);
  ZenFree(nullptr);
  int local = 0;
  ZenFree(&local);
  EXPECT_EQ(ZenInit(0, 2), -1);
  EXPECT_EQ(ZenMalloc(10), nullptr);
  ASSERT_EQ(ZenInit(1024, 2), 1024);
  EXPECT_EQ(ZenMalloc(1024), nullptr);  // rounds to 1152, more than the arena
  // 1000 rounds to 1024, exactly the size of the arena.
  EXPECT_NE(ZenMalloc(1000), nullptr);
  ZenRelease();
}

}  // namespace
}  // namespace qm
