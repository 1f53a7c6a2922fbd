// content_score_test.cpp: the keyword vocabulary, the stub and word matchers and the score.
#include "engine/judge/content/content_score.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/judge/content/keyword_table.h"

namespace qm {
namespace {

// Views a string's bytes as the uint8_t pointer the matchers take.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int Len(const std::string& s) { return static_cast<int>(s.size()); }

class ContentScoreTest : public testing::Test {
 protected:
  // Builds both keyword dictionaries before each test. TearDown resets the module state so later
  // tests start without them.
  void SetUp() override { BuildKeywordDictionaries(); }
  void TearDown() override { ContentScoreStartState(); }

  // Returns the keyword slot a dictionary stores for the word, or -1 when absent. The stored value
  // is a 4-byte int32 copied out with memcpy, which needs no alignment of the stored bytes.
  static int Slot(const KeyMap* dictionary, const std::string& word) {
    const void* v = KeyMapFind(dictionary, word.data(), Len(word));
    if (v == nullptr) return -1;
    int32_t slot;
    std::memcpy(&slot, v, sizeof slot);
    return slot;
  }
  // Stubs and Word run the matchers over the fixture's shared context and return the hit count, so
  // counters build up across calls within a test.
  int Stubs(const std::string& text) { return MatchStubs(Bytes(text), Len(text), &ctx_); }
  int Word(const std::string& word) { return MatchWord(Bytes(word), Len(word), &ctx_); }

