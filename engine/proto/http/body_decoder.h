// body_decoder.h: a response body decoded as its bytes arrive, each byte once: de-chunked when
// the header said chunked, then inflated when it said gzip and the data begins with the gzip
// magic (members following each other), else passed through unchanged.
//
// What the decoder hands out for the bytes fed so far, followed by what BodyDecoderFinish hands
// out on a copy of it, is exactly what decoding those bytes as a whole body hands out (as
// DechunkFile and ReadDecodedBody do with files). Fed bytes split in two: those no later byte
// can change are decoded at once; the undecided tail (a size line without its CR LF, a CR that
// may begin a chunk's closing CR LF, the first byte of a body that may be gzip, a byte after a
// gzip member that may begin another) is decoded only by BodyDecoderFinish.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace qm {

inline constexpr size_t kInflateArenaBytes = 64 * 1024;

// The memory one inflater takes: its state (about 7 KiB) and its 32 KiB window, handed out once
// and never given back one by one; the whole arena goes at once.
struct InflateArena {
  size_t used;
  alignas(std::max_align_t) uint8_t bytes[kInflateArenaBytes];
};

// Where decoded bytes go, in the order of the body.
using DecodedSink = void (*)(const uint8_t* bytes, int length, void* context);

// All a decoder keeps; plain data, copied with BodyDecoderCopy.
struct BodyDecoder {
  // De-chunking (when chunked): where the data stands, as DechunkFile reads it.
  uint8_t chunked;
  uint8_t inData;         // 0 reading a size line, 1 reading chunk data
  uint8_t sizeCut;        // a ';' ended the digits of this size line
  uint8_t previousWasCr;  // size line: the byte before `position` is a CR
  uint8_t heldCr;         // data: the CR at chunkEnd, waiting for its LF
  uint8_t chunkingEnded;  // a chunk size out of range ended the de-chunking
  uint32_t sizeValue;     // hex digits of the size line so far
  int64_t start;          // raw offset of the current size line
  int64_t position;       // raw bytes fed
  int64_t chunkEnd;       // data: start + size
  // Inflating.
  uint8_t gzipAllowed;  // the header said gzip
  uint8_t mode;         // 0 undecided, 1 plain, 2 gzip
  uint8_t head[2];      // the first bytes while the mode is undecided
  uint8_t headLength;
  uint8_t stream;       // gzip: 0 inside a member, 1 after a member's end, 2 ended
  uint8_t afterMember;  // stream 1: the byte after the member, when afterMemberLength is 1
  uint8_t afterMemberLength;
  uint8_t inflaterReady;
  z_stream inflater;
  InflateArena* arena;
  uint8_t* output;  // kDecodedBlockBytes of room for inflate's output (not owned)
};

// Starts `decoder` for a body with the header's `chunked` and `gzip` findings; the inflater
// takes its memory from `arena` (emptied here), its output room is `output`
// (kDecodedBlockBytes, not owned, may be shared by decoders used one at a time).
void BodyDecoderStart(BodyDecoder* decoder, bool chunked, bool gzip, InflateArena* arena,
                      uint8_t* output) noexcept;

// Feeds the next `length` raw body bytes; decided decoded bytes go to `sink`.
void BodyDecoderFeed(BodyDecoder* decoder, const uint8_t* raw, int64_t length, DecodedSink sink,
                     void* context) noexcept;

// Hands to `sink` what the undecided tail decodes to when the body ends here. `raw` holds every
// raw byte fed so far (the tail of a size line is read back from it). Spends the decoder: call
// it on a copy.
void BodyDecoderFinish(BodyDecoder* decoder, const uint8_t* raw, int64_t rawLength,
                       DecodedSink sink, void* context) noexcept;

// Copies `source` into `copy`, the copy's inflater taking its memory from `arena` (emptied
// here). Returns false when the inflater could not be copied (the copy then decodes nothing).
bool BodyDecoderCopy(BodyDecoder* copy, BodyDecoder* source, InflateArena* arena) noexcept;

// True when BodyDecoderFinish would decode anything: an undecided tail is waiting.
bool BodyDecoderHasTail(const BodyDecoder& decoder) noexcept;

// True once the decoder inflates (handed bytes come from gzip members).
inline bool BodyDecoderInflates(const BodyDecoder& decoder) noexcept { return decoder.mode == 2; }

}  // namespace qm
