// tls_client_hello.cpp: reading the server_name of a TLS ClientHello, and gathering one that
// spans TCP segments in a small pool of slots shared by all flows.
#include "engine/proto/tls/tls_client_hello.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/engine.h"
#include "engine/judge/names/name_judgement.h"
#include "engine/proto/http/http_request_head.h"
#include "engine/records/settings_store.h"
#include "engine/stream/stream_copies.h"
#include "engine/support/byte_order.h"

namespace qm {
namespace {

constexpr uint8_t kRecordChangeCipherSpec = 20;
constexpr uint8_t kRecordAlert = 21;
constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kHandshakeServerHello = 2;
// The random of a ServerHello that is a HelloRetryRequest: SHA-256 of "HelloRetryRequest"
// (RFC 8446, section 4.1.3).
constexpr uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr uint8_t kHandshakeClientHello = 1;
constexpr uint16_t kExtensionServerName = 0;
constexpr uint8_t kNameTypeHostName = 0;
constexpr int kRecordHeader = 5;
constexpr int kHandshakeHeader = 4;
constexpr int kMaxRecordFragment = 16384;  // the largest plaintext record TLS allows

struct GatherSlot {
  StreamGather stream;     // the client's bytes from its first payload on
  GatherHolder holder;     // the owning flow and its client (addressA)
  uint32_t startSequence;  // TCP sequence number of stream byte 0
  uint8_t clientPort[2];   // the client's port, raw bytes
};

struct TlsState {                                  // all this unit keeps between calls
  std::array<uint8_t, kClientHelloBound> scratch;  // handshake fragments joined across records
  std::array<GatherSlot, kGatherSlots> slots;
  uint64_t takes = 0;  // slots taken so far
  FlowStorage<TlsFlow> flows;
};
TlsState& State() noexcept { return UnitState<TlsState>(EngineUnit::kTlsGather); }

// Reads the ClientHello body after its 4-byte header; `end` is one past its last byte.
int ReadHelloBody(const uint8_t* p, const uint8_t* end, char* name, int* nameLength) noexcept {
  if (end - p < 2 + 32 + 1) return kHelloDamaged;  // version, random, session id length
  p += 2 + 32;
  const int sessionLength = p[0];
  if (sessionLength > 32 || end - p < 1 + sessionLength + 2) return kHelloDamaged;
  p += 1 + sessionLength;
  const int suitesLength = ReadBigEndian16(p);
  if (end - p < 2 + suitesLength + 1) return kHelloDamaged;
  p += 2 + suitesLength;
  const int compressionLength = p[0];
  if (end - p < 1 + compressionLength) return kHelloDamaged;
  p += 1 + compressionLength;
  if (p == end) return kHelloNoName;  // no extensions at all
  if (end - p < 2) return kHelloDamaged;
  const int extensionsLength = ReadBigEndian16(p);
  p += 2;
  if (end - p < extensionsLength) return kHelloDamaged;
  end = p + extensionsLength;
  while (p < end) {
    if (end - p < 4) return kHelloDamaged;
    const uint16_t type = ReadBigEndian16(p);
    const int length = ReadBigEndian16(p + 2);
    p += 4;
    if (end - p < length) return kHelloDamaged;
    if (type != kExtensionServerName) {
      p += length;
      continue;
    }
    const uint8_t* list = p;
    if (length < 2 || ReadBigEndian16(list) != length - 2) return kHelloDamaged;
    const uint8_t* listEnd = list + length;
    for (const uint8_t* e = list + 2; e < listEnd;) {
      if (listEnd - e < 3) return kHelloDamaged;
      const int entryLength = ReadBigEndian16(e + 1);
      if (listEnd - e - 3 < entryLength) return kHelloDamaged;
      if (e[0] == kNameTypeHostName) {
        if (entryLength < 1 || entryLength > kServerNameMax) return kHelloDamaged;
        if (std::memchr(e + 3, 0, static_cast<size_t>(entryLength)) != nullptr) {
          return kHelloDamaged;  // a NUL would cut the name short at the lookup
        }
        std::memcpy(name, e + 3, static_cast<size_t>(entryLength));
        name[entryLength] = '\0';
        *nameLength = entryLength;
        return kHelloName;
      }
      e += 3 + entryLength;
    }
    return kHelloNoName;  // a server_name extension without a host_name
  }
  return kHelloNoName;
}

// What a reader's result makes of the flow: a name is judged; a ClientHello whose name cannot be
// read is judged as a name on no list (the default action decides); the flow carries TLS from
// now on.
uint8_t Settle(FlowRecord* flow, int result, const char* name, int nameLength,
               const PacketView& packet) noexcept {
  if (result == kHelloName) {
    JudgeServerName(name, nameLength, &flow->scan, packet);
  } else if (result == kHelloTooLarge) {
    // Servers accept a ClientHello beyond the bound, whose name was never read.
    NoteUnjudgedBlock(flow->scan.url, "beyond bounds");
    flow->scan.domainVerdict = kNameBlocked;
  } else if (getDefaultAction() != 0) {
    flow->scan.domainVerdict = kNameBlocked;
  }
  return kTlsHelloRead;
}

// What the server's first handshake bytes say after a ClientHello: a HelloRetryRequest asks the
// client for another ClientHello (kTlsRetried); a ServerHello, or anything else, ends the
// ClientHellos (kTlsCarried). kTlsHelloRead while the ServerHello's random has not come.
uint8_t ReadServerAnswer(const uint8_t* bytes, int length) noexcept {
  constexpr int kRandomAt = kRecordHeader + kHandshakeHeader + 2;  // after the version
  if (bytes[0] != kRecordHandshake) return kTlsCarried;
  if (length < kRandomAt + 32)
    return length > kRecordHeader && bytes[5] != kHandshakeServerHello ? kTlsCarried
                                                                       : kTlsHelloRead;
  if (bytes[5] != kHandshakeServerHello) return kTlsCarried;
  return std::memcmp(bytes + kRandomAt, kHelloRetryRandom, 32) == 0 ? kTlsRetried : kTlsCarried;
}

}  // namespace

StreamGather* TakeGatherSlot(FlowRecord* flow) noexcept {
  const int clientLength = flow->addressLength == 16 ? 16 : 4;
  const int index = PickGatherSlot(
      kGatherSlots,
      [](int i) -> const GatherHolder& { return State().slots[static_cast<size_t>(i)].holder; },
      flow->addressA, clientLength, kGatherSlotsPerClient);
  GatherSlot& slot = State().slots[static_cast<size_t>(index)];
  HoldGatherSlot(&slot.holder, flow, flow->addressA, clientLength, ++State().takes);
  ClearStream(&slot.stream);
  TlsFlows()[flow].gatherSlot = static_cast<uint16_t>(index);
  return &slot.stream;
}

StreamGather* FlowGatherStream(const FlowRecord* flow) noexcept {
  if (TlsFlows()[flow].gatherSlot >= kGatherSlots) return nullptr;
  GatherSlot& slot = State().slots[TlsFlows()[flow].gatherSlot];
  return slot.holder.owner == flow ? &slot.stream : nullptr;
}

int ReadHandshakeName(const uint8_t* message, int length, char* name, int* nameLength) noexcept {
  if (message == nullptr || length < 1) return kHelloNeedMore;
  if (message[0] != kHandshakeClientHello) return kHelloNotClientHello;
  if (length < kHandshakeHeader) return kHelloNeedMore;
  const uint32_t bodyLength = ReadBigEndian24(message + 1);
  if (bodyLength + kHandshakeHeader > static_cast<uint32_t>(kClientHelloBound)) {
    return kHelloTooLarge;
  }
  if (static_cast<int>(bodyLength) + kHandshakeHeader > length) return kHelloNeedMore;
  const uint8_t* body = message + kHandshakeHeader;
  return ReadHelloBody(body, body + bodyLength, name, nameLength);
}

int ReadClientHelloName(const uint8_t* bytes, int length, char* name, int* nameLength) noexcept {
  if (bytes == nullptr || length < 1) return kHelloNeedMore;
  // ChangeCipherSpec and Alert records ahead of the ClientHello, which a tolerant server steps
  // over, are stepped over.
  while (bytes[0] == kRecordChangeCipherSpec || bytes[0] == kRecordAlert) {
    if (length >= 2 && bytes[1] != 3) return kHelloNotClientHello;
    if (length < kRecordHeader) return kHelloNeedMore;
    const int record = kRecordHeader + ReadBigEndian16(bytes + 3);
    if (record >= length) return kHelloNeedMore;
    bytes += record;
    length -= record;
  }
  if (bytes[0] != kRecordHandshake || (length >= 2 && bytes[1] != 3)) return kHelloNotClientHello;
  if (length < kRecordHeader) return kHelloNeedMore;
  // The usual case: the whole handshake message inside the first record, read in place.
  const int firstRecord = ReadBigEndian16(bytes + 3);
  if (firstRecord >= kHandshakeHeader && length >= kRecordHeader + kHandshakeHeader) {
    const uint8_t* message = bytes + kRecordHeader;
    if (message[0] != kHandshakeClientHello) return kHelloNotClientHello;
    const uint32_t messageLength = ReadBigEndian24(message + 1) + kHandshakeHeader;
    if (messageLength <= static_cast<uint32_t>(firstRecord) && firstRecord <= kMaxRecordFragment) {
      if (kRecordHeader + static_cast<int>(messageLength) > length) return kHelloNeedMore;
      return ReadHandshakeName(message, static_cast<int>(messageLength), name, nameLength);
    }
  }
  // The message spans records: their fragments are joined in the scratch buffer.
  uint8_t* joined = State().scratch.data();
  int have = 0;
  for (int at = 0; at < length;) {
    if (length - at < 3) return kHelloNeedMore;
    if (bytes[at] != kRecordHandshake || bytes[at + 1] != 3) {
      return at == 0 ? kHelloNotClientHello : kHelloDamaged;
    }
    if (length - at < kRecordHeader) return kHelloNeedMore;
    const int recordLength = ReadBigEndian16(bytes + at + 3);
    if (recordLength == 0) {  // an empty record carries no handshake bytes: stepped over
      at += kRecordHeader;
      continue;
    }
    if (recordLength > kMaxRecordFragment) return kHelloDamaged;
    const int take = std::min(recordLength, length - at - kRecordHeader);
    if (have + take > kClientHelloBound) return kHelloTooLarge;
    std::memcpy(joined + have, bytes + at + kRecordHeader, static_cast<size_t>(take));
    have += take;
    if (have >= 1 && joined[0] != kHandshakeClientHello) return kHelloNotClientHello;
    if (have >= kHandshakeHeader) {
      const uint32_t messageLength = ReadBigEndian24(joined + 1) + kHandshakeHeader;
      if (messageLength > static_cast<uint32_t>(kClientHelloBound)) return kHelloTooLarge;
      if (static_cast<int>(messageLength) <= have) {
        return ReadHandshakeName(joined, static_cast<int>(messageLength), name, nameLength);
      }
    }
    if (take < recordLength) return kHelloNeedMore;
    at += kRecordHeader + recordLength;
  }
  return kHelloNeedMore;
}

namespace {

uint8_t FollowHandshake(FlowRecord* flow, const PacketView& packet) noexcept {
  TlsFlow& tls = TlsFlows()[flow];
  char name[kServerNameMax + 1];
  int nameLength = 0;
  // The segment's own bytes: Ethernet padding after a short packet (a bare ACK) is no payload.
  // A total length below the headers (left 0 by segmentation offload) says nothing.
  int payloadLength = packet.payloadLength;
  if (packet.totalLength >= packet.headerTotal) {
    payloadLength = std::min(payloadLength, packet.totalLength - packet.headerTotal);
  }
  if (payloadLength < 1) return tls.state;
  if (tls.state == kTlsHelloRead) {
    // Until the server's ServerHello, a HelloRetryRequest may ask for another ClientHello.
    if (FromClient(flow, packet)) return tls.state;
    return tls.state = ReadServerAnswer(packet.payload, payloadLength);
  }
  if (tls.state == kTlsRetried) {  // the client's next payload is read as its first
    if (!FromClient(flow, packet)) return tls.state;
    tls.state = kTlsUnknown;
  }
  if (tls.state == kTlsStrayStart) {
    // Stray bytes ahead of a ClientHello from the same start (a server that dropped them, for a
    // bad checksum or a short TTL, sees only the ClientHello): the longer piece is read as the
    // first payload. Any other piece settles the flow as no TLS.
    const bool sameStart =
        packet.sequence == RequestStreams()[flow].startSequence && payloadLength >= kRecordHeader;
    tls.state = sameStart ? kTlsUnknown : kTlsNotTls;
  }
  if (tls.state == kTlsUnknown) {
    const int result = ReadClientHelloName(packet.payload, payloadLength, name, &nameLength);
    if (result == kHelloNotClientHello) {
      // A handshake record of another kind (a server speaking first) still means TLS.
      const bool handshake =
          payloadLength >= 2 && packet.payload[0] == kRecordHandshake && packet.payload[1] == 3;
      if (handshake) return tls.state = kTlsCarried;
      return tls.state = payloadLength < kRecordHeader ? kTlsStrayStart : kTlsNotTls;
    }
    if (result != kHelloNeedMore) {
      WatchCopy(flow, packet, packet.sequence, packet.payload, payloadLength, true);
      return tls.state = Settle(flow, result, name, nameLength, packet);
    }
    StreamGather* stream = TakeGatherSlot(flow);
    GatherSlot& slot = State().slots[tls.gatherSlot];
    slot.startSequence = packet.sequence;
    std::memcpy(slot.clientPort, packet.sourcePort, 2);
    PlaceInStream(stream, 0, packet.payload, payloadLength);
    return tls.state = kTlsGathering;
  }
  if (tls.state != kTlsGathering) return tls.state;
  StreamGather* stream = FlowGatherStream(flow);
  if (stream == nullptr) {  // its slot went to another flow: the name can no longer be read
    flow->scan.domainVerdict = kNameBlocked;
    return tls.state = kTlsCarried;
  }
  GatherSlot& slot = State().slots[tls.gatherSlot];
  if (std::memcmp(slot.clientPort, packet.sourcePort, 2) != 0) return kTlsGathering;
  // A retransmission from before the first payload gives a huge offset and is left out.
  const uint32_t offset = packet.sequence - slot.startSequence;
  const bool joined = PlaceInStream(stream, offset, packet.payload, payloadLength);
  if (stream->conflict) {  // a later copy with other bytes: which one the server took is unknown
    slot.holder.owner = nullptr;
    flow->scan.domainVerdict = kNameBlocked;
    NoteUnjudgedBlock(flow->scan.url, "altered copy");
    return tls.state = kTlsCarried;
  }
  if (!joined) return kTlsGathering;
  int result = ReadClientHelloName(stream->data.data(), stream->filled, name, &nameLength);
  if (result == kHelloNeedMore && stream->filled >= kClientHelloBound) result = kHelloTooLarge;
  if (result == kHelloNeedMore) return kTlsGathering;
  WatchCopy(flow, packet, slot.startSequence, stream->data.data(), stream->filled, true);
  slot.holder.owner = nullptr;
  return tls.state = Settle(flow, result, name, nameLength, packet);
}

}  // namespace

uint8_t FollowTlsHandshake(FlowRecord* flow, const PacketView& packet) noexcept {
  const uint8_t state = FollowHandshake(flow, packet);
  flow->undecided =
      static_cast<uint8_t>(state == kTlsGathering ? flow->undecided | kUndecidedHello
                                                  : flow->undecided & ~kUndecidedHello);
  return state;
}

void ReleaseGatherSlot(const FlowRecord* flow) noexcept {
  if (TlsFlows()[flow].gatherSlot >= kGatherSlots) return;
  GatherSlot& slot = State().slots[TlsFlows()[flow].gatherSlot];
  if (slot.holder.owner == flow) slot.holder.owner = nullptr;
}

FlowStorage<TlsFlow>& TlsFlows() noexcept { return State().flows; }

int GatherSlotsInUse() noexcept {
  int n = 0;
  for (const GatherSlot& slot : State().slots) n += slot.holder.owner != nullptr ? 1 : 0;
  return n;
}

void TlsGatherStartState() noexcept {
  for (GatherSlot& slot : State().slots) {
    slot.holder = GatherHolder{};
    ClearStream(&slot.stream);
  }
  State().takes = 0;
}

void* NewTlsGatherState() { return new TlsState(); }

void FreeTlsGatherState(void* state) noexcept { delete static_cast<TlsState*>(state); }

}  // namespace qm
