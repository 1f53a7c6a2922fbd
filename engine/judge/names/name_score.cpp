// name_score.cpp: the keywords of a domain name's labels, and the clean words that hide them.
#include "engine/judge/names/name_score.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "engine/judge/content/keyword_table.h"

namespace qm {
namespace {

constexpr int kMinNameWeight = 100;  // weaker keywords are too common in clean names
constexpr int kMaxNameLength = 253;

// Keywords of the table left out of names: each is a common word or a brand in clean names.
constexpr std::string_view kNotInNames[] = {
    "virgin",       // airlines, telephone companies, and the states of Virginia
    "latex",        // the typesetting system and its many sites
    "breast",       // health: cancer charities, feeding
    "expose",       // news
    "naked",        // shops (wines, cosmetics), cooking shows
    "lolita",       // the novel, a clothing style
    "interracial",  // civic and research sites
    "intercourse",  // a place name
    "lingerie",     // clothing shops
    "teens",        // health and school sites
    "hardcore",     // a music genre, games
    "warez",        // not adult content
    "ass",          // phrases ("kicks-ass") and abbreviations
    "icraonline",  "ratingsv",    "vocabularyv", "pics-label",  // page rating labels, not names
    "sexcounter",  "bulldoglist",
};

// Clean words in which a keyword hides; a keyword inside one of these, at that place, does not
// count. Place names and common words, from the words reported as wrongly matched by keyword
// filters (the Scunthorpe problem) and checked against the clean names the score is measured on.
constexpr std::string_view kCleanWords[] = {
    "essex",
    "sussex",
    "wessex",
    "middlesex",
    "unisex",
    "sextant",
    "sexton",
    "sextet",
    "sexta",
    "sexto",
    "sexagesim",
    "scunthorpe",
    "penistone",
    "analy",
    "therapist",
    "cocktail",
    "classic",
    "grape",
    "drape",
    "scrape",
    "rapeseed",
    "nudel",
    "slutsk",
    "milford",
    "milfoil",
    "pussycat",
    "swingers",
    "swingerclub",
    "cumshaw",
    "sexsmith",
    "openis",
    "deusex",
    "knude",
    "anudeep",
    "smutand",
    "spooku",
    "xxxl",
    // A word ending in "s" before one starting with "ex" (games + express), or ending in "t"
    // before "wat..." (pocket + watch, hot + water).
    "sexpress",
    "sexplor",
    "sexpo",
    "sextreme",
    "sexcel",
    "sexiles",
    "sexperien",
    "sexchang",
    "sexpert",
    "sexam",
    "sexec",
    "sexit",
    "sextend",
    "sexpand",
    "twatch",
    "twater",
};

struct NameKeyword {
  std::array<char, kKeywordMaxLength + 1> word;
  int length;
  int weight;
  bool stub;  // counts inside a run
  int slot;   // keyword table slot, to count each once
};

struct NameScoreState {  // all this unit keeps between calls
  bool built = false;
  std::array<NameKeyword, kKeywordSlots> keywords{};
  int count = 0;
  // Keywords by their first two letters: first[b] .. first[b + 1] in `keywords` (sorted), with
  // b = 26 * first letter + second letter.
  std::array<int, 26 * 26 + 1> first{};
};
NameScoreState g_names;

bool Letter(unsigned char c) noexcept { return c >= 'a' && c <= 'z'; }

int Bucket(const NameKeyword& k) noexcept { return (k.word[0] - 'a') * 26 + (k.word[1] - 'a'); }

void Build() noexcept {
  g_names = NameScoreState{};
  const KeywordEntry* table = KeywordTable();
  for (int i = 0; i < kKeywordSlots; ++i) {
    const KeywordEntry& e = table[i];
    const std::string_view word(e.word, strnlen(e.word, sizeof e.word));
    if (word.size() < 3 || e.weight < kMinNameWeight ||
        !Letter(static_cast<unsigned char>(word[0])) ||
        std::find(std::begin(kNotInNames), std::end(kNotInNames), word) != std::end(kNotInNames) ||
        !std::all_of(word.begin(), word.end(),
                     [](char c) { return Letter(static_cast<unsigned char>(c)); }) ||
        std::any_of(g_names.keywords.begin(), g_names.keywords.begin() + g_names.count,
                    [&](const NameKeyword& k) { return word == k.word.data(); })) {
      continue;  // a word met again keeps its first slot, as the dictionaries do
    }
    NameKeyword& k = g_names.keywords[static_cast<size_t>(g_names.count++)];
    std::memcpy(k.word.data(), word.data(), word.size());
    k.length = static_cast<int>(word.size());
    k.weight = e.weight;
    k.stub = e.stubFlag != 0;
    k.slot = i;
  }
  std::sort(g_names.keywords.begin(), g_names.keywords.begin() + g_names.count,
            [](const NameKeyword& a, const NameKeyword& b) { return Bucket(a) < Bucket(b); });
  int at = 0;
  for (int b = 0; b < 26 * 26; ++b) {
    g_names.first[static_cast<size_t>(b)] = at;
    while (at < g_names.count && Bucket(g_names.keywords[static_cast<size_t>(at)]) == b) ++at;
  }
  g_names.first[26 * 26] = at;
  g_names.built = true;
}

// True when a clean word of the guard table covers bytes [from, to) of `run` (one run of letters).
bool CoveredByCleanWord(std::string_view run, int from, int to) noexcept {
  for (std::string_view clean : kCleanWords) {
    const int n = static_cast<int>(clean.size());
    // Starts from which the clean word would cover the keyword.
    for (int s = std::max(0, to - n); s <= from && s + n <= static_cast<int>(run.size()); ++s) {
      if (run.compare(static_cast<size_t>(s), clean.size(), clean) == 0) return true;
    }
  }
  return false;
}

}  // namespace

int NameScore(const char* name, int length) noexcept {
  if (!g_names.built) Build();
  if (name == nullptr || length <= 0) return 0;
  length = std::min(length, kMaxNameLength);
  std::array<bool, kKeywordSlots> counted{};
  int weight = 0;
  int i = 0;
  while (i < length) {
    if (!Letter(static_cast<unsigned char>(name[i]))) {
      ++i;
      continue;
    }
    int end = i;
    while (end < length && Letter(static_cast<unsigned char>(name[end]))) ++end;
    const std::string_view run(name + i, static_cast<size_t>(end - i));
    const int runLength = end - i;
    for (int p = 0; p + 3 <= runLength; ++p) {
      const size_t b = static_cast<size_t>((name[i + p] - 'a') * 26 + (name[i + p + 1] - 'a'));
      for (int k = g_names.first[b]; k < g_names.first[b + 1]; ++k) {
        const NameKeyword& kw = g_names.keywords[static_cast<size_t>(k)];
        if (counted[static_cast<size_t>(kw.slot)] || p + kw.length > runLength) continue;
        if (!kw.stub && (p != 0 || kw.length != runLength)) continue;
        if (std::memcmp(name + i + p, kw.word.data(), static_cast<size_t>(kw.length)) != 0)
          continue;
        if (CoveredByCleanWord(run, p, p + kw.length)) continue;
        counted[static_cast<size_t>(kw.slot)] = true;
        weight += kw.weight;
      }
    }
    i = end;
  }
  return std::min(100, weight * 100 / 250);
}

bool NameScoreBlocks(const char* name, int length, int strength) noexcept {
  if (strength <= 0) return false;
  const int score = NameScore(name, length);
  return score > 0 && score >= 100 - strength;
}

void NameScoreStartState() noexcept { g_names = NameScoreState{}; }

}  // namespace qm
