// stream_gather.h: one client byte stream gathered by offset, as TLS over TCP and QUIC's CRYPTO
// frames deliver it: pieces may come in any number and order and overlap, up to a fixed bound.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace qm {

inline constexpr int kClientHelloBound = 16384;  // bytes gathered per stream at most

struct StreamGather {
  std::array<uint8_t, kClientHelloBound> data;
  // One bit per byte of `data`: set once that byte has arrived, so pieces beyond the joined
  // prefix are remembered whatever their number.
  std::array<uint64_t, kClientHelloBound / 64> arrived{};
  int32_t filled = 0;   // bytes 0..filled-1 have all arrived
  int32_t reached = 0;  // one past the last byte that arrived: the bits beyond it are all clear
  // A later copy brought other bytes to a position that had arrived. The first copy stays, as
  // the receiver keeps it, but the filter cannot know that the receiver ever took that copy
  // (a short time-to-live, an old timestamp): the stream can no longer be judged.
  bool conflict = false;
  // QUIC: the Destination Connection ID of the client's first Initial, from which the keys of
  // all its Initial packets come even after the client moved to the server's id; length 0
  // until one is seen.
  int32_t initialIdLength = 0;
  uint8_t initialId[20];
};

// Who holds one slot of a fixed pool of gathering slots (TLS and QUIC ClientHellos, request
// lines): the choice of the slot a new stream takes looks at these.
struct GatherHolder {
  const void* owner;     // nullptr when free
  uint64_t takenAt;      // when taken, counted in takes of the pool: the oldest goes first
  uint8_t client[16];    // the owner's client address (clientLength bytes)
  uint8_t clientLength;  // 4 or 16
};

// The slot a stream of `client` (`clientLength` bytes) takes from a pool of `count` slots,
// `holder(i)` giving the holder of slot i: a free one; when the client already holds
// `perClient` slots, or none is free, the oldest slot of that client; else the oldest of all.
// So a flood of partial streams from one address takes only that address's share, and never a
// slot of another client while it holds one itself. Returns the slot number, -1 for no slot.
template <typename HolderAt>
int PickGatherSlot(int count, HolderAt holder, const uint8_t* client, int clientLength,
                   int perClient) noexcept {
  int free = -1;
  int oldest = -1;
  int oldestOwn = -1;
  int own = 0;
  for (int i = 0; i < count; ++i) {
    const GatherHolder& h = holder(i);
    if (h.owner == nullptr) {
      if (free < 0) free = i;
      continue;
    }
    if (oldest < 0 || h.takenAt < holder(oldest).takenAt) oldest = i;
    if (h.clientLength == clientLength &&
        std::memcmp(h.client, client, static_cast<size_t>(clientLength)) == 0) {
      ++own;
      if (oldestOwn < 0 || h.takenAt < holder(oldestOwn).takenAt) oldestOwn = i;
    }
  }
  int index = free;
  if (own >= perClient || (index < 0 && oldestOwn >= 0)) index = oldestOwn;
  if (index < 0) index = oldest;
  return index;
}

// Marks `holder` taken by `owner` for `client` as the `takes`-th take of its pool.
void HoldGatherSlot(GatherHolder* holder, const void* owner, const uint8_t* client,
                    int clientLength, uint64_t takes) noexcept;

// Empties the stream.
void ClearStream(StreamGather* stream) noexcept;

// Copies `length` bytes that belong at `offset` of the stream (what lies past the bound is
// left out), marks them arrived and advances `filled` over every byte that now joins the
// prefix. A byte that had arrived keeps its first copy; a copy with another byte there sets
// `conflict`. Returns true when `filled` grew.
bool PlaceInStream(StreamGather* stream, uint64_t offset, const uint8_t* bytes,
                   int length) noexcept;

}  // namespace qm
