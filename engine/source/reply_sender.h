// reply_sender.h: sends the packets the analysis forges (a DNS answer to a blocked query, a reset
// to a refused connection) through raw IP sockets.
//
// It is safe to let the service send packets of its own making: each one answers the packet the
// analysis was given, to that packet's sender, from the address and port it was sent to, and only
// while the packet itself is dropped. Nothing else can be sent through it.
#pragma once

#include <cstdint>

namespace qm {

// Sends the whole IP packet (`length` bytes, version 4 or 6 as `ipVersion` says, its header
// included) to its destination address. Opens the family's raw socket at its first use (needs
// CAP_NET_RAW). Returns 1 sent, 0 not (no socket, or the send failed). Called by the capture
// thread only, without EngineLock.
int SendForgedPacket(const uint8_t* packet, int length, int ipVersion) noexcept;

// Packets sent and failures since the start (any thread).
struct ForgedPacketCounts {
  uint64_t sent = 0;
  uint64_t failed = 0;
};
ForgedPacketCounts ForgedPackets() noexcept;

// Closes the sockets (the end of the service, tests).
void CloseReplySockets() noexcept;

}  // namespace qm