  // Value-initialised, so every counter and the score start at zero.
  ScanContext ctx_{};
};

// The weight table as published, grouped by weight and flags, checked against the table in
// slot order: catches a mistyped weight, a lost flag or a missing word.
TEST_F(ContentScoreTest, TableMatchesThePublishedWeights) {
  struct Group {
    int weight;
    const char* flags;  // "sw" both, "s" stub only, "w" word only
    std::vector<std::string> words;
  };
  const std::vector<Group> groups = {
      {250,
       "sw",
       {"sexiest",     "icraonline",   "ratingsv",   "vocabularyv", "pics-label",  "porn",
        "fuck",        "pussies",      "hardcore",   "bangbros",    "ejaculate",   "ejaculated",
        "ejaculation", "masturbation", "masturbate", "cumshot",     "shemale",     "sexually",
        "sexual",      "horny",        "orgasm",     "kinky",       "sexcounter",  "fetish",
        "pornstar",    "pornstars",    "lesbian",    "lesbians",    "bulldoglist", "szex",
        "milf",        "incest",       "penis",      "cunt",        "virgin",      "warez",
        "fucker",      "fucking",      "sexy",       "fucked",      "chudai",      "creampies"}},
      {250, "w", {"gay#2"}},
      {224, "sw", {"latex"}},
      {200,
       "sw",
       {"nude", "nudes", "pussy", "twat", "vagina", "slut", "sluts", "slutty", "blowjob", "xrated",
        "gaand#1"}},
      {200, "w", {"anal", "whore"}},
      {190, "w", {"boob", "boobs"}},
      {180, "sw", {"sex"}},
      {175, "sw", {"smut", "choot"}},
      {170, "w", {"asshole", "butthole"}},
      {160, "sw", {"topless"}},
      {150,
       "sw",
       {"erotic", "breast", "foreplay", "expose", "nipple", "intercourse", "handjob", "threesome",
        "gangbang", "softcore", "lingerie", "swinger", "chodte", "pooku", "modda", "gudda",
        "gaand#2", "chuda"}},
      {150, "w", {"2257", "butt", "panty", "nanga", "lund"}},
      {125, "sw", {"xxx", "teens", "babes", "livecam"}},
      {100, "sw", {"viagra", "naked", "lolita", "interracial"}},
      {100, "s", {"ejacula"}},
      {100, "w", {"tits", "ass", "69"}},
      {75, "s", {"gay#1"}},
      {75, "w", {"booty"}},
      {60, "sw", {"bikini", "nipples", "webcam"}},
      {50,
       "sw",
       {"teen", "eroti", "spank", "kamasutra", "ebony", "peeing", "rape", "masala", "bitch"}},
      {50, "w", {"sucked", "sucking", "lust", "cum"}},
      {45, "s", {"join"}},
      {40, "sw", {"blonde"}},
      {40, "w", {"suck"}},
      {30, "sw", {"adult"}},
      {25, "sw", {"forbidden", "racial#1", "racial#2", "purespa", "urespan"}},
      {25, "w", {"cock"}},
      {20, "sw", {"banged", "sallu"}},
      {10, "sw", {"facial", "amateur", "pregnant", "full-length", "lips", "cracks", "shitload"}},
      {10, "w", {"piss", "chick"}},
  };
  // Keys take the form "word#n", where n is the occurrence in slot order. A word listed without
  // '#' is its first occurrence, so repeated words such as "gay" map to two distinct entries.
  std::map<std::string, std::pair<int, std::string>> expected;  // "word#n" -> weight, flags
  for (const Group& g : groups) {
    for (const std::string& w : g.words) {
      const std::string key = w.find('#') == std::string::npos ? w + "#1" : w;
      ASSERT_TRUE(expected.emplace(key, std::make_pair(g.weight, g.flags)).second) << key;
    }
  }
  // Every group word must be unique as a key, and all 139 entries must be present.
  ASSERT_EQ(expected.size(), 139u);
  std::map<std::string, int> seen;
  const KeywordEntry* table = KeywordTable();
  for (int i = 0; i < kKeywordSlots; ++i) {
    const KeywordEntry& e = table[i];
    EXPECT_EQ(e.index, i);
    // Slots past kKeywordEntries must be empty: no word, weight or flag.
    if (i >= kKeywordEntries) {
      EXPECT_EQ(e.word[0], '\0') << i;
      EXPECT_EQ(e.weight + e.stubFlag + e.wordFlag, 0) << i;
      continue;
    }
    // Counting occurrences as slots are walked makes the second "gay" the key "gay#2", matched
    // against the word-only weight-250 group.
    const std::string key = std::string(e.word) + "#" + std::to_string(++seen[e.word]);
    SCOPED_TRACE(key);
    const auto it = expected.find(key);
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(e.weight, it->second.first);
    const std::string flags = std::string(e.stubFlag ? "s" : "") + (e.wordFlag ? "w" : "");
    EXPECT_EQ(flags, it->second.second);
  }
  // Slot order of a few landmarks.
  EXPECT_STREQ(table[0].word, "sex");
  EXPECT_STREQ(table[57].word, "2257");
  EXPECT_STREQ(table[138].word, "chuda");
}

// Each dictionary keeps the first slot whose own flag is set, and -1 means no entry has that flag.
// "gay" is slot 9 as a stub (weight 75) and slot 11 as a word (weight 250).
TEST_F(ContentScoreTest, DictionariesHoldTheFirstEntryOfARepeatedWord) {
  const struct {
    const char* word;
    int stubSlot;
    int wordSlot;
  } cases[] = {{"gay", 9, 11},   {"gaand", 128, 128}, {"racial", 100, 100}, {"sex", 0, 0},
               {"join", 10, -1}, {"anal", -1, 27},    {"ejacula", 36, -1},  {"chuda", 138, 138}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(Slot(StubDictionary(), c.word), c.stubSlot);
    EXPECT_EQ(Slot(WordDictionary(), c.word), c.wordSlot);
  }
  EXPECT_EQ(KeywordTable()[Slot(StubDictionary(), "gay")].weight, 75);
  EXPECT_EQ(KeywordTable()[Slot(WordDictionary(), "gay")].weight, 250);
}

// The matcher walks a compiled trie; the reference looks every candidate of 3 to 10 bytes up in
// the stub dictionary, lengthening only over letters and digits. Both must give the same hits
// on arbitrary text, including keyword pieces, hyphens, digits and capitals.
TEST_F(ContentScoreTest, StubHitsEqualDictionaryLookupsOfEveryCandidate) {
  // Candidates start at every offset and grow from 3 to 10 bytes. Growth stops at the first byte
  // that is not a letter or digit, so "pics-label" can never be a stub. A slot's first hit raises
  // distinctStubs, and each count stops at 255.
  auto reference = [](const std::string& t, ScanContext* ctx) {
    const int n = Len(t);
    // Text outside 1 to 128 bytes is neither matched nor added to charsScanned.
    if (n < 1 || n > 128) return;
    for (int s = 0; s < n; ++s) {
      for (int l = 3; l <= std::min(10, n - s); ++l) {
        if (!std::isalnum(static_cast<unsigned char>(t[static_cast<size_t>(s + l - 1)]))) break;
        const int slot =
            Slot(StubDictionary(), t.substr(static_cast<size_t>(s), static_cast<size_t>(l)));
        if (slot < 0) continue;
        if (ctx->stubCount[slot] == 0) ++ctx->distinctStubs;
        if (ctx->stubCount[slot] < 255) ++ctx->stubCount[slot];
      }
    }
    ctx->charsScanned = static_cast<uint16_t>(ctx->charsScanned + n);
  };
  const std::vector<std::string> pieces = {
      "sex",         "y",          "porn",     "star",    "s",    "pics-label",
      "full-length", "gay",        "join",     "ejacula", "tion", "2257",
      "69",          "-",          "/",        ".",       "x",    "racial",
      "inter",       "gaand",      "Sex",      "PORN",    "_",    "masturbation",
      "vocabularyv", "icraonline", "ratingsv", "a",       "e",    "1",
      " ",           "%20"};
  // A fixed seed makes the 2000 random texts the same on every run, so a failure can be
  // reproduced.
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int parts = 1 + static_cast<int>(random() % 12);
    for (int p = 0; p < parts; ++p) text += pieces[random() % pieces.size()];
    // Texts are capped at 128 bytes, the longest the matcher accepts, so every round is actually
    // matched.
    text = text.substr(0, 128);
    ScanContext got{};
    ScanContext want{};
    MatchStubs(Bytes(text), Len(text), &got);
    reference(text, &want);
    SCOPED_TRACE(text);
    ASSERT_EQ(std::memcmp(got.stubCount, want.stubCount, sizeof got.stubCount), 0);
    ASSERT_EQ(got.distinctStubs, want.distinctStubs);
    ASSERT_EQ(got.charsScanned, want.charsScanned);
  }
}

// Words go through a two-letter filter and the compiled trie; both must agree with a plain
// lookup in the word dictionary.
TEST_F(ContentScoreTest, WordHitsEqualDictionaryLookups) {
  const std::vector<std::string> pieces = {
      "s",    "ex",  "y", "porn", "gay", "ass",  "hole",  "2257", "69",     "-", "cum",
      "shot", "the", "a", "t",    "its", "pics", "label", "full", "length", "x", "Porn"};
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    std::string word;
    const int parts = 1 + static_cast<int>(random() % 4);
    for (int p = 0; p < parts; ++p) word += pieces[random() % pieces.size()];
    ScanContext ctx{};
    SCOPED_TRACE(word);
    const int slot = Slot(WordDictionary(), word);
    // MatchWord returns 1 on a hit and 0 otherwise. On a hit it adds one to wordCount at the slot
    // the dictionary gives.
    ASSERT_EQ(MatchWord(Bytes(word), Len(word), &ctx), slot >= 0 ? 1 : 0);
    if (slot >= 0) {
      ASSERT_EQ(ctx.wordCount[slot], 1);
    }
  }
}

