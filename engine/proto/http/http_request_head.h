// http_request_head.h: every request a client sends on an HTTP conversation, read from its
// byte stream in order (heads gathered across segments, bodies stepped over by their framing),
// and the name each request asks for judged with the domain lists.
#pragma once

#include <cstdint>

#include "engine/flow/flow_table.h"
#include "engine/packet/frame_decode.h"

namespace qm {

inline constexpr int kRequestHeadBound = 8192;     // bytes of one line kept; beyond: cut
inline constexpr int kRequestHeadLimit = 32768;    // bytes of one head; beyond: blocked
inline constexpr int kRequestLineSlots = 1024;     // flows holding a part of a line at once
inline constexpr int kRequestSlotsPerClient = 64;  // of those, held by one client address

// Modes of a client's request stream (RequestStream::mode).
inline constexpr uint8_t kStreamUnknown = 0;    // no client payload seen yet
inline constexpr uint8_t kStreamHead = 1;       // reading a request head, line by line
inline constexpr uint8_t kStreamBody = 2;       // stepping over bodyLeft body bytes
inline constexpr uint8_t kStreamChunkSize = 3;  // reading the size line of a chunk
inline constexpr uint8_t kStreamChunkData = 4;  // stepping over bodyLeft chunk bytes
inline constexpr uint8_t kStreamChunkEnd = 5;   // reading the line end after a chunk's data
inline constexpr uint8_t kStreamTrailer = 6;    // reading trailer fields up to the blank line
inline constexpr uint8_t kStreamNotHttp = 7;    // the stream is no HTTP request stream
inline constexpr uint8_t kStreamLost = 8;       // bytes that could not be followed: blocked
inline constexpr uint8_t kStreamWaiting = 9;    // the client is known, its first byte not seen

// What a head asked the server for (RequestStream::switchAsked): until the server's answer says
// whether it switched, the client's next bytes are requests still (a refused CONNECT is followed
// by more requests).
inline constexpr uint8_t kSwitchNone = 0;
inline constexpr uint8_t kSwitchUpgrade = 1;  // Upgrade: a 101 answer switches protocols
inline constexpr uint8_t kSwitchConnect = 2;  // CONNECT: a 2xx answer opens a tunnel
inline constexpr uint8_t kSwitchTunnel = 3;   // the tunnel opened: its first bytes come next

// What a flow keeps of its client's request stream; all zero for a new conversation.
struct RequestStream {
  uint8_t mode;
  uint8_t clientIsB;       // the client is the flow's side B (the user is the server)
  uint16_t lineSlot;       // 1 + the number of the slot holding the line begun, 0 none
  uint8_t headRank;        // worst judgement of the names read in the current head (kName*)
  uint8_t headFlags;       // kHead* bits of the current head
  uint8_t startWatched;    // a piece from before startSequence is still looked for
  uint8_t switchAsked;     // kSwitch* of the latest head: the server's answer decides
  uint16_t headLines;      // lines of the current head read so far
  uint32_t startSequence;  // TCP sequence number of the first client byte seen
  uint32_t nextSequence;   // TCP sequence number of the next client byte (the furthest seen
                           // for a stream that is no HTTP)
  int32_t headBytes;       // bytes of the current head so far
  int64_t bodyLeft;        // body or chunk bytes still to step over
  int64_t contentLength;   // Content-Length of the current head, -1 none
};

// The reader's storage on the flows (registered with the flow table at start).
FlowStorage<RequestStream>& RequestStreams() noexcept;

// Results of FollowRequestStream.
inline constexpr int kRequestPass = 1;         // the segment may pass (as far as names go)
inline constexpr int kRequestDropSegment = 0;  // a segment beyond a gap: dropped, sent again
inline constexpr int kRequestBlocked = -1;     // the conversation was blocked (domainVerdict 2)

// Reads the client's part of `packet` (a TCP segment of `flow`) in stream order. Each request
// head is judged when its blank line arrives: the authority of an absolute-form target (or of a
// CONNECT target), and every Host field (name in any case, spaces or tabs around the value). The
// worst name decides: a blocked name, a head past the bounds (beyond kRequestHeadLimit, or a
// request line or Host field cut at kRequestHeadBound: servers may read what the filter did
// not), or an unknown one (no name, names that do not fit) with a default action that blocks,
// sets domainVerdict 2; all names
// allow-listed set 1, so the request and its response pass unscored; otherwise 0, so the content
// scoring goes on. Framing that cannot be followed (differing Content-Lengths, an unknown
// Transfer-Encoding, a line lost from its slot) blocks the conversation: what follows could be
// a request not read. A client segment beyond a gap in the stream (a piece not seen yet) is
// dropped so it comes again in order. Retransmitted bytes are not read twice. The client is the
// side that sent the first payload, unless that payload was a response ("HTTP/"). A first client
// payload that does not begin a request (TLS, another protocol) passes and the stream is taken
// for no HTTP. Where the client's SYN was seen (NoteClientSyn), a first piece beyond the byte
// the SYN announced is dropped until that byte has come. Otherwise a client piece from before
// the first client byte seen (looked for during the stream's first GiB) blocks the conversation:
// the real start came after later bytes went through unread, so the server would put together a
// request never judged.
// Allocates nothing: a line that a segment leaves unfinished is kept in a slot of a fixed pool.
// Caller holds EngineLock.
int FollowRequestStream(FlowRecord* flow, const PacketView& packet) noexcept;

// Notes where the stream of a client that sent a SYN (without ACK) begins: its first payload
// beyond that point is then dropped until the start has come, not taken for the start (a first
// segment lost on the way and sent again after the second passes instead of blocking).
void NoteClientSyn(const PacketView& packet) noexcept;

// Whether `packet` comes from the client of `flow` as the request stream took it (true while
// no payload has told the sides apart).
bool FromClient(const FlowRecord* flow, const PacketView& packet) noexcept;

// Whether the request stream of `flow` is still read: no payload yet, or HTTP being followed.
bool StillReading(const FlowRecord* flow) noexcept;

// Frees the line slot `flow` owns, if any (the record is given up or taken for a new
// conversation).
void ReleaseRequestSlot(const FlowRecord* flow) noexcept;

// Slots owned at present (tests).
int RequestSlotsInUse() noexcept;

// Every slot free (start state; tests).
void RequestHeadStartState() noexcept;

}  // namespace qm
