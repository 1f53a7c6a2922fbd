// receiver_view.h: where the receiver of a TCP conversation reads other bytes than the readers
// would, and what the analysis does about it: urgent bytes, which a Linux receiver takes out of
// the stream, and later copies of bytes already judged, which a receiver may take in place of
// the copy that was read (it never reached the receiver: a short time-to-live, an old
// timestamp, data on a SYN).
#pragma once

#include "engine/flow/flow_table.h"
#include "engine/packet/frame_decode.h"

namespace qm {

// Results of CheckUrgentSegment and CheckLaterCopy.
inline constexpr int kViewSame = 1;         // read alike: the segment goes on to the readers
inline constexpr int kViewDropSegment = 0;  // urgent bytes on a stream still judged: dropped
inline constexpr int kViewBlocked = -1;     // the conversation was blocked (domainVerdict 2)

// A segment with the urgent flag and payload, on a conversation whose names are still read
// (a request stream followed, a ClientHello not yet read whole, judged bytes watched), is
// dropped: where the urgent byte lies, the receiver and the readers would read other streams.
int CheckUrgentSegment(const FlowRecord* flow, const PacketView& packet) noexcept;

// Before the readers take the segment: a server segment's acknowledgement ends the watch of
// the bytes it covers; a client segment's copy of bytes watched before it must bring them
// unchanged, else the conversation is blocked. (Bytes are watched only after the request stream
// took the sides apart on the conversation's first payload.)
int CheckLaterCopy(FlowRecord* flow, const PacketView& packet) noexcept;

}  // namespace qm