TEST_F(ContentScoreTest, EntriesThatAStubOrWordCannotReach) {
  // A hyphen stops a stub candidate; stubs are at most 10 bytes long.
  EXPECT_EQ(Stubs("pics-label"), 0);
  EXPECT_EQ(Stubs("full-length"), 0);
  EXPECT_EQ(Stubs("masturbation"), 0);
  // 10 + 11 + 12 bytes, counted even though none of the three texts hit.
  EXPECT_EQ(ctx_.charsScanned, 33);
  // These keywords are all 11 bytes, longer than any stub, so only MatchWord can find them.
  for (const char* word :
       {"vocabularyv", "ejaculation", "intercourse", "interracial", "bulldoglist"}) {
    ScanContext ctx{};
    MatchStubs(Bytes(word), Len(word), &ctx);  // shorter keywords inside may hit
    EXPECT_EQ(ctx.stubCount[Slot(StubDictionary(), word)], 0) << word;
    EXPECT_EQ(MatchWord(Bytes(word), Len(word), &ctx), 1) << word;
  }
  // Overlapping occurrences all count: "sexy" is "sex" and "sexy", "pornstars" three hits.
  EXPECT_EQ(Stubs("sexy"), 2);
  EXPECT_EQ(Stubs("/pornstars"), 3);
  EXPECT_EQ(ctx_.stubCount[0], 1);
  // The five slots are sex, sexy, porn, pornstar and pornstars. charsScanned then grows by 4 + 10.
  EXPECT_EQ(ctx_.distinctStubs, 5);
  EXPECT_EQ(ctx_.charsScanned, 33 + 14);
  // Matching is by exact bytes: the scanners hand over lowercased text.
  EXPECT_EQ(Stubs("PORN"), 0);
  EXPECT_EQ(Word("Porn"), 0);
  EXPECT_EQ(Word("porno"), 0);
}

