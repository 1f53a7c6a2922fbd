// quic_initial.h: the server name in a QUIC client's Initial packets: IETF QUIC version 1 and
// 2 and drafts 27 to 34 (and the mvfst draft-22 and draft-27 variants) under the keys derived
// from the Destination Connection ID, Google's Q050/T050/T051 under their own salts, and the
// clear CHLO of Google's Q046 and older.
#pragma once

#include <cstdint>

#include "engine/flow/flow_table.h"
#include "engine/packet/frame_decode.h"
#include "engine/stream/stream_gather.h"

namespace qm {

inline constexpr int kQuicPort = 443;

// Results of ReadQuicInitial, in the order their checks run.
inline constexpr int kQuicName = 1;             // the server name was copied out
inline constexpr int kQuicNeedMore = 0;         // the ClientHello is not whole yet, or only
                                                // 0-RTT or Handshake packets came so far
inline constexpr int kQuicNotInitial = -1;      // no client Initial: too short, other packet type
inline constexpr int kQuicUnknownVersion = -2;  // a version whose Initial cannot be read
inline constexpr int kQuicDamaged = -3;         // a length, frame or authentication tag is wrong
inline constexpr int kQuicNoName = -4;          // a whole ClientHello or CHLO without a name
inline constexpr int kQuicTooLarge = -5;        // a ClientHello longer than the gather bound

// Reads one UDP payload sent by a client: every Initial packet in it (coalesced packets are
// walked, and each datagram of a segmentation-offload packet, which holds several of one size
// back to back) is decrypted and its CRYPTO frames placed by offset into `stream`, which may
// already hold earlier pieces of the same conversation, in any number and order. When the stream
// then holds a whole ClientHello (a CHLO for Google's versions), its name goes to `name`
// (NUL-terminated, 1..255 bytes) and `nameLength`. The cipher algorithms are fetched once per
// process; nothing is allocated per datagram. Caller holds EngineLock.
int ReadQuicInitial(const uint8_t* datagram, int length, StreamGather* stream, char* name,
                    int* nameLength) noexcept;

// One datagram on its own, with a stream of this unit that is emptied first.
int ReadQuicInitialName(const uint8_t* datagram, int length, char* name, int* nameLength) noexcept;

// True for a UDP datagram to or from port 443, or one that begins with an Initial of a known
// version on any port: the conversations whose Initials are read.
bool IsQuicDatagram(const PacketView& packet) noexcept;

// Follows the client's Initial packets of a UDP conversation with port 443 (the client is the
// end that sends to it): each client datagram is read into the flow's stream (a gather slot
// once the ClientHello spans datagrams) until the name is judged with JudgeServerName (its log
// row with the packet's source address) or the ClientHello proves to have none; the flow then
// carries QUIC (TLS state kTlsCarried). On a port other than 443 the client is the sender of the
// flow's first Initial, and only an Initial that opens with its version's keys is judged: every
// other datagram passes there. After a blocked name, the datagrams that still reach the flow
// there (those beginning with an Initial: the server's first answer, the client's Initials sent
// again) are dropped, so the handshake cannot complete. Every connection on the same ports is
// judged: a later datagram that begins with an Initial opening with its own Destination Connection
// ID's keys and bringing CRYPTO data is the first flight of another connection, read as the first
// was. Returns 1 pass, or 0 drop for a client datagram of an unsettled conversation that carries a
// QUIC long header (both high bits of its first byte set) yet no Initial that can be read (no
// Initial, unknown version, damaged), so that the client turns to TLS over TCP. Every other
// datagram passes: other protocols on UDP 443 (WireGuard, OpenVPN, DTLS, STUN) and
// short-header packets of a connection opened before the service started. Caller holds
// EngineLock.
int32_t FollowQuicInitial(FlowRecord* flow, const PacketView& packet) noexcept;

// True once an Initial off port 443 opened with its version's keys: from then on every UDP
// datagram looks for a flow of its own (FindUdpFlow), so all of a blocked one's are dropped.
bool QuicFoundElsewhere() noexcept;

}  // namespace qm
