// stream_gather.cpp: placing pieces of a client byte stream by offset and joining them.
#include "engine/stream/stream_gather.h"

#include <algorithm>
#include <cstring>

namespace qm {

void HoldGatherSlot(GatherHolder* holder, const void* owner, const uint8_t* client,
                    int clientLength, uint64_t takes) noexcept {
  const int n = clientLength == 16 ? 16 : 4;
  holder->owner = owner;
  holder->takenAt = takes;
  std::memset(holder->client, 0, sizeof holder->client);
  if (client != nullptr) std::memcpy(holder->client, client, static_cast<size_t>(n));
  holder->clientLength = static_cast<uint8_t>(n);
}

void ClearStream(StreamGather* stream) noexcept {
  // Only the words that ever had a bit set are cleared: a stream that saw one small piece costs
  // a word or two, not the whole map.
  const int words = (stream->reached + 63) / 64;
  std::fill_n(stream->arrived.begin(), words, uint64_t{0});
  stream->filled = 0;
  stream->reached = 0;
  stream->initialIdLength = 0;
  stream->conflict = false;
}

namespace {

// Sets the bits of bytes begin..end-1.
void MarkArrived(StreamGather* stream, int begin, int end) noexcept {
  for (int at = begin; at < end;) {
    const int bit = at % 64;
    const int span = std::min(64 - bit, end - at);
    const uint64_t run = span == 64 ? ~uint64_t{0} : ((uint64_t{1} << span) - 1) << bit;
    stream->arrived[static_cast<size_t>(at / 64)] |= run;
    at += span;
  }
}

// Whether byte `at` has arrived.
bool Arrived(const StreamGather* stream, int at) noexcept {
  return (stream->arrived[static_cast<size_t>(at / 64)] >> (at % 64) & 1u) != 0;
}

// Copies bytes begin..end-1 from `bytes` (byte `begin` first) where none arrived before; where
// one did, its first copy stays and a differing byte sets `conflict`.
void CopyFirst(StreamGather* stream, int begin, int end, const uint8_t* bytes) noexcept {
  for (int at = begin; at < end;) {
    const bool had = Arrived(stream, at);
    int run = at + 1;
    while (run < end && Arrived(stream, run) == had) ++run;
    uint8_t* to = stream->data.data() + at;
    const uint8_t* from = bytes + (at - begin);
    const auto n = static_cast<size_t>(run - at);
    if (!had) {
      std::memcpy(to, from, n);
    } else if (std::memcmp(to, from, n) != 0) {
      stream->conflict = true;
    }
    at = run;
  }
}

// The first byte at or after `from` that has not arrived, or the bound.
int FirstMissing(const StreamGather* stream, int from) noexcept {
  for (int word = from / 64; word < kClientHelloBound / 64; ++word) {
    uint64_t missing = ~stream->arrived[static_cast<size_t>(word)];
    if (word == from / 64) missing &= ~uint64_t{0} << (from % 64);
    if (missing != 0) return word * 64 + __builtin_ctzll(missing);
  }
  return kClientHelloBound;
}

}  // namespace

bool PlaceInStream(StreamGather* stream, uint64_t offset, const uint8_t* bytes,
                   int length) noexcept {
  if (offset >= static_cast<uint64_t>(kClientHelloBound) || length <= 0) return false;
  const int begin = static_cast<int>(offset);
  const int end = begin + std::min(length, kClientHelloBound - begin);
  if (begin >= stream->reached) {  // the usual case: nothing there yet
    std::memcpy(stream->data.data() + begin, bytes, static_cast<size_t>(end - begin));
  } else {
    CopyFirst(stream, begin, end, bytes);
  }
  MarkArrived(stream, begin, end);
  stream->reached = std::max(stream->reached, end);
  if (begin > stream->filled) return false;
  const int before = stream->filled;
  stream->filled = FirstMissing(stream, std::max(stream->filled, end));
  return stream->filled > before;
}

}  // namespace qm
