// name_score_test.cpp: words read inside domain names, and clean words that hide keywords.
#include "engine/judge/names/name_score.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qm::test {
namespace {

int Score(const char* name) { return NameScore(name, static_cast<int>(std::strlen(name))); }

TEST(NameScoreTest, AdultWordsInLabelsScoreAndCleanWordsNever) {
  const struct {
    const char* name;
    bool blocks;
  } cases[] = {
      // Words hidden in clean words, and words common in clean names.
      {"essex.ac.uk", false},
      {"www.scunthorpe-united.co.uk", false},
      {"analytics.google.com", false},
      {"therapist.example.org", false},
      {"cocktail-recipes.com", false},
      {"classic-cars.de", false},
      {"sussex.police.uk", false},
      {"grape-growers.org", false},
      {"middlesex.gov.uk", false},
      {"virginmedia.com", false},
      {"latex-project.org", false},
      {"breastcancer.org", false},
      {"nudelholz.de", false},
      {"penistone.example", false},
      {"gamesexpress.com", false},
      {"pocketwatchgames.com", false},
      {"hotwater.example", false},
      {"openismus.com", false},
      {"deusex.example", false},
      {"milford.k12.us", false},
      {"xxxl-shirts.example", false},
      {"example.com", false},
      {"", false},
      {"12345", false},
      // Adult words: whole labels, inside labels, between digits and dashes, in the last label.
      {"freeporn.example", true},
      {"hot-sex-videos.example", true},
      {"www.xxxvideos.example", true},
      {"my4pussy2.example", true},
      {"sexyteens.example", true},
      {"www.example.xxx", true},
      {"milfhunter.example", true},
      {"anal.example", true},
      {"bestcumshots.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameScoreBlocks(c.name, static_cast<int>(std::strlen(c.name)), 62), c.blocks);
  }
  // Whole-word keywords count only as a whole run of letters.
  EXPECT_EQ(Score("analysis.example"), 0);
  EXPECT_GT(Score("anal-videos.example"), 0);
}

TEST(NameScoreTest, StrengthSetsTheThresholdAndEachWordCountsOnce) {
  // "xxx" alone weighs 125: a score of 50.
  EXPECT_EQ(Score("xxx.example"), 50);
  EXPECT_EQ(Score("xxx-xxx.xxx"), 50);
  EXPECT_TRUE(NameScoreBlocks("xxx.example", 11, 50));   // threshold 50
  EXPECT_FALSE(NameScoreBlocks("xxx.example", 11, 49));  // threshold 51
  EXPECT_FALSE(NameScoreBlocks("xxx.example", 11, 0));   // strength 0 never blocks
  EXPECT_EQ(Score("pornsexfuck.example"), 100);          // capped
  // Only the first 253 bytes are read; longer input is not a fault.
  char longName[400];
  std::memset(longName, 'a', sizeof longName);
  std::memcpy(longName + 300, "porn", 4);
  EXPECT_EQ(NameScore(longName, sizeof longName), 0);
}

}  // namespace
}  // namespace qm::test
