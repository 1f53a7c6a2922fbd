// blocked_url_cache_test.cpp: the hour that a blocked URL is remembered and the two generations.
#include "engine/flow/blocked_url_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/support/clock.h"

namespace qm {
namespace {

class BlockedUrlCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    BlockedUrlCacheStartState();
    SetClockSeconds(1'700'000'000);
  }
  void TearDown() override {
    BlockedUrlCacheStartState();
    UseSystemClock();
  }
  static void Block(const std::string& url) {
    ScanContext ctx{};
    std::strncpy(ctx.url, url.c_str(), sizeof ctx.url - 1);
    BlockedUrlCacheAdd(&ctx);
  }
  static bool Known(const std::string& url) {
    return BlockedUrlCacheCheck(url.data(), static_cast<int>(url.size()));
  }
  static void Later(int64_t seconds) { SetClockSeconds(NowSeconds() + seconds); }
  static std::string Filler(int i) { return "http://filler.example/" + std::to_string(i); }
};

TEST_F(BlockedUrlCacheTest, RemembersAnExactUrlForAnHour) {
  EXPECT_FALSE(Known("http://a.example/x"));  // nothing created yet
  Block("http://a.example/x");
  Later(59 * 60);
  EXPECT_TRUE(Known("http://a.example/x"));
  EXPECT_FALSE(Known("http://a.example/x/"));
  EXPECT_FALSE(Known("http://a.example/"));
  Later(60);
  EXPECT_FALSE(Known("http://a.example/x"));
  Block("");
  EXPECT_EQ(BlockedUrlCacheStored(0), 1);
  EXPECT_FALSE(Known(""));
}

// The hour runs from the first block: blocking the same URL again while the current generation
// still holds it neither restarts the hour nor counts the URL twice.
TEST_F(BlockedUrlCacheTest, BlockingAgainKeepsTheFirstTime) {
  Block("http://a.example/x");
  Later(50 * 60);
  Block("http://a.example/x");
  EXPECT_EQ(BlockedUrlCacheStored(0), 1);
  Later(9 * 60);
  EXPECT_TRUE(Known("http://a.example/x"));
  Later(60);
  EXPECT_FALSE(Known("http://a.example/x"));
}

TEST_F(BlockedUrlCacheTest, FullGenerationSwitchesToTheOtherOneEmptied) {
  for (int i = 0; i < kBlockedUrlsPerGeneration; ++i) Block(Filler(i));
  EXPECT_EQ(BlockedUrlCacheCurrentGeneration(), 0);
  EXPECT_EQ(BlockedUrlCacheStored(0), kBlockedUrlsPerGeneration);
  Block("http://next.example/");
  EXPECT_EQ(BlockedUrlCacheCurrentGeneration(), 1);
  EXPECT_EQ(BlockedUrlCacheStored(1), 1);
  EXPECT_TRUE(Known(Filler(0)));  // the full generation is still asked
  EXPECT_TRUE(Known("http://next.example/"));

  for (int i = 1; i < kBlockedUrlsPerGeneration; ++i) Block(Filler(10000 + i));
  Block("http://third.example/");  // generation 0 is emptied and current again
  EXPECT_EQ(BlockedUrlCacheCurrentGeneration(), 0);
  EXPECT_EQ(BlockedUrlCacheStored(0), 1);
  EXPECT_FALSE(Known(Filler(0)));
  EXPECT_TRUE(Known("http://next.example/"));
  EXPECT_TRUE(Known("http://third.example/"));
}

// After the second switch the older generation is generation 1: a URL it still holds from long
// ago must not hide the same URL blocked again just now in the current generation.
TEST_F(BlockedUrlCacheTest, NewestGenerationAnswersFirst) {
  for (int i = 0; i < kBlockedUrlsPerGeneration; ++i) Block(Filler(i));
  Block("http://again.example/");  // generation 1
  for (int i = 1; i < kBlockedUrlsPerGeneration; ++i) Block(Filler(10000 + i));
  Later(2 * 3600);
  Block("http://again.example/");  // generation 0, current
  ASSERT_EQ(BlockedUrlCacheCurrentGeneration(), 0);
  EXPECT_TRUE(Known("http://again.example/"));
}

}  // namespace
}  // namespace qm
