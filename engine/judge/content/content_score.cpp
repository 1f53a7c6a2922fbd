// content_score.cpp: keyword dictionaries, table-driven stub and word matchers, and the score.
//
// The dictionaries are KeyMaps as every lookup table of the engine. For the packet path each is
// also compiled once into a compact byte trie whose transitions sit in one flat array indexed
// by a small byte class, so that stub matching walks the trie once per start position (instead
// of one dictionary lookup per candidate length) and a word costs one walk of its letters. The
// compiled tries are filled from the dictionaries themselves, so they answer exactly what a
// dictionary lookup of the same text would answer.
#include "engine/judge/content/content_score.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/judge/content/keyword_table.h"
#include "engine/support/trace.h"

namespace qm {
namespace {

constexpr int kDictionaryNodes = 4;
constexpr int kDictionaryValueBytes = 1024;
constexpr int kMinStubLength = 3;
constexpr int kMaxStubLength = 10;
constexpr int kMaxStubText = 128;
constexpr int kCharsScannedLimit = 65535;
constexpr int kDistinctStubsLimit = 254;
constexpr int kDistinctWordsLimit = 255;
constexpr int kCounterLimit = 255;

// One compiled dictionary. Node 0 is the root and never a child, so a 0 link means "none".
struct KeywordTrie {
  static constexpr int kMaxNodes = 1024;  // 139 keywords of at most 15 bytes fit easily
  static constexpr int kMaxClasses = 64;  // distinct key bytes + 1 (class 0: byte in no key)
  std::array<uint8_t, 256> classOf{};     // byte -> class, 0 when no key holds the byte
  int stride = 1;                         // classes in use, the row length of `next`
  int nodes = 1;
  std::array<uint16_t, kMaxNodes * kMaxClasses> next{};
  std::array<int16_t, kMaxNodes> entry{};  // slot number of the key ending here, -1 none
};

// For words that begin with two letters: bit L of entry [first][second] is set when a word key
// of length L begins with those letters. Most words of running text fail this one test.
using PairLengths = std::array<uint16_t, 26 * 26>;

struct ContentScoreState {  // all this unit keeps between calls
  KeyMap* stubDictionary = nullptr;
  KeyMap* wordDictionary = nullptr;
  KeywordTrie stubs;
  KeywordTrie words;
  PairLengths wordPairs{};
};
ContentScoreState g_score;

constexpr std::array<bool, 256> kAlnum = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  return t;
}();

void ClearTrie(KeywordTrie* trie) noexcept {
  trie->classOf.fill(0);
  trie->stride = 1;
  trie->nodes = 1;
  trie->next.fill(0);
  trie->entry.fill(-1);
}

// The slot that `dictionary` holds for `word`, or -1.
int DictionarySlot(const KeyMap* dictionary, const char* word, int length) noexcept {
  const void* value = KeyMapFind(dictionary, word, length);
  if (value == nullptr) return -1;
  int32_t slot;
  std::memcpy(&slot, value, sizeof slot);
  return slot;
}

// Compiles every keyword of the table whose flag is set and that `dictionary` holds. A key that
// does not fit the fixed arrays is left out (it then never hits, as if the dictionary lacked it).
void CompileTrie(KeywordTrie* trie, const KeyMap* dictionary, bool stubSide) noexcept {
  ClearTrie(trie);
  if (dictionary == nullptr) return;
  const KeywordEntry* table = KeywordTable();
  // Byte classes first, so that the row length is fixed before any node exists.
  for (int i = 0; i < kKeywordSlots; ++i) {
    const KeywordEntry& e = table[i];
    if ((stubSide ? e.stubFlag : e.wordFlag) == 0 || e.word[0] == '\0') continue;
    for (const char* p = e.word; *p != '\0'; ++p) {
      const auto b = static_cast<uint8_t>(*p);
      if (trie->classOf[b] == 0 && trie->stride < KeywordTrie::kMaxClasses) {
        trie->classOf[b] = static_cast<uint8_t>(trie->stride++);
      }
    }
  }
  for (int i = 0; i < kKeywordSlots; ++i) {
    const KeywordEntry& e = table[i];
    if ((stubSide ? e.stubFlag : e.wordFlag) == 0 || e.word[0] == '\0') continue;
    const int length = static_cast<int>(strnlen(e.word, sizeof e.word));
    const int slot = DictionarySlot(dictionary, e.word, length);
    if (slot < 0) continue;
    int node = 0;
    bool fits = true;
    for (int k = 0; k < length && fits; ++k) {
      const int cls = trie->classOf[static_cast<uint8_t>(e.word[k])];
      if (cls == 0) {
        fits = false;
        break;
      }
      uint16_t& link = trie->next[static_cast<size_t>(node * trie->stride + cls)];
      if (link == 0) {
        if (trie->nodes >= KeywordTrie::kMaxNodes) {
          fits = false;
          break;
        }
        link = static_cast<uint16_t>(trie->nodes++);
      }
      node = link;
    }
    if (fits && trie->entry[static_cast<size_t>(node)] < 0) {
      trie->entry[static_cast<size_t>(node)] = static_cast<int16_t>(slot);
    }
  }
}

bool IsLetter(uint8_t c) noexcept { return static_cast<unsigned>(c - 'a') < 26u; }

// Fills the pair filter from the word keys the compiled trie holds.
void BuildPairFilter(PairLengths* pairs) noexcept {
  pairs->fill(0);
  const KeywordEntry* table = KeywordTable();
  for (int i = 0; i < kKeywordSlots; ++i) {
    const KeywordEntry& e = table[i];
    const int length = static_cast<int>(strnlen(e.word, sizeof e.word));
    if (e.wordFlag == 0 || length < 2) continue;
    const auto a = static_cast<uint8_t>(e.word[0]);
    const auto b = static_cast<uint8_t>(e.word[1]);
    if (!IsLetter(a) || !IsLetter(b)) continue;
    (*pairs)[static_cast<size_t>((a - 'a') * 26 + (b - 'a'))] |=
        static_cast<uint16_t>(1u << length);
  }
}

void CountStubHit(int slot, ScanContext* context) noexcept {
  uint8_t& n = context->stubCount[slot];
  if (n == 0 && context->distinctStubs < kDistinctStubsLimit) ++context->distinctStubs;
  if (n < kCounterLimit) ++n;
}

// Raises `score` to `tier` when it is below it.
void Raise(float* score, float tier) noexcept {
  if (*score < tier) *score = tier;
}

}  // namespace

