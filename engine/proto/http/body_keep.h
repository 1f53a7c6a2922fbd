// body_keep.h: what a body capture keeps per flow while it runs, in memory: the raw body bytes,
// the bytes decoded from them so far and the decoder that carries on from there (its inflater
// included), so that each body byte is decoded once however often the body is scanned again.
// Given back when the capture ends and through the flow table's release hooks (body_files.h).
#pragma once

#include <cstdint>

namespace qm {

// The most raw body bytes a capture keeps; later bytes are not kept (as a write that failed).
inline constexpr int64_t kMaxKeptRawBytes = 16 * 1024 * 1024;
// The most decoded bytes a capture keeps. A body decoding to more (a gzip member of high
// ratio) is decoded again from its raw bytes at every re-scan instead.
inline constexpr int64_t kMaxKeptDecodedBytes = 16 * 1024 * 1024;

// Where the decoded body goes: blocks of 32,768 bytes when its bytes are inflated, 16,384
// otherwise, each block full but the last.
using DecodedBlockSink = void (*)(const uint8_t* block, int length, void* context);

// Starts an empty keep for flow `number` (one it had is given back first).
// Returns 1; 0 when its memory could not be had (the capture then keeps nothing).
int StartBodyKeep(int number) noexcept;

// Appends `length` raw body bytes to the flow's keep, starting one when it has none.
void KeepBodyBytes(int number, const uint8_t* bytes, int length) noexcept;

// Hands the whole body kept so far, decoded, to `sink`: de-chunked when `chunked`, inflated
// when `gzip` and the data begins with the gzip magic (see body_decoder.h). Only bytes new since
// the last call are decoded, unless `chunked` or `gzip` changed (then decoding starts again from
// the raw bytes). Returns the decoded bytes handed over; 0 when the flow keeps nothing.
// Allocates only to grow the keep.
int64_t HandKeptBody(int number, bool chunked, bool gzip, DecodedBlockSink sink,
                     void* context) noexcept;

// Gives back the flow's keep, if any. The release hook of one record (via RemoveBodyFiles).
void ReleaseBodyKeep(int number) noexcept;
// Gives back every keep (flow table reset). Up to 16 given-back keeps wait, emptied, with their
// memory for the next captures.
void ReleaseAllBodyKeeps() noexcept;
// Every keep given back and the waiting ones' memory returned to the system (start state).
void BodyKeepStartState() noexcept;

// Inspection for tests: the raw bytes the flow keeps (nullptr and 0 when it keeps nothing).
struct KeptBytes {
  const uint8_t* bytes;
  int64_t length;
};
KeptBytes KeptRawBody(int number) noexcept;
// Flows that keep a body now.
int BodyKeepsInUse() noexcept;

}  // namespace qm
