// capture_loop.h: what the capture loop does with each frame it reads from the packet kit.
#pragma once

#include <cstdint>

#include "engine/capture/ndis_api.h"

namespace qm {

// Results of HandleFrame.
inline constexpr int kFrameHandledDropped = 0;  // not sent: the kit settles it as dropped
inline constexpr int kFrameHandledPassed = 1;   // sent on in its own direction

// Handles the frame that kit.ReadPacket(request) just delivered. An IPv4 frame (EtherType
// 0x0800) or IPv6 frame (0x86DD) is analysed under EngineLock (AnalysePacket on the bytes from
// 14 on) and, when PacketVerdict is 0, dropped by not sending it. Every other frame, and every
// passed one, goes back in its own direction: to the adapter when the stack was sending it, to
// the stack when it came from the network. A frame longer than the buffer's frame area that the
// kit keeps whole (OversizedFrame) is analysed whole. Takes EngineLock itself; allocates nothing.
int HandleFrame(CNdisApi& kit, ETH_REQUEST* request) noexcept;

// Reads and handles every frame queued for request->adapterHandle. Returns the frames handled.
int DrainAdapter(CNdisApi& kit, ETH_REQUEST* request) noexcept;

}  // namespace qm