void BuildKeywordDictionaries() noexcept {
  ContentScoreStartState();
  g_score.stubDictionary = KeyMapCreate(kDictionaryNodes, kDictionaryValueBytes);
  g_score.wordDictionary = KeyMapCreate(kDictionaryNodes, kDictionaryValueBytes);
  KeywordEntry* table = KeywordTable();
  for (int32_t i = 0; i < kKeywordSlots; ++i) {
    KeywordEntry& e = table[i];
    e.index = i;
    const int length = static_cast<int>(strnlen(e.word, sizeof e.word));
    if (length == 0) continue;
    // An insert of a word already present keeps the earlier slot, as intended.
    if (e.stubFlag != 0) KeyMapInsert(g_score.stubDictionary, e.word, length, &i, sizeof i);
    if (e.wordFlag != 0) KeyMapInsert(g_score.wordDictionary, e.word, length, &i, sizeof i);
  }
  CompileTrie(&g_score.stubs, g_score.stubDictionary, true);
  CompileTrie(&g_score.words, g_score.wordDictionary, false);
  if (g_score.wordDictionary != nullptr) BuildPairFilter(&g_score.wordPairs);
}

const KeyMap* StubDictionary() noexcept { return g_score.stubDictionary; }
const KeyMap* WordDictionary() noexcept { return g_score.wordDictionary; }

void ContentScoreStartState() noexcept {
  KeyMapDestroy(g_score.stubDictionary);
  KeyMapDestroy(g_score.wordDictionary);
  g_score.stubDictionary = nullptr;
  g_score.wordDictionary = nullptr;
  ClearTrie(&g_score.stubs);
  ClearTrie(&g_score.words);
  g_score.wordPairs.fill(0);
}

int MatchStubs(const uint8_t* text, int length, ScanContext* context) noexcept {
  if (text == nullptr || length < 1 || length > kMaxStubText) return 0;
  context->charsScanned =
      static_cast<uint16_t>(std::min(context->charsScanned + length, kCharsScannedLimit));
  const KeywordTrie& trie = g_score.stubs;
  const int stride = trie.stride;
  int hits = 0;
  for (int s = 0; s < length; ++s) {
    const int longest = std::min(kMaxStubLength, length - s);
    int node = 0;
    for (int l = 1; l <= longest; ++l) {
      const uint8_t c = text[s + l - 1];
      // A candidate of 3 or more bytes is only lengthened over letters and digits.
      if (l >= kMinStubLength && !kAlnum[c]) break;
      const int cls = trie.classOf[c];
      if (cls == 0) break;
      node = trie.next[static_cast<size_t>(node * stride + cls)];
      if (node == 0) break;
      if (l < kMinStubLength) continue;
      const int slot = trie.entry[static_cast<size_t>(node)];
      if (slot < 0) continue;
      ++hits;
      if (TraceEnabled()) {
        Trace("stub match: %.*s\n", l, reinterpret_cast<const char*>(text + s));
      }
      CountStubHit(slot, context);
    }
  }
  return hits;
}

