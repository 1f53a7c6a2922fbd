// body_capture.h: gzip-compressed or chunked HTML bodies collected in sequence order into the
// flow's body keep and scanned again, decoded, as each segment arrives; and the one way a flow
// becomes blocked on its content score.
#pragma once

#include <cstdint>

#include "engine/flow/flow_table.h"
#include "engine/packet/frame_decode.h"
#include "engine/proto/http/body_keep.h"

namespace qm {

inline constexpr int kMaxChunkSize = 1048576;        // a larger chunk size ends the de-chunking
inline constexpr int kDecodedBlockBytes = 32768;     // the most ScanSegment takes at once
inline constexpr int kHeldSegmentMaxPacket = 1500;   // larger out-of-order packets are not held
inline constexpr int kHeldSegmentBlockBytes = 1512;  // the pool request for one held segment
inline constexpr int kHeldSegmentDataBytes = 1500;

// An out-of-order body segment kept in one pool block.
struct HeldSegment {
  HeldSegment* next;
  int32_t length;
  uint32_t sequence;  // TCP sequence number, host order
  uint8_t data[kHeldSegmentDataBytes];
};
static_assert(sizeof(HeldSegment) <= (kHeldSegmentBlockBytes / 128 + 1) * 128,
              "a held segment must fit the pool block of a 1,512-byte request");

// What the capture keeps per flow.
struct BodyFlow {
  HeldSegment* heldSegments;  // out-of-order body segments, pool blocks
  uint32_t nextSequence;      // the TCP sequence number that continues the body
  int32_t bodyExpected;       // 0 no body; else its Content-Length, or 1 for chunked without one
  int32_t bodyWritten;        // body bytes taken into the keep
  uint8_t filesCleaned;       // RemoveBodyFiles has run for this use of the record
};

// The capture's storage on the flows (registered with the flow table at start).
FlowStorage<BodyFlow>& BodyFlows() noexcept;

// What AnalysePacket does after CaptureBody: go on to the common end, or end now.
enum class CaptureOutcome { kContinue, kPassNow, kDropNow };

// Collects one TCP segment with payload of `flow` (the packet under analysis, `capturedLength`
// its L) and re-scans the decoded body against `threshold`. May call BlockFlow; answers
// kDropNow only when an out-of-order segment reached the threshold. Keeps the body in memory
// (body_keep.h): anonymous mappings taken at a capture's start and as its bytes grow, and one
// pool block per held segment; makes no other system call.
// Caller holds EngineLock.
CaptureOutcome CaptureBody(FlowRecord* flow, const PacketView& packet, int capturedLength,
                           int threshold) noexcept;

// Marks the flow blocked by content, remembers its URL as recently blocked, logs it with type 1
// and the source address of `packet` (the packet under analysis), and removes its body files.
void BlockFlow(FlowRecord* flow, const PacketView& packet) noexcept;

// The whole-file forms of the decoding a capture does as its bytes arrive (body_decoder.h), for
// a body saved to a file.
// Rewrites the chunked body in `source` as plain data in `destination`.
// Returns 1 written to the end; 0 source missing or empty (destination untouched);
// -1 destination cannot be created; -2 a chunk size out of range ended it (the chunks before it
// stay, nothing after it is written); -3 a read or write failed part way.
int DechunkFile(const char* source, const char* destination) noexcept;

// The hexadecimal digits of the first `length` bytes of `line` read as one number, every other
// byte skipped; 32-bit arithmetic that wraps, so a long line can come out negative. DechunkFile
// reads a size line's digits by the same rule as the bytes stream past, stopping at its first
// ';', so "1A;ext" is 26 there.
int32_t ParseChunkSize(const char* line, int length) noexcept;

// Hands `length` bytes of text to ScanSegment in pieces of at most kDecodedBlockBytes (a segment
// of a capture made with segmentation offload can be larger than one piece), for `packet`.
void ScanInBlocks(const uint8_t* text, int length, ScanContext* context,
                  const PacketView& packet) noexcept;

// Hands the decoded contents of `path` to `sink` in blocks of at most kDecodedBlockBytes (the
// blocks HandKeptBody hands for the same bytes):
// gzip members inflated when `gzip` is set and the file begins with the gzip magic, any other
// data passed through unchanged. A damaged or truncated gzip stream yields every byte decoded
// before the damage. Returns the bytes handed over, or -1 when the file cannot be opened.
int64_t ReadDecodedBody(const char* path, bool gzip, DecodedBlockSink sink, void* context) noexcept;

// Start state for tests: the decoder's buffers forgotten, every body keep given back.
void BodyCaptureStartState() noexcept;

}  // namespace qm
