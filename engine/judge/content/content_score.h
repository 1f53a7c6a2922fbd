// content_score.h: the keyword dictionaries, the stub and word matchers that tally a flow's
// keyword hits, and the score computed from those tallies.
#pragma once

#include <cstdint>

#include "engine/judge/content/scan_context.h"
#include "engine/support/key_map.h"

namespace qm {

// Builds the stub and word dictionaries from the built-in keyword table (start-up, before any
// packet is analysed; read-only afterwards). Also numbers the table's slots.
void BuildKeywordDictionaries() noexcept;

// Raises context->score from the context's tallies; never lowers it. Leaves it alone (and
// traces nothing) when nothing was ever found.
void ComputeScore(ScanContext* context) noexcept;

// The two measures the score is read from: am1 from the stub tallies (weighted by the distinct
// stubs and the characters scanned), am2 from the word tallies (per word scanned).
struct ScoreMeasures {
  double am1;
  double am2;
  double matchingWords;  // the sum of the matched words' weights / WeightScale
  double words;          // words scanned, at least 32
};
ScoreMeasures MeasureTallies(const ScanContext& context) noexcept;

// Tallies every occurrence of a stub keyword of 3 to 10 letters and digits anywhere in `text`
// (overlaps included: "sexy" hits "sex" and "sexy"). Texts shorter than 1 or longer than 128
// bytes are ignored and not counted in charsScanned. Returns the number of hits.
// Allocates nothing. Caller holds EngineLock.
int MatchStubs(const uint8_t* text, int length, ScanContext* context) noexcept;

// Counts one scanned word and tallies it when it is a word keyword (exact bytes).
// Returns 1 for a keyword, else 0. Allocates nothing. Caller holds EngineLock.
int MatchWord(const uint8_t* word, int length, ScanContext* context) noexcept;

// The dictionaries, keyword text (no terminator) to the 4-byte slot number of the first entry
// with that word; nullptr before BuildKeywordDictionaries or when one could not be created.
const KeyMap* StubDictionary() noexcept;
const KeyMap* WordDictionary() noexcept;

// Destroys both dictionaries and the matchers built from them (start state; tests).
void ContentScoreStartState() noexcept;

}  // namespace qm
