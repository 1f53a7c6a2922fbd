// peer_to_peer.h: byte signatures of common peer-to-peer protocols.
#pragma once

#include "engine/flow/flow_table.h"
#include "engine/packet/frame_decode.h"

namespace qm {

inline constexpr int kPeerToPeerSignatureCount = 13;
// The signatures are tried on this many of a flow's first segments with payload: where the
// handshakes they describe are. Later segments of a long transfer are random-looking bytes, on
// which two of the short binary tests match about once in 33,000 segments.
inline constexpr int kPeerToPeerSegments = 4;

// Counts a TCP segment that reached `flow` and tells whether the signatures are tried on it:
// true for the flow's first kPeerToPeerSegments segments with payload (both directions
// together), unless the flow's first payload was a TLS handshake record (content type 22,
// major version 3: the flows the server-name reader follows, whose bytes are ciphertext).
// A segment's payload ends at the packet's own length where that length covers the headers
// (Ethernet padding after a bare ACK is no payload). Call once per segment, before any of the
// flow's decisions return early.
bool CountPeerToPeerSegment(FlowRecord* flow, const PacketView& packet) noexcept;

// Non-zero when the TCP segment of `packet` matches a peer-to-peer signature: the number (1 to
// 13) of the first signature in table order that matches; 0 when none does or the packet is
// not a readable TCP packet with payload. The segment is bounded by the packet's own length
// (the IPv4 total length, or 40 + the IPv6 payload length; padding is not payload here) and
// never read past the captured bytes; a payload too short
// for a test's bytes does not match that test. Keeps no state; allocates nothing.
int DetectPeerToPeer(const PacketView& packet) noexcept;

// Name of signature `number` (1 to 13), e.g. "BitTorrent handshake"; "" for any other number.
const char* PeerToPeerSignatureName(int number) noexcept;

}  // namespace qm
