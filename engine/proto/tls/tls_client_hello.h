// tls_client_hello.h: the server name a TLS client sends in clear in its ClientHello, and the
// gathering of a ClientHello that spans several TCP segments of a flow.
#pragma once

#include <cstdint>

#include "engine/flow/flow_table.h"
#include "engine/packet/frame_decode.h"
#include "engine/stream/stream_gather.h"

namespace qm {

inline constexpr int kServerNameMax = 255;  // longest name taken; longer ones are damage
inline constexpr int kGatherSlots = 1024;   // flows gathering at once (kClientHelloBound each)
inline constexpr int kGatherSlotsPerClient = 64;  // of those, gathering for one client address

// Results of the readers, in the order their checks run.
inline constexpr int kHelloName = 1;             // the host_name was copied out
inline constexpr int kHelloNeedMore = 0;         // a good beginning; the rest has not come yet
inline constexpr int kHelloNotClientHello = -1;  // not a TLS handshake starting a ClientHello
inline constexpr int kHelloDamaged = -2;         // a length or field that cannot be right
inline constexpr int kHelloNoName = -3;          // a whole ClientHello without a host_name
inline constexpr int kHelloTooLarge = -4;        // a ClientHello longer than the bound

// Reads the TLS records at the start of a client's byte stream (`length` bytes, in order).
// The ClientHello may span several handshake records. On kHelloName, `name` holds the first
// host_name of the server_name extension, as sent, NUL-terminated, and `nameLength` its length
// (1..255). Pure apart from one scratch buffer of this unit; allocates nothing.
int ReadClientHelloName(const uint8_t* bytes, int length, char* name, int* nameLength) noexcept;

// The same for a bare handshake message (type, 24-bit length, body), as QUIC carries it in
// its CRYPTO frames. Never reads outside `length` bytes.
int ReadHandshakeName(const uint8_t* message, int length, char* name, int* nameLength) noexcept;

// Per-flow TLS states (TlsFlow::state).
inline constexpr uint8_t kTlsUnknown = 0;    // no client payload judged yet
inline constexpr uint8_t kTlsGathering = 1;  // a ClientHello is being gathered in a slot
inline constexpr uint8_t kTlsCarried = 2;    // the flow carries TLS: its bytes are ciphertext
inline constexpr uint8_t kTlsNotTls = 3;     // the first payload was no TLS handshake
// The first payload was a few stray bytes (fewer than a record head) that begin no handshake:
// a later client piece from the same start is read as the first payload once more.
inline constexpr uint8_t kTlsStrayStart = 4;
// A ClientHello was judged; the server's ServerHello has not come. A HelloRetryRequest makes
// the client send another ClientHello, which is judged too.
inline constexpr uint8_t kTlsHelloRead = 5;
// The server sent a HelloRetryRequest: the client's next payload is read as a first one.
inline constexpr uint8_t kTlsRetried = 6;

// What the handshake reader keeps per flow; QUIC's Initial reader keeps the same.
struct TlsFlow {
  uint8_t state;          // kTls* below: whether the flow carries TLS or QUIC
  uint16_t gatherSlot;    // the gather slot of a flow whose ClientHello spans packets
  uint8_t quicClient[2];  // QUIC off port 443: the client's port (the first Initial's sender)
};

// The reader's storage on the flows (registered with the flow table at start).
FlowStorage<TlsFlow>& TlsFlows() noexcept;

// Follows the TLS handshake of a TCP flow: the flow's first payload decides whether it is TLS;
// a ClientHello split over segments is copied, in sequence order (out-of-order pieces land at
// their place), into a gather slot of 16 KiB; once the whole ClientHello is there its name is
// judged with JudgeServerName, whose log row takes the packet's source address. The segment
// itself is never held. Empty handshake records before the ClientHello are stepped over. A
// ClientHello without a readable name (none, damaged) is judged as a name on no list: the
// default action decides. A flow whose ClientHello cannot be judged is blocked (domainVerdict 2;
// the client tries again on a new connection), never passed unjudged: its slot taken by another
// before the ClientHello was whole, a ClientHello beyond the bound, or a piece sent again with
// other bytes (the first copy is kept, as the receiver keeps it, but which copy reached the
// receiver is unknown). While a ClientHello is gathered the flow is marked undecided
// (kUndecidedHello). The ClientHello read is watched (stream_copies.h) until the server
// acknowledges it. Every ClientHello until the server's ServerHello is judged: after a
// HelloRetryRequest the client's next ClientHello is read as the first was. ChangeCipherSpec and
// Alert records ahead of a ClientHello are stepped over. Returns the flow's TLS state after the
// segment. Caller holds EngineLock.
uint8_t FollowTlsHandshake(FlowRecord* flow, const PacketView& packet) noexcept;

// The stream of a gather slot taken for `flow` as PickGatherSlot chooses it for the flow's client
// address (addressA), at most kGatherSlotsPerClient for one address; an owner that loses its slot
// is blocked when it next comes. The stream is emptied; its number goes to the flow's TlsFlow.
StreamGather* TakeGatherSlot(FlowRecord* flow) noexcept;

// The stream of the slot `flow` owns, or nullptr when it owns none (any more).
StreamGather* FlowGatherStream(const FlowRecord* flow) noexcept;

// Frees the gather slot `flow` owns, if any: a settled handshake, and the flow table's release
// of the record (a release hook, see HookReadersToFlowTable).
void ReleaseGatherSlot(const FlowRecord* flow) noexcept;

// Slots owned at present (tests).
int GatherSlotsInUse() noexcept;

// Every slot free, the take counter back to 0 (start state; also the release hook of a flow
// table reset, when no flow is left to own a slot).
void TlsGatherStartState() noexcept;

}  // namespace qm
