// keyword_table.h: the built-in keyword vocabulary that page text and request pieces are scored
// against, one slot per stubCount/wordCount counter of a ScanContext.
#pragma once

#include <cstdint>

#include "engine/judge/content/scan_context.h"

namespace qm {

inline constexpr int kKeywordEntries = 139;  // used slots; the rest of the 160 are empty
inline constexpr int kWeightScale = 256;     // a word weight divided by this counts as a match
inline constexpr int kKeywordMaxLength = 15;

struct KeywordEntry {
  char word[kKeywordMaxLength + 1];  // lowercase, NUL-terminated; empty in an unused slot
  uint8_t stubFlag;                  // takes part in stub matching (inside longer text)
  uint8_t wordFlag;                  // takes part in whole-word matching
  int32_t weight;                    // 10 to 250; 0 in an unused slot
  int32_t index;                     // the slot number, set by BuildKeywordDictionaries
};

// The 160 slots, in table order. Where a word appears twice the earlier slot is the one the
// dictionaries hold.
KeywordEntry* KeywordTable() noexcept;

}  // namespace qm
