// stream_gather.h: one client byte stream gathered by offset, as TLS over TCP and QUIC's CRYPTO
// frames deliver it: pieces may come in any order and overlap, up to a fixed bound.
#pragma once

#include <array>
#include <cstdint>

namespace qm {

inline constexpr int kClientHelloBound = 16384;  // bytes gathered per stream at most
inline constexpr int kPendingPieces = 8;         // pieces beyond the joined prefix remembered

struct StreamGather {
  std::array<uint8_t, kClientHelloBound> data;
  int32_t filled;  // bytes 0..filled-1 have all arrived
  int32_t pendingCount;
  struct {
    int32_t begin;
    int32_t end;
  } pending[kPendingPieces];  // pieces that arrived beyond `filled`
  // QUIC: the Destination Connection ID of the client's first Initial, from which the keys of
  // all its Initial packets come even after the client moved to the server's id; length 0
  // until one is seen.
  int32_t initialIdLength;
  uint8_t initialId[20];
};

// Empties the stream.
void ClearStream(StreamGather* stream) noexcept;

// Copies `length` bytes that belong at `offset` of the stream (what lies past the bound is
// left out) and advances `filled` over every piece that now joins the prefix. A piece beyond
// the prefix when 8 are already remembered is left out. Returns true when `filled` grew.
bool PlaceInStream(StreamGather* stream, uint64_t offset, const uint8_t* bytes,
                   int length) noexcept;

}  // namespace qm
