// peer_to_peer.h: byte signatures of common peer-to-peer protocols.
#pragma once

#include "engine/support/frame_decode.h"

namespace qm {

inline constexpr int kPeerToPeerSignatureCount = 13;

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
