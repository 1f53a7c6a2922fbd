// body_keep.cpp: per-flow body bytes and decoder state in anonymous memory, the decoded body
// handed out in the blocks a whole-body decode hands out.
#include "engine/proto/http/body_keep.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/engine.h"
#include "engine/flow/flow_table.h"
#include "engine/proto/http/body_decoder.h"

namespace qm {
namespace {

constexpr int kInflatedBlockBytes = 32768;
constexpr int kPlainBlockBytes = 16384;
constexpr int64_t kFirstRoom = 16384;
// Keeps given back wait for the next capture with their memory (already faulted in), up to this
// many; byte buffers larger than kLargestIdleRoom are given back to the system.
constexpr int kIdleKeeps = 16;
constexpr int64_t kLargestIdleRoom = 1024 * 1024;

// Bytes in an anonymous mapping that grows by doubling (mremap may move it).
struct Bytes {
  uint8_t* data;
  int64_t length;
  int64_t room;
};

struct BodyKeep {  // one mapping per capture; its address never changes while it runs
  BodyDecoder decoder;
  InflateArena arena;
  uint8_t output[kInflatedBlockBytes];  // the decoder's inflate room
  Bytes raw;
  Bytes decoded;
  int64_t fed;      // raw bytes given to the decoder
  uint8_t chunked;  // what the decoder was started with
  uint8_t gzip;
  uint8_t decoderReady;  // the decoder has been started
  uint8_t overflow;      // decoded bytes went past kMaxKeptDecodedBytes: no decoded bytes kept
};

// Gathers decoded bytes into the blocks a whole-body decode hands out.
struct BlockGatherer {
  DecodedBlockSink sink;
  void* context;
  const BodyDecoder* decoder;  // the decoder whose output is gathered now (block size)
  int blockBytes;              // 0 until the first byte
  int used;
  int64_t handed;
};

struct BodyKeepState {  // all this unit keeps between calls
  std::array<BodyKeep*, kMaxFlows> keeps{};
  int inUse = 0;
  std::array<BodyKeep*, kIdleKeeps> idle{};  // given back, ready for the next capture
  int idleCount = 0;
  BodyDecoder tail;  // a copy of a flow's decoder that decodes its undecided tail
  InflateArena tailArena;
  uint8_t tailOutput[kInflatedBlockBytes];
  uint8_t block[kInflatedBlockBytes];
  BlockGatherer gatherer;
};
BodyKeepState& State() noexcept { return UnitState<BodyKeepState>(EngineUnit::kBodyKeep); }

BodyKeep* KeepOf(int number) noexcept {
  if (number < 0 || number >= kMaxFlows) return nullptr;
  return State().keeps[static_cast<size_t>(number)];
}

void FreeBytes(Bytes* b) noexcept {
  if (b->data != nullptr) ::munmap(b->data, static_cast<size_t>(b->room));
  *b = Bytes{};
}

// Room for `more` bytes after the kept ones, up to `limit` in all; false when there is none.
bool MakeRoom(Bytes* b, int64_t more, int64_t limit) noexcept {
  const int64_t need = b->length + more;
  if (need > limit) return false;
  if (need <= b->room) return true;
  int64_t room = std::max(b->room, kFirstRoom);
  while (room < need) room *= 2;
  void* moved = b->data == nullptr
                    ? ::mmap(nullptr, static_cast<size_t>(room), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(b->data, static_cast<size_t>(b->room), static_cast<size_t>(room),
                               MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return false;
  b->data = static_cast<uint8_t*>(moved);
  b->room = room;
  return true;
}

void KeepDecoded(const uint8_t* bytes, int length, void* context) {
  auto* keep = static_cast<BodyKeep*>(context);
  if (keep->overflow != 0) return;
  if (!MakeRoom(&keep->decoded, length, kMaxKeptDecodedBytes)) {
    keep->overflow = 1;
    FreeBytes(&keep->decoded);
    return;
  }
  std::memcpy(keep->decoded.data + keep->decoded.length, bytes, static_cast<size_t>(length));
  keep->decoded.length += length;
}

void Gather(const uint8_t* bytes, int length, void* context) {
  auto* g = static_cast<BlockGatherer*>(context);
  if (length <= 0) return;
  if (g->blockBytes == 0) {
    g->blockBytes = BodyDecoderInflates(*g->decoder) ? kInflatedBlockBytes : kPlainBlockBytes;
  }
  g->handed += length;
  while (length > 0) {
    if (g->used == 0 && length >= g->blockBytes) {  // a whole block straight from the source
      g->sink(bytes, g->blockBytes, g->context);
      bytes += g->blockBytes;
      length -= g->blockBytes;
      continue;
    }
    const int piece = std::min(length, g->blockBytes - g->used);
    std::memcpy(State().block + g->used, bytes, static_cast<size_t>(piece));
    g->used += piece;
    bytes += piece;
    length -= piece;
    if (g->used == g->blockBytes) {
      g->sink(State().block, g->used, g->context);
      g->used = 0;
    }
  }
}

void StartDecoder(BodyKeep* keep, bool chunked, bool gzip) noexcept {
  BodyDecoderStart(&keep->decoder, chunked, gzip, &keep->arena, keep->output);
  keep->chunked = chunked ? 1 : 0;
  keep->gzip = gzip ? 1 : 0;
  keep->decoderReady = 1;
  keep->fed = 0;
  keep->overflow = 0;
  keep->decoded.length = 0;
}

}  // namespace

int StartBodyKeep(int number) noexcept {
  if (number < 0 || number >= kMaxFlows) return 0;
  ReleaseBodyKeep(number);
  BodyKeep* keep = nullptr;
  if (State().idleCount > 0) {
    keep = State().idle[static_cast<size_t>(--State().idleCount)];
  } else {
    void* memory = ::mmap(nullptr, sizeof(BodyKeep), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 0;
    keep = static_cast<BodyKeep*>(memory);  // zero-filled: nothing kept, no decoder yet
  }
  State().keeps[static_cast<size_t>(number)] = keep;
  ++State().inUse;
  return 1;
}

void KeepBodyBytes(int number, const uint8_t* bytes, int length) noexcept {
  if (bytes == nullptr || length <= 0) return;
  BodyKeep* keep = KeepOf(number);
  if (keep == nullptr) {
    if (StartBodyKeep(number) == 0) return;
    keep = KeepOf(number);
  }
  if (!MakeRoom(&keep->raw, length, kMaxKeptRawBytes)) return;
  std::memcpy(keep->raw.data + keep->raw.length, bytes, static_cast<size_t>(length));
  keep->raw.length += length;
}

int64_t HandKeptBody(int number, bool chunked, bool gzip, DecodedBlockSink sink,
                     void* context) noexcept {
  BodyKeep* keep = KeepOf(number);
  if (keep == nullptr || keep->raw.length == 0) return 0;
  if (keep->decoderReady == 0 || keep->chunked != (chunked ? 1 : 0) ||
      keep->gzip != (gzip ? 1 : 0)) {
    StartDecoder(keep, chunked, gzip);
  }
  BlockGatherer& g = State().gatherer;
  g = BlockGatherer{sink, context, nullptr, 0, 0, 0};
  BodyDecoder& tail = State().tail;
  if (keep->overflow == 0) {
    BodyDecoderFeed(&keep->decoder, keep->raw.data + keep->fed, keep->raw.length - keep->fed,
                    KeepDecoded, keep);
    keep->fed = keep->raw.length;
  }
  if (keep->overflow == 0) {
    g.decoder = &keep->decoder;
    Gather(keep->decoded.data, static_cast<int>(keep->decoded.length), &g);
    if (!BodyDecoderHasTail(keep->decoder)) {
      if (g.used > 0) sink(State().block, g.used, context);
      return g.handed;
    }
    BodyDecoderCopy(&tail, &keep->decoder, &State().tailArena);
  } else {  // too much to keep decoded: the whole body decoded again, nothing kept
    BodyDecoderStart(&tail, chunked, gzip, &State().tailArena, State().tailOutput);
    g.decoder = &tail;
    BodyDecoderFeed(&tail, keep->raw.data, keep->raw.length, Gather, &g);
  }
  tail.output = State().tailOutput;
  g.decoder = &tail;
  BodyDecoderFinish(&tail, keep->raw.data, keep->raw.length, Gather, &g);
  if (g.used > 0) sink(State().block, g.used, context);
  return g.handed;
}

void ReleaseBodyKeep(int number) noexcept {
  BodyKeep* keep = KeepOf(number);
  if (keep == nullptr) return;
  State().keeps[static_cast<size_t>(number)] = nullptr;
  --State().inUse;
  if (State().idleCount < kIdleKeeps) {  // kept for the next capture, emptied
    for (Bytes* b : {&keep->raw, &keep->decoded}) {
      if (b->room > kLargestIdleRoom) FreeBytes(b);
      b->length = 0;
    }
    keep->fed = 0;
    keep->decoderReady = 0;
    keep->overflow = 0;
    State().idle[static_cast<size_t>(State().idleCount++)] = keep;
    return;
  }
  FreeBytes(&keep->raw);
  FreeBytes(&keep->decoded);
  ::munmap(keep, sizeof(BodyKeep));
}

void ReleaseAllBodyKeeps() noexcept {
  for (int n = 0; n < kMaxFlows && State().inUse > 0; ++n) ReleaseBodyKeep(n);
}

void BodyKeepStartState() noexcept {
  ReleaseAllBodyKeeps();
  while (State().idleCount > 0) {
    BodyKeep* keep = State().idle[static_cast<size_t>(--State().idleCount)];
    FreeBytes(&keep->raw);
    FreeBytes(&keep->decoded);
    ::munmap(keep, sizeof(BodyKeep));
  }
}

KeptBytes KeptRawBody(int number) noexcept {
  const BodyKeep* keep = KeepOf(number);
  if (keep == nullptr) return {nullptr, 0};
  return {keep->raw.data, keep->raw.length};
}

int BodyKeepsInUse() noexcept { return State().inUse; }

void* NewBodyKeepState() { return new BodyKeepState(); }

// Called with its engine bound: the keeps go back as BodyKeepStartState gives them back.
void FreeBodyKeepState(void* state) noexcept {
  BodyKeepStartState();
  delete static_cast<BodyKeepState*>(state);
}

}  // namespace qm