int MatchWord(const uint8_t* word, int length, ScanContext* context) noexcept {
  if (context->wordsScanned < UINT32_MAX) ++context->wordsScanned;
  if (word == nullptr || length < 1) return 0;
  // Keys of two letters and more are at most 15 bytes long: a longer word, or one whose first
  // two letters and length no key shares, is no keyword.
  if (length >= 2 && IsLetter(word[0]) && IsLetter(word[1])) {
    if (length > kKeywordMaxLength) return 0;
    const uint16_t lengths =
        g_score.wordPairs[static_cast<size_t>((word[0] - 'a') * 26 + (word[1] - 'a'))];
    if (((lengths >> length) & 1u) == 0) return 0;
  }
  const KeywordTrie& trie = g_score.words;
  const int stride = trie.stride;
  int node = 0;
  for (int k = 0; k < length; ++k) {
    const int cls = trie.classOf[word[k]];
    if (cls == 0) return 0;
    node = trie.next[static_cast<size_t>(node * stride + cls)];
    if (node == 0) return 0;
  }
  const int slot = trie.entry[static_cast<size_t>(node)];
  if (slot < 0) return 0;
  if (TraceEnabled()) Trace("word match: %.*s\n", length, reinterpret_cast<const char*>(word));
  uint8_t& n = context->wordCount[slot];
  if (n == 0 && context->distinctWords < kDistinctWordsLimit) ++context->distinctWords;
  if (n < kCounterLimit) ++n;
  return 1;
}

ScoreMeasures MeasureTallies(const ScanContext& context) noexcept {
  const KeywordEntry* table = KeywordTable();
  double a = 0.0;  // stub part
  double b = 0.0;  // word part
  double d = 0.0;  // matching words, weighted
  for (int i = 0; i < kKeywordSlots; ++i) {
    const int stubs = context.stubCount[i];
    const int words = context.wordCount[i];
    if (stubs == 0 && words == 0) continue;
    const double w = table[i].weight;
    const double wSqrtW = w * std::sqrt(w);
    if (stubs > 0) a += wSqrtW * std::log10(static_cast<double>((stubs + 1) * (stubs + 1)));
    if (words > 0) {
      b += (words + 1) * wSqrtW;
      d += w / kWeightScale;
    }
  }
  const double n = std::max<double>(context.charsScanned, 1024.0);
  const double m = std::max<double>(context.wordsScanned, 32.0);
  const double distinct = context.distinctStubs;
  ScoreMeasures measures;
  measures.am1 = a * distinct * distinct / (n * std::log10(n + 1.0));
  measures.am2 = b * d * std::sqrt(d) / m;
  measures.matchingWords = d;
  measures.words = m;
  return measures;
}

void ComputeScore(ScanContext* context) noexcept {
  if (context->distinctStubs == 0 && context->complianceCount == 0 &&
      context->refererBlocked == 0 && context->distinctWords == 0) {
    return;
  }
  const ScoreMeasures measures = MeasureTallies(*context);
  const double am1 = measures.am1;
  const double am2 = measures.am2;
  if (TraceEnabled()) {
    Trace("NumberOfWords = %d\n", static_cast<int>(std::min<double>(measures.words, INT32_MAX)));
    Trace("NumberOfMatchingWords = %f\n", measures.matchingWords);
  }
  float* score = &context->score;
  if (context->complianceCount > 2) *score = 99.0f;

  struct Tier {
    double above;
    float score;
  };
  static constexpr Tier kStubTiers[] = {{12, 99},  {8, 90},    {4, 80},
                                        {0.5, 30}, {0.25, 25}, {0.1, 10}};
  static constexpr Tier kWordTiers[] = {{1000, 99}, {176.78, 90}, {55, 50},
                                        {40, 30},   {25, 20},     {0, 10}};
  for (const Tier& t : kStubTiers) {
    if (am1 > t.above) Raise(score, t.score);
  }
  for (const Tier& t : kWordTiers) {
    if (am2 > t.above) Raise(score, t.score);
  }
  if (context->refererBlocked != 0) *score = 99.0f;
  if (TraceEnabled()) Trace("am1 = %9.2f\tam2=%9.2f \n", am1, am2);
}

}  // namespace qm
