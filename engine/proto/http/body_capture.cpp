// body_capture.cpp: response bodies kept per flow in sequence order and scanned again as a whole
// at every segment (each byte decoded once, see body_keep.h); content blocks. The whole-file
// decoders below read a body saved to a file the same way.
#include "engine/proto/http/body_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "engine/engine.h"
#include "engine/flow/blocked_url_cache.h"
#include "engine/judge/content/content_score.h"
#include "engine/proto/http/body_files.h"
#include "engine/proto/http/body_keep.h"
#include "engine/proto/http/request_inspect.h"
#include "engine/proto/http/response_header.h"
#include "engine/records/url_log.h"
#include "engine/support/block_pool.h"

namespace qm {
namespace {

constexpr int kReadBlockBytes = 16384;
// inflate keeps its state (about 7 KiB) and a 32 KiB window; both come from this arena, once.
constexpr size_t kInflateArenaBytes = 64 * 1024;

struct BodyCaptureState {  // all this unit keeps between calls (the whole-file decoders')
  uint8_t input[kReadBlockBytes];
  uint8_t output[kDecodedBlockBytes];
  uint8_t writeBuffer[kDecodedBlockBytes];
  alignas(std::max_align_t) uint8_t inflateArena[kInflateArenaBytes];
  size_t inflateArenaUsed = 0;
  z_stream inflater{};
  bool inflaterReady = false;
  FlowStorage<BodyFlow> flows;
};
BodyCaptureState& State() noexcept { return UnitState<BodyCaptureState>(EngineUnit::kBodyCapture); }

// zlib's allocator over the arena: inflate asks for its state and its window once, at the first
// stream, and keeps them; nothing here touches the heap.
voidpf ArenaAlloc(voidpf, uInt items, uInt size) {
  const size_t bytes = static_cast<size_t>(items) * size;
  const size_t aligned =
      (State().inflateArenaUsed + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (bytes > kInflateArenaBytes || aligned > kInflateArenaBytes - bytes) return Z_NULL;
  State().inflateArenaUsed = aligned + bytes;
  return State().inflateArena + aligned;
}
void ArenaFree(voidpf, voidpf) {}

// Ready to inflate one gzip member (windowBits 15 + 16: gzip wrapper only, as gzip files have).
bool ResetInflater() noexcept {
  if (State().inflaterReady) return inflateReset(&State().inflater) == Z_OK;
  State().inflater = z_stream{};
  State().inflater.zalloc = ArenaAlloc;
  State().inflater.zfree = ArenaFree;
  State().inflateArenaUsed = 0;
  State().inflaterReady = inflateInit2(&State().inflater, 15 + 16) == Z_OK;
  return State().inflaterReady;
}

// Body files may have been left read-only by anything else; the engine's own mode is 0600.
// Only a regular file is touched: chmod follows a symbolic link, and a link standing at a body
// file's name must not hand its target's mode to the engine.
void MakeWritable(const char* path) noexcept {
  struct stat info {};
  if (::lstat(path, &info) == 0 && S_ISREG(info.st_mode)) ::chmod(path, 0600);
}

void DeleteFile(const char* path) noexcept {
  MakeWritable(path);
  ::unlink(path);
}

bool WriteAll(int fd, const uint8_t* data, size_t n) noexcept {
  while (n > 0) {
    const ssize_t done = ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

ssize_t ReadSome(int fd, uint8_t* data, size_t n) noexcept {
  for (;;) {
    const ssize_t done = ::read(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    return done;
  }
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;

int HexDigit(uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Buffered output of DechunkFile.
struct ChunkWriter {
  int fd;
  int used = 0;
  bool failed = false;
  void Put(uint8_t b) noexcept {
    if (used == kDecodedBlockBytes) Flush();
    State().writeBuffer[used++] = b;
  }
  void Flush() noexcept {
    if (used > 0 && !failed) failed = !WriteAll(fd, State().writeBuffer, static_cast<size_t>(used));
    used = 0;
  }
};

// What a re-scan of decoded body blocks works for: the flow's scan and the packet under analysis.
struct RescanTarget {
  ScanContext* scan;
  const PacketView* packet;
};

void ScanBlock(const uint8_t* block, int length, void* context) {
  const auto* target = static_cast<const RescanTarget*>(context);
  ScanInBlocks(block, length, target->scan, *target->packet);
}

void CompleteCapture(FlowRecord* flow) noexcept {
  BodyFlows()[flow].bodyExpected = 0;
  BodyFlows()[flow].bodyWritten = 0;
  flow->bytesSeen = 0;
  RemoveBodyFiles(flow);
  // A header slot still owned by this context would be joined to the next response's header.
  ReleaseHeaderSlot(&flow->scan);
  std::memset(&flow->scan, 0, sizeof flow->scan);
}

// Scans the whole body collected so far, decoded, and tests the score; completes the capture
// when the announced length has been kept.
void Rescan(FlowRecord* flow, int threshold, const PacketView& packet) noexcept {
  ScanContext& scan = flow->scan;
  RescanTarget target{&scan, &packet};
  HandKeptBody(FlowNumber(flow), scan.chunkedFlag != 0, scan.gzipFlag != 0, ScanBlock, &target);
  ComputeScore(&scan);
  if (scan.score >= static_cast<float>(threshold)) BlockFlow(flow, packet);
  const BodyFlow& body = BodyFlows()[flow];
  if (body.bodyWritten >= body.bodyExpected && scan.chunkedFlag == 0) CompleteCapture(flow);
}

}  // namespace

void ScanInBlocks(const uint8_t* text, int length, ScanContext* context,
                  const PacketView& packet) noexcept {
  while (length > 0) {
    const int piece = length < kDecodedBlockBytes ? length : kDecodedBlockBytes;
    ScanSegment(text, piece, context, packet);
    text += piece;
    length -= piece;
  }
}

int32_t ParseChunkSize(const char* line, int length) noexcept {
  uint32_t value = 0;
  for (int i = 0; i < length; ++i) {
    const int digit = HexDigit(static_cast<uint8_t>(line[i]));
    if (digit >= 0) value = value * 16u + static_cast<uint32_t>(digit);
  }
  return static_cast<int32_t>(value);
}

int DechunkFile(const char* source, const char* destination) noexcept {
  const int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  struct stat info {};
  if (::fstat(in, &info) != 0 || info.st_size <= 0) {
    ::close(in);
    return 0;
  }
  DeleteFile(destination);
  const int out = ::open(destination, kCreateFlags, 0600);
  if (out < 0) {
    ::close(in);
    return -1;
  }

  // One pass over the source. A size line runs from `start` to the next CR LF; its hex digits
  // before the first ';' give the size. A chunk's data is the `size` bytes from `start`, and is
  // closed only by a CR LF exactly at start + size: any other CR LF is data, and once that place
  // is passed without one, everything to the end of the file is written as it stands.
  enum class Expect { kSizeLine, kData };
  Expect expect = Expect::kSizeLine;
  int64_t start = 0;
  int64_t position = 0;
  uint32_t sizeValue = 0;
  bool sizeCut = false;        // a ';' ended the digits of this size line
  bool previousWasCr = false;  // size line: the byte before `position` is a CR of the line
  bool heldCr = false;         // data: the CR at start + size, waiting for its LF
  int64_t chunkEnd = 0;        // data: start + size
  int result = 1;
  ChunkWriter writer{out};

  for (bool reading = true; reading && result == 1;) {
    const ssize_t got = ReadSome(in, State().input, sizeof State().input);
    if (got <= 0) {
      if (got < 0) result = -3;
      break;
    }
    for (ssize_t k = 0; k < got; ++k, ++position) {
      const uint8_t b = State().input[k];
      if (expect == Expect::kSizeLine) {
        if (b == '\n' && previousWasCr) {
          const auto size = static_cast<int32_t>(sizeValue);
          if (size < 0 || size > kMaxChunkSize) {
            result = -2;
            reading = false;
            break;
          }
          expect = Expect::kData;
          start = position + 1;
          chunkEnd = start + size;
          heldCr = false;
          continue;
        }
        if (!sizeCut) {
          if (b == ';') {
            sizeCut = true;
          } else if (const int digit = HexDigit(b); digit >= 0) {
            sizeValue = sizeValue * 16u + static_cast<uint32_t>(digit);
          }
        }
        previousWasCr = b == '\r';
        continue;
      }
      // Expecting data.
      if (position < chunkEnd || position > chunkEnd + 1) {
        writer.Put(b);
      } else if (position == chunkEnd) {
        if (b == '\r')
          heldCr = true;
        else
          writer.Put(b);
      } else if (heldCr && b == '\n') {  // the CR LF that closes the chunk
        expect = Expect::kSizeLine;
        start = position + 1;
        sizeValue = 0;
        sizeCut = false;
        previousWasCr = false;
        heldCr = false;
      } else {
        if (heldCr) writer.Put('\r');
        heldCr = false;
        writer.Put(b);
      }
    }
  }

  if (result == 1) {
    // The remainder of an unfinished body goes out unchanged: data as it came (only a trailing
    // CR can still be held), or a size line without its CR LF, read back from the source.
    if (expect == Expect::kData) {
      if (heldCr) writer.Put('\r');
    } else {
      for (int64_t at = start; at < position && !writer.failed;) {
        const ssize_t got = ::pread(in, State().input, sizeof State().input, at);
        if (got <= 0) {
          result = -3;
          break;
        }
        for (ssize_t k = 0; k < got; ++k) writer.Put(State().input[k]);
        at += got;
      }
    }
  }
  writer.Flush();
  if (writer.failed && result == 1) result = -3;
  ::close(out);
  ::close(in);
  return result;
}

int64_t ReadDecodedBody(const char* path, bool gzip, DecodedBlockSink sink,
                        void* context) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t handed = 0;
  ssize_t got = ReadSome(fd, State().input, sizeof State().input);
  const bool isGzip = gzip && got >= 2 && State().input[0] == 0x1F && State().input[1] == 0x8B;

  if (!isGzip) {  // plain data passes through unchanged
    while (got > 0) {
      sink(State().input, static_cast<int>(got), context);
      handed += got;
      got = ReadSome(fd, State().input, sizeof State().input);
    }
    ::close(fd);
    return handed;
  }

  // inflate directly rather than through the gzip file reader: that reader drops what a read
  // call decoded when the call then meets damaged data, and a damaged body is to yield every
  // byte decoded before the damage.
  z_stream& z = State().inflater;
  bool streamOk = ResetInflater();
  z.next_in = State().input;
  z.avail_in = static_cast<uInt>(got);
  z.next_out = State().output;
  z.avail_out = sizeof State().output;
  auto handOver = [&]() noexcept {
    const int n = static_cast<int>(sizeof State().output - z.avail_out);
    if (n > 0) sink(State().output, n, context);
    handed += n;
    z.next_out = State().output;
    z.avail_out = sizeof State().output;
  };
  // Moves the unread input to the front and tops it up; false at the end of the file.
  auto refill = [&]() noexcept {
    const size_t kept = z.avail_in;
    if (kept > 0 && z.next_in != State().input) std::memmove(State().input, z.next_in, kept);
    const ssize_t more = ReadSome(fd, State().input + kept, sizeof State().input - kept);
    z.next_in = State().input;
    z.avail_in = static_cast<uInt>(kept + (more > 0 ? static_cast<size_t>(more) : 0));
    return more > 0;
  };

  bool atEnd = false;
  while (streamOk) {
    if (z.avail_out == 0) handOver();
    if (z.avail_in == 0 && !atEnd) atEnd = !refill();
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      // Another gzip member may follow; anything else after a member is ignored.
      if (z.avail_in < 2 && !atEnd) atEnd = !refill();
      if (z.avail_in >= 2 && z.next_in[0] == 0x1F && z.next_in[1] == 0x8B) {
        streamOk = inflateReset(&z) == Z_OK;
        continue;
      }
      break;
    }
    if (status == Z_BUF_ERROR) {  // no progress: room or input is missing
      if (z.avail_out == 0 || (z.avail_in == 0 && !atEnd)) continue;
      break;  // truncated: keep what was decoded
    }
    if (status != Z_OK) break;  // damaged: stop at the damage, keep what came before it
    if (atEnd && z.avail_in == 0 && z.avail_out != 0) break;  // all input used, all output out
  }
  handOver();
  ::close(fd);
  return handed;
}

void BlockFlow(FlowRecord* flow, const PacketView& packet) noexcept {
  flow->contentBlocked = 1;
  ScanContext& scan = flow->scan;
  scan.url[kUrlCapacity - 1] = '\0';
  BlockedUrlCacheAdd(&scan);
  LogUrl(scan.url, static_cast<int>(std::strlen(scan.url)), 1, packet.sourceAddress,
         packet.addressLength);
  RemoveBodyFiles(flow);
}

CaptureOutcome CaptureBody(FlowRecord* flow, const PacketView& packet, int capturedLength,
                           int threshold) noexcept {
  if (flow == nullptr || !packet.tcp || packet.payloadLength <= 0) return CaptureOutcome::kContinue;
  const uint8_t* payload = packet.payload;
  const int length = packet.payloadLength;
  ScanContext& scan = flow->scan;
  const int number = FlowNumber(flow);
  BodyFlow& body = BodyFlows()[flow];

  if (body.bodyExpected == 0) {
    if (scan.htmlFlag == 0 || (scan.gzipFlag == 0 && scan.chunkedFlag == 0)) {
      return CaptureOutcome::kContinue;
    }
    // A new capture is a new use of the body keep and the held-segment list: let
    // RemoveBodyFiles do its work again when this capture ends.
    body.filesCleaned = 0;
    StartBodyKeep(number);
    const int offset = FindHeaderEnd(payload, length);
    const int bodyBytes = length - offset;
    if (bodyBytes > 0) KeepBodyBytes(number, payload + offset, bodyBytes);
    body.nextSequence = packet.sequence + static_cast<uint32_t>(length);
    body.bodyExpected = scan.contentLength;
    if (body.bodyExpected == 0 && scan.chunkedFlag != 0) body.bodyExpected = 1;
    body.bodyWritten = bodyBytes > 0 ? bodyBytes : 0;
  } else if (packet.sequence == body.nextSequence) {
    body.nextSequence += static_cast<uint32_t>(length);
    KeepBodyBytes(number, payload, length);
    body.bodyWritten += length;
    HeldSegment** link = &body.heldSegments;
    while (*link != nullptr && (*link)->sequence != body.nextSequence) link = &(*link)->next;
    if (HeldSegment* held = *link; held != nullptr) {
      body.nextSequence += static_cast<uint32_t>(held->length);
      KeepBodyBytes(number, held->data, held->length);
      body.bodyWritten += held->length;
      *link = held->next;
      ZenFree(held);
      return CaptureOutcome::kPassNow;  // no re-scan for this packet
    }
  } else {
    // Out of order (or the other direction): scanned as it is, then held for later.
    ScanInBlocks(payload, length, &scan, packet);
    ComputeScore(&scan);
    if (scan.score >= static_cast<float>(threshold)) {
      BlockFlow(flow, packet);
      return CaptureOutcome::kDropNow;
    }
    if (capturedLength > kHeldSegmentMaxPacket || length > kHeldSegmentDataBytes) {
      return CaptureOutcome::kPassNow;
    }
    auto* held = static_cast<HeldSegment*>(ZenMalloc(kHeldSegmentBlockBytes));
    if (held == nullptr) return CaptureOutcome::kPassNow;
    held->next = nullptr;
    held->length = length;
    held->sequence = packet.sequence;
    std::memcpy(held->data, payload, static_cast<size_t>(length));
    HeldSegment** tail = &body.heldSegments;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = held;
  }

  if (body.bodyExpected != 0) Rescan(flow, threshold, packet);
  return CaptureOutcome::kContinue;
}

void BodyCaptureStartState() noexcept {
  BodyKeepStartState();
  if (State().inflaterReady) inflateEnd(&State().inflater);
  State().inflater = z_stream{};
  State().inflaterReady = false;
  State().inflateArenaUsed = 0;
}

FlowStorage<BodyFlow>& BodyFlows() noexcept { return State().flows; }

void* NewBodyCaptureState() { return new BodyCaptureState(); }

void FreeBodyCaptureState(void* state) noexcept {
  auto* body = static_cast<BodyCaptureState*>(state);
  if (body->inflaterReady) inflateEnd(&body->inflater);
  delete body;
}

}  // namespace qm
