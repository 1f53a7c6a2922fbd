// scan_context.h: what the analysis keeps per conversation between two segments.
#pragma once

#include <cstdint>

namespace qm {

inline constexpr int kKeywordSlots = 160;
inline constexpr int kUrlCapacity = 256;  // 255 characters and the NUL

// All zero when a flow record is taken for a new conversation, and zeroed again when a captured
// body is complete. Flags and contentLength are never cleared by analysis otherwise.
struct ScanContext {
  uint8_t complianceCount;  // record-keeping notice terms near "2257"; saturates at 255
  float score;              // content score, only ever raised
  char url[kUrlCapacity];   // the flow's latest requested URL, NUL-terminated
  uint8_t gzipFlag;         // a response header said Content-Encoding gzip
  uint8_t chunkedFlag;      // a response header said Transfer-Encoding chunked
  uint8_t htmlFlag;         // a response Content-Type contained "html"
  int32_t contentLength;    // the latest non-zero Content-Length of a response header
  uint16_t charsScanned;    // characters handed to stub matching; saturates at 65535
  uint32_t wordsScanned;    // words handed to word matching
  uint8_t distinctStubs;    // entries found at least once by stub matching; saturates at 254
  uint8_t stubCount[kKeywordSlots];  // per keyword entry, stub hits; saturate at 255
  uint8_t distinctWords;  // entries found at least once by word matching; saturates at 255
  uint8_t wordCount[kKeywordSlots];  // per keyword entry, word hits; saturate at 255
  uint8_t refererBlocked;            // a request named a recently blocked URL as its Referer
  uint8_t headerPending;             // an incomplete response header is held in a HeaderSlot
  int32_t domainVerdict;             // 0 none, 1 allow-listed host, 2 blocked host
};

}  // namespace qm
