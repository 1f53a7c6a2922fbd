// body_decoder.cpp: de-chunking and inflating a body as its bytes arrive.
#include "engine/proto/http/body_decoder.h"

#include <algorithm>
#include <cstring>

namespace qm {
namespace {

constexpr int32_t kLargestChunk = 1048576;  // a larger chunk size ends the de-chunking
constexpr uInt kOutputRoom = 32768;         // the room BodyDecoderStart is given
constexpr int64_t kLargestPiece = 1 << 30;  // bytes handed to a sink or to inflate at once
constexpr uint8_t kModeUndecided = 0;
constexpr uint8_t kModePlain = 1;
constexpr uint8_t kModeGzip = 2;
constexpr uint8_t kInMember = 0;
constexpr uint8_t kAfterMember = 1;
constexpr uint8_t kStreamEnded = 2;

// zlib's allocator over the decoder's arena (`opaque`); frees nothing one by one.
voidpf ArenaAlloc(voidpf opaque, uInt items, uInt size) {
  auto* arena = static_cast<InflateArena*>(opaque);
  const size_t bytes = static_cast<size_t>(items) * size;
  const size_t aligned =
      (arena->used + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (bytes > kInflateArenaBytes || aligned > kInflateArenaBytes - bytes) return Z_NULL;
  arena->used = aligned + bytes;
  return arena->bytes + aligned;
}
void ArenaFree(voidpf, voidpf) {}

int HexDigit(uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool GzipMagic(uint8_t first, uint8_t second) noexcept { return first == 0x1F && second == 0x8B; }

void HandPlain(const uint8_t* bytes, int64_t length, DecodedSink sink, void* context) noexcept {
  while (length > 0) {
    const int64_t piece = std::min(length, kLargestPiece);
    sink(bytes, static_cast<int>(piece), context);
    bytes += piece;
    length -= piece;
  }
}

// Inflates `length` bytes of gzip members; a member's end looks at the two bytes after it for
// another member's magic, anything else ends the stream, as does damaged data.
void Inflate(BodyDecoder* d, const uint8_t* bytes, int64_t length, DecodedSink sink,
             void* context) noexcept {
  z_stream& z = d->inflater;
  while (length > 0 && d->stream != kStreamEnded) {
    if (d->stream == kAfterMember) {
      if (d->afterMemberLength == 0 && length < 2) {
        d->afterMember = bytes[0];
        d->afterMemberLength = 1;
        return;
      }
      const uint8_t first = d->afterMemberLength == 1 ? d->afterMember : bytes[0];
      const uint8_t second = d->afterMemberLength == 1 ? bytes[0] : bytes[1];
      if (!GzipMagic(first, second) || inflateReset(&z) != Z_OK) {
        d->stream = kStreamEnded;
        return;
      }
      d->stream = kInMember;
      if (d->afterMemberLength == 1) {
        d->afterMemberLength = 0;
        const uint8_t held = d->afterMember;
        Inflate(d, &held, 1, sink, context);  // one byte inside a member: no member end
        if (d->stream != kInMember) return;
      }
    }
    const int64_t piece = std::min(length, kLargestPiece);
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(piece);
    int status;
    do {
      z.next_out = d->output;
      z.avail_out = kOutputRoom;
      status = inflate(&z, Z_NO_FLUSH);
      const int produced = static_cast<int>(kOutputRoom - z.avail_out);
      if (produced > 0) sink(d->output, produced, context);
    } while (status == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    const int64_t used = piece - static_cast<int64_t>(z.avail_in);
    bytes += used;
    length -= used;
    if (status == Z_STREAM_END) {
      d->stream = kAfterMember;
      d->afterMemberLength = 0;
      continue;
    }
    // Z_BUF_ERROR with room to spare: every byte is taken and more are wanted (a truncated
    // member so far). Anything else is damage: what came before it stays handed out.
    if (status != Z_OK && status != Z_BUF_ERROR) {
      d->stream = kStreamEnded;
      return;
    }
  }
}

void Deliver(BodyDecoder* d, const uint8_t* bytes, int64_t length, DecodedSink sink,
             void* context) noexcept {
  if (length <= 0) return;
  if (d->mode == kModePlain) {
    HandPlain(bytes, length, sink, context);
    return;
  }
  if (d->inflaterReady == 0) {
    d->inflater = z_stream{};
    d->inflater.zalloc = ArenaAlloc;
    d->inflater.zfree = ArenaFree;
    d->inflater.opaque = d->arena;
    d->arena->used = 0;
    if (inflateInit2(&d->inflater, 15 + 16) != Z_OK) d->stream = kStreamEnded;
    d->inflaterReady = 1;
  }
  Inflate(d, bytes, length, sink, context);
}

// De-chunked (or plain) body bytes: the first two decide between inflating and passing through.
void Inflow(BodyDecoder* d, const uint8_t* bytes, int64_t length, DecodedSink sink,
            void* context) noexcept {
  if (length <= 0) return;
  if (d->mode == kModeUndecided) {
    if (d->gzipAllowed == 0) {
      d->mode = kModePlain;
    } else {
      while (d->headLength < 2 && length > 0) {
        d->head[d->headLength++] = *bytes++;
        --length;
      }
      if (d->headLength < 2) return;
      d->mode = GzipMagic(d->head[0], d->head[1]) ? kModeGzip : kModePlain;
      const uint8_t head[2] = {d->head[0], d->head[1]};
      Deliver(d, head, 2, sink, context);
    }
  }
  Deliver(d, bytes, length, sink, context);
}

// A size line runs from `start` to the next CR LF; its hex digits before the first ';' give the
// size. A chunk's data is the `size` bytes from `start`, closed only by a CR LF exactly at
// start + size: any other CR LF is data, and once that place is passed without one, everything
// after it is data.
void Dechunk(BodyDecoder* d, const uint8_t* bytes, int64_t length, DecodedSink sink,
             void* context) noexcept {
  int64_t k = 0;
  while (k < length && d->chunkingEnded == 0) {
    if (d->inData == 0) {
      const uint8_t b = bytes[k];
      if (b == '\n' && d->previousWasCr != 0) {
        const auto size = static_cast<int32_t>(d->sizeValue);
        if (size < 0 || size > kLargestChunk) {
          d->chunkingEnded = 1;
          return;
        }
        d->inData = 1;
        d->start = d->position + 1;
        d->chunkEnd = d->start + size;
        d->heldCr = 0;
      } else {
        if (d->sizeCut == 0) {
          if (b == ';') {
            d->sizeCut = 1;
          } else if (const int digit = HexDigit(b); digit >= 0) {
            d->sizeValue = d->sizeValue * 16u + static_cast<uint32_t>(digit);
          }
        }
        d->previousWasCr = b == '\r' ? 1 : 0;
      }
      ++k;
      ++d->position;
      continue;
    }
    if (d->position < d->chunkEnd || d->position > d->chunkEnd + 1) {
      const int64_t run =
          d->position < d->chunkEnd ? std::min(d->chunkEnd - d->position, length - k) : length - k;
      Inflow(d, bytes + k, run, sink, context);
      k += run;
      d->position += run;
      continue;
    }
    const uint8_t b = bytes[k];
    if (d->position == d->chunkEnd) {
      if (b == '\r')
        d->heldCr = 1;
      else
        Inflow(d, &b, 1, sink, context);
    } else if (d->heldCr != 0 && b == '\n') {  // the CR LF that closes the chunk
      d->inData = 0;
      d->start = d->position + 1;
      d->sizeValue = 0;
      d->sizeCut = 0;
      d->previousWasCr = 0;
      d->heldCr = 0;
    } else {
      if (d->heldCr != 0) {
        const uint8_t cr = '\r';
        Inflow(d, &cr, 1, sink, context);
      }
      d->heldCr = 0;
      Inflow(d, &b, 1, sink, context);
    }
    ++k;
    ++d->position;
  }
}

}  // namespace

void BodyDecoderStart(BodyDecoder* decoder, bool chunked, bool gzip, InflateArena* arena,
                      uint8_t* output) noexcept {
  std::memset(decoder, 0, sizeof *decoder);
  decoder->chunked = chunked ? 1 : 0;
  decoder->gzipAllowed = gzip ? 1 : 0;
  decoder->arena = arena;
  decoder->output = output;
  arena->used = 0;
}

void BodyDecoderFeed(BodyDecoder* decoder, const uint8_t* raw, int64_t length, DecodedSink sink,
                     void* context) noexcept {
  if (raw == nullptr || length <= 0) return;
  if (decoder->chunked != 0) {
    Dechunk(decoder, raw, length, sink, context);
  } else {
    decoder->position += length;
    Inflow(decoder, raw, length, sink, context);
  }
}

void BodyDecoderFinish(BodyDecoder* decoder, const uint8_t* raw, int64_t rawLength,
                       DecodedSink sink, void* context) noexcept {
  // The remainder of an unfinished chunked body goes out unchanged: a held CR, or a size line
  // without its CR LF.
  if (decoder->chunked != 0 && decoder->chunkingEnded == 0) {
    if (decoder->inData != 0) {
      if (decoder->heldCr != 0) {
        const uint8_t cr = '\r';
        Inflow(decoder, &cr, 1, sink, context);
      }
    } else if (raw != nullptr && decoder->start < decoder->position &&
               decoder->position <= rawLength) {
      Inflow(decoder, raw + decoder->start, decoder->position - decoder->start, sink, context);
    }
  }
  // One byte cannot be the gzip magic: it passes through.
  if (decoder->mode == kModeUndecided && decoder->headLength == 1) {
    decoder->mode = kModePlain;
    HandPlain(decoder->head, 1, sink, context);
  }
}

bool BodyDecoderHasTail(const BodyDecoder& d) noexcept {
  if (d.mode == kModeUndecided && d.headLength == 1) return true;
  if (d.chunked == 0 || d.chunkingEnded != 0) return false;
  return d.inData != 0 ? d.heldCr != 0 : d.start < d.position;
}

bool BodyDecoderCopy(BodyDecoder* copy, BodyDecoder* source, InflateArena* arena) noexcept {
  std::memcpy(copy, source, sizeof *copy);
  copy->arena = arena;
  arena->used = 0;
  if (source->inflaterReady == 0) return true;
  // inflateCopy takes the copy's memory through the source's allocator: point it at the
  // copy's arena for the call.
  void* const own = source->inflater.opaque;
  source->inflater.opaque = arena;
  const bool copied = inflateCopy(&copy->inflater, &source->inflater) == Z_OK;
  source->inflater.opaque = own;
  if (!copied) {
    copy->inflaterReady = 0;
    copy->stream = kStreamEnded;
  }
  return copied;
}

}  // namespace qm
