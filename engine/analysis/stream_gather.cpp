// stream_gather.cpp: placing pieces of a client byte stream by offset and joining them.
#include "engine/analysis/stream_gather.h"

#include <algorithm>
#include <cstring>

namespace qm {

void HoldGatherSlot(GatherHolder* holder, const void* owner, const uint8_t* client,
                    int clientLength, uint64_t takes) noexcept {
  // Any length other than 16 is taken as a 4-byte address; the buffer is zeroed first, so a 4-byte
  // or null address leaves the remaining bytes 0.
  const int n = clientLength == 16 ? 16 : 4;
  holder->owner = owner;
  holder->takenAt = takes;
  std::memset(holder->client, 0, sizeof holder->client);
  if (client != nullptr) std::memcpy(holder->client, client, static_cast<size_t>(n));
  holder->clientLength = static_cast<uint8_t>(n);
}

void ClearStream(StreamGather* stream) noexcept {
  stream->filled = 0;
  stream->pendingCount = 0;
  stream->initialIdLength = 0;
}

bool PlaceInStream(StreamGather* stream, uint64_t offset, const uint8_t* bytes,
                   int length) noexcept {
  // Offsets at or past the bound are left out whole; a piece that straddles it is cut, e.g. offset
  // 16380 with 10 bytes copies only 4.
  if (offset >= static_cast<uint64_t>(kClientHelloBound) || length <= 0) return false;
  const int begin = static_cast<int>(offset);
  const int end = begin + std::min(length, kClientHelloBound - begin);
  std::memcpy(stream->data.data() + begin, bytes, static_cast<size_t>(end - begin));
  // The bytes are already copied even when the piece lies beyond the prefix, so a later join needs
  // only its recorded range.
  if (begin > stream->filled) {
    if (stream->pendingCount < kPendingPieces)
      stream->pending[stream->pendingCount++] = {begin, end};
    return false;
  }
  const int before = stream->filled;
  stream->filled = std::max(stream->filled, end);
  // Joins every pending range whose begin is at or below `filled`: e.g. filled 100 with pending
  // {100,200} and {150,300} ends at 300 with both removed.
  for (int i = 0; i < stream->pendingCount;) {
    if (stream->pending[i].begin > stream->filled) {
      ++i;
      continue;
    }
    stream->filled = std::max(stream->filled, stream->pending[i].end);
    stream->pending[i] = stream->pending[--stream->pendingCount];
    i = 0;  // a piece passed over earlier may join now
  }
  return stream->filled > before;
}

}  // namespace qm
