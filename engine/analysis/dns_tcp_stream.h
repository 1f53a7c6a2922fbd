// dns_tcp_stream.h: the client's side of DNS conversations over TCP followed in sequence order,
// so that every query is judged whole however the client cuts its messages (the two-byte length
// alone first, a message over several segments) or joins them (pipelined queries in one
// segment).
//
// Each conversation to port 53 has a record in a fixed pool: the sequence number of the next
// byte, the start of the message being gathered (its length and its first kDnsQueryPrefix
// bytes, which hold the header and the question whatever follows them), and the client's last
// kDnsTcpWindow bytes. Only what the server would read is judged, so where that cannot be known
// the segment is dropped and the client's TCP sends it again:
// - bytes the record already holds (a retransmission, whole or overlapping) must be the bytes
//   first seen: a segment that changes them, or reaches back past the window, is dropped, since
//   the server may take the new bytes in place of ones that were lost after this point (save a
//   keep-alive probe: one byte just before the next at a message boundary, the end of a message
//   judged already, which passes whatever it holds);
// - a segment beyond the next byte (one before it was lost or comes late) is dropped until the
//   missing bytes arrive;
// - a segment of a conversation without a record, when none can be had, is judged on its own
//   as starting at a message; one that leaves a message unfinished is dropped, since its end
//   would reach the server unjudged.
// A record is taken at the client's SYN, or at its first data when the SYN was not seen (the
// data is then taken to start at a message, as a client writes it), and given up at the
// client's FIN or reset. A full pool gives up the record idle longest among those at a message
// boundary or idle kDnsTcpPartialSeconds; a record holding part of a message younger than that
// is never given up, so flooding the pool cannot make a message's end look like a new one.
// A message that cannot be read as a query is left to the server, as over UDP: the server cannot
// resolve what it cannot read either.
#pragma once

#include <cstdint>

#include "engine/analysis/dns_message.h"
#include "engine/support/frame_decode.h"

namespace qm {

inline constexpr int kDnsTcpConversations = 64;
inline constexpr int kDnsTcpWindow = 2048;                                  // a power of two
inline constexpr int kDnsQueryPrefix = kDnsHeaderLength + kDnsNameMax + 4;  // header, question
inline constexpr int64_t kDnsTcpPartialSeconds = 120;

// Judges one message the segment completes from its first `prefixLength` bytes (the whole
// message, or its first kDnsQueryPrefix bytes). Returns true when the guard answers it itself,
// so the segment must not reach the server.
using DnsTcpJudge = bool (*)(void* context, const uint8_t* prefix, int prefixLength);

// What FollowDnsTcpSegment saw in one segment.
struct DnsTcpOutcome {
  int messages = 0;         // messages completed and given to the judge
  int answered = 0;         // of which the judge answers itself
  bool unfinished = false;  // the segment ends inside a message
};

// Results of FollowDnsTcpSegment.
inline constexpr int kDnsTcpFollowed = 1;   // the segment's new bytes were walked (see outcome)
inline constexpr int kDnsTcpNotNew = 2;     // only bytes already seen, and the same: passes
inline constexpr int kDnsTcpDropped = -1;   // it cannot be followed (see above): drop it
inline constexpr int kDnsTcpNotClient = 0;  // not a TCP segment to port 53

// Follows one client segment to port 53 (SYN, data, FIN, reset), calling `judge` for each
// message it completes, in order. When the judge answers one, the record is given up: the
// conversation is ended. Allocates nothing. Caller holds EngineLock.
int FollowDnsTcpSegment(const PacketView& packet, DnsTcpJudge judge, void* context,
                        DnsTcpOutcome* outcome) noexcept;

// Conversations with a record now.
int DnsTcpConversationsInUse() noexcept;

// Start state for tests and replays: no record in use.
void DnsTcpStreamStartState() noexcept;

}  // namespace qm