// Length 0 and length 129 give no hits and add nothing to charsScanned.
TEST_F(ContentScoreTest, StubTextOutsideOneTo128BytesIsNotCounted) {
  EXPECT_EQ(MatchStubs(Bytes("porn"), 0, &ctx_), 0);
  const std::string longText(129, 'x');
  EXPECT_EQ(Stubs(longText), 0);
  EXPECT_EQ(ctx_.charsScanned, 0);
  // 128 bytes hold 128 - 3 + 1 = 126 starting points for "xxx".
  EXPECT_EQ(Stubs(std::string(128, 'x')), 126);  // every "xxx" overlapping
  EXPECT_EQ(ctx_.charsScanned, 128);
}

TEST_F(ContentScoreTest, CountersSaturate) {
  // Slot 6 holds "porn". Its count stops at 255, distinctWords stays 1, and wordsScanned counts
  // all 300 calls.
  for (int i = 0; i < 300; ++i) Word("porn");
  EXPECT_EQ(ctx_.wordCount[6], 255);
  EXPECT_EQ(ctx_.distinctWords, 1);
  EXPECT_EQ(ctx_.wordsScanned, 300u);
  // Each call scans 124 bytes, 74400 in all, so charsScanned stops at 65535, the uint16_t maximum.
  for (int i = 0; i < 600; ++i) Stubs(std::string(120, 'a') + "porn");
  EXPECT_EQ(ctx_.stubCount[6], 255);
  EXPECT_EQ(ctx_.charsScanned, 65535);
  // At 254, a first hit on a new slot still sets its count but leaves distinctStubs unchanged.
  // distinctWords behaves the same way at 255.
  ctx_.distinctStubs = 254;
  Stubs("sex");
  EXPECT_EQ(ctx_.distinctStubs, 254);
  EXPECT_EQ(ctx_.stubCount[0], 1);
  ctx_.distinctWords = 255;
  Word("gay");
  EXPECT_EQ(ctx_.distinctWords, 255);
  // Wrapping to 0 would shrink the word count to its floor of 32 and inflate am2.
  ctx_.wordsScanned = UINT32_MAX;
  Word("the");
  EXPECT_EQ(ctx_.wordsScanned, UINT32_MAX);
}

