// peer_to_peer.h: byte signatures of common peer-to-peer protocols.
#pragma once

#include "engine/capture/frame_decode.h"

namespace qm {

// Non-zero when the TCP segment of `packet` matches a peer-to-peer signature. The segment is
// bounded by the IPv4 total length (padding is not payload here) and never read past the
// captured bytes.
int DetectPeerToPeer(const PacketView& packet) noexcept;

}  // namespace qm
