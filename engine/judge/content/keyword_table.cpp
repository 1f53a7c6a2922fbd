// keyword_table.cpp: the keyword vocabulary as data. Weights run from 10 (words common in clean
// text) to 250 (words that hardly occur outside adult pages, and the content-rating label
// vocabulary "icraonline", "ratingsv", "vocabularyv", "pics-label").
#include "engine/judge/content/keyword_table.h"

#include <array>

namespace qm {
namespace {

// A Y stub flag puts the word into the stub dictionary, whose matcher finds it inside longer runs
// of letters and digits. A Y word flag puts it into the word dictionary, which hits only a whole
// scanned word with exactly these bytes. Splitting one word over two slots gives each side its own
// weight: "gay" is slot 9 (stub only, weight 75) and slot 11 (word only, weight 250), so a stub
// hit tallies stubCount[9] and a word hit tallies wordCount[11].
constexpr uint8_t Y = 1;  // flag set
// With N on the stub side, a short word such as "ass" or "cum" counts only as a whole word, so it
// does not hit inside words like "class" or "document". Digit keys such as "2257" and "69" skip
// the two-letter pair filter of word matching and go straight to the trie. A weight w adds a
// multiple of w·sqrt(w) in MeasureTallies, so 250 counts about 3953 against about 31.6 for weight
// 10. A word hit also adds w/256 to the matching-word sum (about 0.98 for 250).
constexpr uint8_t N = 0;  // flag clear

// word, stub flag, word flag, weight; index is filled at start-up.
std::array<KeywordEntry, kKeywordSlots> g_keywordTable = {{
    {"sex", Y, Y, 180, 0},         {"sexiest", Y, Y, 250, 0},      {"icraonline", Y, Y, 250, 0},
    {"ratingsv", Y, Y, 250, 0},    {"vocabularyv", Y, Y, 250, 0},  {"pics-label", Y, Y, 250, 0},
    {"porn", Y, Y, 250, 0},        {"xxx", Y, Y, 125, 0},          {"teen", Y, Y, 50, 0},
    {"gay", Y, N, 75, 0},          {"join", Y, N, 45, 0},          {"gay", N, Y, 250, 0},
    {"fuck", Y, Y, 250, 0},        {"adult", Y, Y, 30, 0},         {"eroti", Y, Y, 50, 0},
    {"erotic", Y, Y, 150, 0},      {"nude", Y, Y, 200, 0},         {"nudes", Y, Y, 200, 0},
    {"pussy", Y, Y, 200, 0},       {"twat", Y, Y, 200, 0},         {"facial", Y, Y, 10, 0},
    {"pussies", Y, Y, 250, 0},     {"vagina", Y, Y, 200, 0},       {"hardcore", Y, Y, 250, 0},
    {"slut", Y, Y, 200, 0},        {"sluts", Y, Y, 200, 0},        {"slutty", Y, Y, 200, 0},
    {"anal", N, Y, 200, 0},        {"blowjob", Y, Y, 200, 0},      {"bikini", Y, Y, 60, 0},
    {"tits", N, Y, 100, 0},        {"viagra", Y, Y, 100, 0},       {"banged", Y, Y, 20, 0},
    {"bangbros", Y, Y, 250, 0},    {"breast", Y, Y, 150, 0},       {"foreplay", Y, Y, 150, 0},
    {"ejacula", Y, N, 100, 0},     {"ejaculate", Y, Y, 250, 0},    {"ejaculated", Y, Y, 250, 0},
    {"ejaculation", Y, Y, 250, 0}, {"forbidden", Y, Y, 25, 0},     {"topless", Y, Y, 160, 0},
    {"spank", Y, Y, 50, 0},        {"ass", N, Y, 100, 0},          {"asshole", N, Y, 170, 0},
    {"butthole", N, Y, 170, 0},    {"masturbation", Y, Y, 250, 0}, {"masturbate", Y, Y, 250, 0},
    {"naked", Y, Y, 100, 0},       {"amateur", Y, Y, 10, 0},       {"expose", Y, Y, 150, 0},
    {"nipples", Y, Y, 60, 0},      {"nipple", Y, Y, 150, 0},       {"lolita", Y, Y, 100, 0},
    {"pregnant", Y, Y, 10, 0},     {"whore", N, Y, 200, 0},        {"cock", N, Y, 25, 0},
    {"2257", N, Y, 150, 0},        {"boob", N, Y, 190, 0},         {"boobs", N, Y, 190, 0},
    {"kamasutra", Y, Y, 50, 0},    {"butt", N, Y, 150, 0},         {"ebony", Y, Y, 50, 0},
    {"cumshot", Y, Y, 250, 0},     {"shemale", Y, Y, 250, 0},      {"peeing", Y, Y, 50, 0},
    {"panty", N, Y, 150, 0},       {"sexually", Y, Y, 250, 0},     {"sexual", Y, Y, 250, 0},
    {"teens", Y, Y, 125, 0},       {"babes", Y, Y, 125, 0},        {"intercourse", Y, Y, 150, 0},
    {"handjob", Y, Y, 150, 0},     {"latex", Y, Y, 224, 0},        {"webcam", Y, Y, 60, 0},
    {"threesome", Y, Y, 150, 0},   {"gangbang", Y, Y, 150, 0},     {"full-length", Y, Y, 10, 0},
    {"horny", Y, Y, 250, 0},       {"orgasm", Y, Y, 250, 0},       {"kinky", Y, Y, 250, 0},
    {"sexcounter", Y, Y, 250, 0},  {"fetish", Y, Y, 250, 0},       {"rape", Y, Y, 50, 0},
    {"pornstar", Y, Y, 250, 0},    {"pornstars", Y, Y, 250, 0},    {"interracial", Y, Y, 100, 0},
    {"lesbian", Y, Y, 250, 0},     {"lesbians", Y, Y, 250, 0},     {"bulldoglist", Y, Y, 250, 0},
    {"piss", N, Y, 10, 0},         {"chick", N, Y, 10, 0},         {"szex", Y, Y, 250, 0},
    {"smut", Y, Y, 175, 0},        {"suck", N, Y, 40, 0},          {"sucked", N, Y, 50, 0},
    {"sucking", N, Y, 50, 0},      {"livecam", Y, Y, 125, 0},      {"milf", Y, Y, 250, 0},
    {"softcore", Y, Y, 150, 0},    {"racial", Y, Y, 25, 0},        {"purespa", Y, Y, 25, 0},
    {"urespan", Y, Y, 25, 0},      {"69", N, Y, 100, 0},           {"incest", Y, Y, 250, 0},
    {"penis", Y, Y, 250, 0},       {"cunt", Y, Y, 250, 0},         {"racial", Y, Y, 25, 0},
    {"lingerie", Y, Y, 150, 0},    {"virgin", Y, Y, 250, 0},       {"lust", N, Y, 50, 0},
    {"booty", N, Y, 75, 0},        {"xrated", Y, Y, 200, 0},       {"masala", Y, Y, 50, 0},
    {"lips", Y, Y, 10, 0},         {"cracks", Y, Y, 10, 0},        {"warez", Y, Y, 250, 0},
    {"swinger", Y, Y, 150, 0},     {"bitch", Y, Y, 50, 0},         {"fucker", Y, Y, 250, 0},
    {"fucking", Y, Y, 250, 0},     {"sexy", Y, Y, 250, 0},         {"fucked", Y, Y, 250, 0},
    {"shitload", Y, Y, 10, 0},     {"blonde", Y, Y, 40, 0},        {"chudai", Y, Y, 250, 0},
    {"nanga", N, Y, 150, 0},       {"lund", N, Y, 150, 0},         {"gaand", Y, Y, 200, 0},
    {"choot", Y, Y, 175, 0},       {"cum", N, Y, 50, 0},           {"chodte", Y, Y, 150, 0},
    {"pooku", Y, Y, 150, 0},       {"modda", Y, Y, 150, 0},        {"gudda", Y, Y, 150, 0},
    {"sallu", Y, Y, 20, 0},        {"gaand", Y, Y, 150, 0},        {"creampies", Y, Y, 250, 0},
    {"chuda", Y, Y, 150, 0},
    // Slots 139..159 are empty: value-initialised to an empty word, flags 0, weight 0.
}};

}  // namespace

// Returns the start of the one static array of kKeywordSlots entries, the same pointer on every
// call. It is not const because BuildKeywordDictionaries writes each slot's index into it. Unused
// slots hold an empty word, which the dictionary, trie and pair-filter builders all skip, and zero
// flags and weight. Their counters therefore stay at 0 and add nothing to the score.
KeywordEntry* KeywordTable() noexcept { return g_keywordTable.data(); }

}  // namespace qm
