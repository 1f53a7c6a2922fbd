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
// is never given up, so flooding the pool cannot make a message's end look like a new one. One
// client address holds at most kDnsTcpPerClient records: beyond, it takes one of its own that
// may go, or none, so one client's half-sent queries never leave another without a record.
// A message that cannot be read as a query is left to the server, as over UDP: the server cannot
// resolve what it cannot read either.
//
// The record also follows the server's side, so that every ECHConfig version in its HTTPS and
// SVCB answers is spoiled however the server cuts them (dns_answer_stream.h): the sequence
// number of the server's next byte, taken from its SYN-ACK, the walk of its stream, and the
// sequence numbers of the last kDnsSpoiledFields version fields spoiled. A server segment
// - in order is walked and its version bytes spoiled;
// - already walked, whole or in part (a retransmission), gets the remembered fields it covers
//   spoiled again, and its new bytes walked; one reaching back before the fields remembered
//   (more were spoiled since) is dropped, since a field it holds may no longer be known;
// - beyond the next byte is dropped until the missing bytes arrive, as they must be walked
//   first (the server sends it again);
// - of a conversation without a record, or whose record was taken at the client's first data
//   (the SYN-ACK not seen, so where the server's messages start is not known), is judged on its
//   own by the caller.
// A full pool keeps a record whose server is inside a message like one whose client is.
#pragma once

#include <cstdint>

#include "engine/packet/frame_decode.h"
#include "engine/proto/dns/dns_message.h"

namespace qm {

inline constexpr int kDnsTcpConversations = 64;
inline constexpr int kDnsTcpPerClient = 16;  // records one client address may hold at once
inline constexpr int kDnsTcpWindow = 2048;   // a power of two
inline constexpr int kDnsQueryPrefix = kDnsHeaderLength + kDnsNameMax + 4;  // header, question
inline constexpr int64_t kDnsTcpPartialSeconds = 120;
inline constexpr int kDnsSpoiledFields = 16;  // version fields remembered per conversation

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

// Called for each byte of a server segment's payload that must be changed: its offset and the
// byte it must hold (a byte of kUnusedEchVersion).
using DnsTcpSpoil = void (*)(void* context, int offset, uint8_t value);

// Results of FollowDnsTcpAnswer.
inline constexpr int kDnsTcpAnswerFollowed = 1;  // walked: every byte to change was given
inline constexpr int kDnsTcpAnswerUnknown = 0;   // no record follows the server's side (see
                                                 // above), or not a TCP segment from port 53
inline constexpr int kDnsTcpAnswerDropped = -1;  // it cannot be followed (see above): drop it

// Follows one server segment from port 53 (SYN-ACK, data), calling `spoil` for each byte of its
// payload to change. Allocates nothing. Caller holds EngineLock.
int FollowDnsTcpAnswer(const PacketView& packet, DnsTcpSpoil spoil, void* context) noexcept;

// Conversations with a record now.
int DnsTcpConversationsInUse() noexcept;

// Start state for tests and replays: no record in use.
void DnsTcpStreamStartState() noexcept;

}  // namespace qm