TEST_F(ContentScoreTest, ScoreFromTheWorkedFigures) {
  // Each case writes hit counts straight into a fresh context and checks MeasureTallies' am1 and
  // am2 and the score ComputeScore gives. A porn stub in 500 chars gives am1 0.772 and score 30,
  // and in 5000 chars only 0.129 and 10.
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> stubHits;  // slot, count
    std::vector<std::pair<int, int>> wordHits;
    int charsScanned;
    uint32_t wordsScanned;
    double am1;
    double am2;
    float score;
  };
  const Case cases[] = {
      {"one porn stub in 500 chars (am1 0.772)", {{6, 1}}, {}, 500, 0, 0.772, 0, 30},
      {"one porn stub in 5000 chars (am1 0.129)", {{6, 1}}, {}, 5000, 0, 0.129, 0, 10},
      {"sex twice, porn once in 2000 chars (am1 2.838)",
       {{0, 2}, {6, 1}},
       {},
       2000,
       0,
       2.838,
       0,
       30},
      {"one porn word in 100 words (am2 76.29)", {}, {{6, 1}}, 0, 100, 0, 76.29, 50},
      {"one porn word in 10 words (am2 238.4)", {}, {{6, 1}}, 0, 10, 0, 238.4, 90},
      {"gay stub in a path weighs 75", {{9, 1}}, {}, 100, 0, 0.127, 0, 10},
      {"many strong stubs", {{6, 5}, {12, 5}, {21, 5}, {23, 5}, {33, 5}}, {}, 400, 0, -1, 0, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanContext ctx{};
    for (const auto& [slot, n] : c.stubHits) {
      ctx.stubCount[slot] = static_cast<uint8_t>(n);
      ++ctx.distinctStubs;
    }
    for (const auto& [slot, n] : c.wordHits) {
      ctx.wordCount[slot] = static_cast<uint8_t>(n);
      ++ctx.distinctWords;
    }
    ctx.charsScanned = static_cast<uint16_t>(c.charsScanned);
    ctx.wordsScanned = c.wordsScanned;
    const ScoreMeasures m = MeasureTallies(ctx);
    // A negative am1 skips that check. The tolerance is 0.001 plus 0.05 percent of the expected
    // value.
    if (c.am1 >= 0) {
      EXPECT_NEAR(m.am1, c.am1, 0.001 + c.am1 * 0.0005);
    }
    EXPECT_NEAR(m.am2, c.am2, 0.05);
    ComputeScore(&ctx);
    EXPECT_FLOAT_EQ(ctx.score, c.score);
  }
}

TEST_F(ContentScoreTest, ScoreOnlyRisesAndNoticesOrBlockedReferersGive99) {
  // With no hits the score stays 0.
  ComputeScore(&ctx_);
  EXPECT_EQ(ctx_.score, 0.0f);  // nothing found: left alone
  ctx_.score = 45.0f;
  ctx_.distinctStubs = 1;
  ctx_.stubCount[6] = 1;
  ctx_.charsScanned = 5000;  // alone worth 10
  // The hits alone would give 10, but an existing 45 is not lowered.
  ComputeScore(&ctx_);
  EXPECT_EQ(ctx_.score, 45.0f);

  ScanContext notices{};
  notices.complianceCount = 2;
  ComputeScore(&notices);
  EXPECT_EQ(notices.score, 0.0f);
  // Two compliance notices do nothing, and three force 99. A blocked referer also gives 99 with no
  // hits at all.
  notices.complianceCount = 3;
  ComputeScore(&notices);
  EXPECT_EQ(notices.score, 99.0f);

  ScanContext referer{};
  referer.refererBlocked = 1;
  ComputeScore(&referer);
  EXPECT_EQ(referer.score, 99.0f);
}

TEST_F(ContentScoreTest, WithoutDictionariesNothingHits) {
  // With the dictionaries gone nothing hits, yet characters and words scanned are still counted.
  ContentScoreStartState();
  EXPECT_EQ(Stubs("porn"), 0);
  EXPECT_EQ(Word("porn"), 0);
  EXPECT_EQ(ctx_.charsScanned, 4);
  EXPECT_EQ(ctx_.wordsScanned, 1u);
}

}  // namespace
}  // namespace qm
