// name_score.h: a score for a domain name on no list, read from the words of its labels with the
// engine's keyword table.
//
// The name is cut into runs of letters at ".", "-", digits and every other byte. A keyword that
// is whole-word only in the table (such as "anal" or "cock") counts when it is a whole run; a
// stub keyword counts wherever it stands in a run, unless a clean word of the guard table
// (essex, scunthorpe, grape, ...) covers it there. Only keywords that mark adult content even in
// a name count: weights of 100 or more, less a short list of words that are common in clean
// names (virgin, latex, breast, naked, ...). Each keyword counts once; the score is the sum of
// the weights counted, 100 for a weight of 250, at most 100. A name is blocked when its score
// reaches the threshold of the filter strength (100 - strength), as the content score is.
#pragma once

namespace qm {

// The score of the lowercase name (`length` bytes, at most 253 read): 0 to 100.
// Allocates nothing; reads only fixed tables built from the keyword table on first use.
int NameScore(const char* name, int length) noexcept;

// True when the score of `name` reaches the threshold of `strength` (0..100; 0 never blocks,
// as a strength of 0 leaves names to the lists).
bool NameScoreBlocks(const char* name, int length, int strength) noexcept;

// Forgets the tables; the next NameScore builds them again (tests).
void NameScoreStartState() noexcept;

}  // namespace qm
