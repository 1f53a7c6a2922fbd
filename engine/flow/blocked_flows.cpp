// blocked_flows.cpp: a fixed open-addressed table of blocked conversations and when each is
// forgotten.
#include "engine/flow/blocked_flows.h"

#include <array>
#include <cstring>

#include "engine/engine.h"
#include "engine/flow/flow_table.h"
#include "engine/judge/names/name_judgement.h"
#include "engine/packet/frame_decode.h"
#include "engine/records/users.h"
#include "engine/support/clock.h"

namespace qm {
namespace {

// Insert, lookup and forget all look at the same window of 8 slots from the home slot, wrapping
// past the table's end.
constexpr int kProbe = 8;  // slots looked at from a key's home slot

struct BlockedEntry {
  // An entry counts only while `until` is later than now. Run-out entries are treated as free,
  // without any sweep.
  int64_t until;  // seconds; 0 free
  uint8_t length;
  uint8_t key[kMaxFlowKeyLength];
};

struct BlockedFlowsState {  // all this unit keeps between calls
  std::array<BlockedEntry, kBlockedFlowSlots> entries{};
  // Each remember moves this to now + kBlockedFlowSeconds.
  int64_t lastUntil = 0;  // the latest `until` given: after it nothing is remembered
};
BlockedFlowsState& State() noexcept {
  return UnitState<BlockedFlowsState>(EngineUnit::kBlockedFlows);
}

uint32_t Home(const uint8_t* key, int length) noexcept {
  uint32_t h = 2166136261u;  // FNV-1a
  for (int i = 0; i < length; ++i) h = (h ^ key[i]) * 16777619u;
  // The FNV-1a hash of the key bytes, reduced to a slot index.
  return h % kBlockedFlowSlots;
}

BlockedEntry& At(uint32_t home, int step) noexcept {
  return State().entries[(home + static_cast<uint32_t>(step)) % kBlockedFlowSlots];
}

// Both the length and the bytes must match, so keys of the two address families never collide.
bool Holds(const BlockedEntry& e, const uint8_t* key, int length, int64_t now) noexcept {
  return e.until > now && e.length == length &&
         std::memcmp(e.key, key, static_cast<size_t>(length)) == 0;
}

bool Usable(const uint8_t* key, int length) noexcept {
  // Bounding the length keeps the memcpy and memcmp within `key`.
  return key != nullptr && length > 0 && length <= kMaxFlowKeyLength;
}

// The key of the packet's conversation with either side first; false for no TCP segment.
bool SegmentKeys(const PacketView& packet, uint8_t (&forward)[kMaxFlowKeyLength],
                 uint8_t (&backward)[kMaxFlowKeyLength], int* length) noexcept {
  if (!packet.tcp || packet.sourceAddress == nullptr) return false;
  const int n = packet.addressLength;
  *length = MakeFlowKey(packet.sourceAddress, packet.sourcePort, packet.destinationAddress,
                        packet.destinationPort, n, kProtocolTcp, forward);
  MakeFlowKey(packet.destinationAddress, packet.destinationPort, packet.sourceAddress,
              packet.sourcePort, n, kProtocolTcp, backward);
  return true;
}

}  // namespace

void RememberBlockedFlow(const uint8_t* key, int length) noexcept {
  if (!Usable(key, length)) return;
  const int64_t now = NowSeconds();
  const uint32_t home = Home(key, length);
  // A live entry with the same key is refreshed. Otherwise the entry in the window with the
  // smallest `until` is taken, which evicts the one that ends soonest. Example: at now 400, with
  // untils 0, 500 and 300, the free slot (0) wins.
  BlockedEntry* pick = &At(home, 0);
  for (int step = 0; step < kProbe; ++step) {
    BlockedEntry& e = At(home, step);
    if (Holds(e, key, length, now)) {
      pick = &e;
      break;
    }
    if (e.until < pick->until) pick = &e;  // a free or run-out entry ends soonest of all
  }
  pick->until = now + kBlockedFlowSeconds;
  State().lastUntil = pick->until;
  pick->length = static_cast<uint8_t>(length);
  std::memcpy(pick->key, key, static_cast<size_t>(length));
}

bool IsRememberedBlocked(const uint8_t* key, int length) noexcept {
  if (!Usable(key, length)) return false;
  const int64_t now = NowSeconds();
  const uint32_t home = Home(key, length);
  // There is no early stop at a free slot: an eviction or a forget can leave gaps inside the
  // window.
  for (int step = 0; step < kProbe; ++step) {
    if (Holds(At(home, step), key, length, now)) return true;
  }
  return false;
}

bool IsPacketRememberedBlocked(const PacketView& packet) noexcept {
  // Once the last until given has passed, entries given earlier have passed too, as long as
  // NowSeconds does not go back. So no key is built or hashed.
  if (State().lastUntil <= NowSeconds()) return false;  // the common case: nothing to look up
  uint8_t forward[kMaxFlowKeyLength];
  uint8_t backward[kMaxFlowKeyLength];
  int length = 0;
  if (!SegmentKeys(packet, forward, backward, &length)) return false;
  // The stored key has the lower end first, which may be either direction of this segment, so both
  // keys are tried.
  return IsRememberedBlocked(forward, length) || IsRememberedBlocked(backward, length);
}

void RememberIfBlocked(FlowRecord* flow) noexcept {
  if (flow->protocol != kProtocolTcp) return;
  // Only a flow marked blocked by name, by content or as peer-to-peer, or still undecided, is
  // remembered.
  if (flow->scan.domainVerdict != kNameBlocked && flow->contentBlocked == 0 &&
      flow->p2pBlocked == 0 && flow->undecided == 0) {
    return;
  }
  // Kept with the lower end first, so that a conversation has one entry whichever side its
  // record was made from.
  uint8_t forward[kMaxFlowKeyLength];
  uint8_t backward[kMaxFlowKeyLength];
  const int length = MakeFlowKey(flow->addressA, flow->portA, flow->addressB, flow->portB,
                                 flow->addressLength, flow->protocol, forward);
  MakeFlowKey(flow->addressB, flow->portB, flow->addressA, flow->portA, flow->addressLength,
              flow->protocol, backward);
  // memcmp picks the lexicographically smaller of the two keys, so both sides give the same key.
  const bool lower = std::memcmp(forward, backward, static_cast<size_t>(length)) <= 0;
  RememberBlockedFlow(lower ? forward : backward, length);
}

void RememberBlockedFlowsAtReset() noexcept {
  UsersTable& table = Users();
  const auto walk = [](const UserRecord& user) {
    // This caps the steps at kMaxFlows even if `next` links form a cycle.
    int guard = 0;  // a damaged list cannot loop
    for (int32_t n = user.flowHead; n >= 0 && guard < kMaxFlows; ++guard) {
      FlowRecord* flow = FlowAt(n);
      if (flow == nullptr) break;
      RememberIfBlocked(flow);
      n = flow->next;
    }
  };
  int guard = 0;
  // Every listed user's flows are walked first, then the unauthenticated record's own list.
  for (int32_t u = table.head; u >= 0 && guard < kMaxUsers; ++guard) {
    walk(table.users[static_cast<size_t>(u)]);
    u = table.users[static_cast<size_t>(u)].next;
  }
  walk(table.unauthenticated);
}

void ForgetBlockedOnSyn(const PacketView& packet) noexcept {
  if (!packet.tcp || packet.ip == nullptr) return;
  const uint8_t flags = TcpFlags(packet);
  // Only a bare SYN, which opens a new conversation, clears the memory. A SYN-ACK or a later
  // segment leaves it.
  if ((flags & kTcpSyn) == 0 || (flags & kTcpAck) != 0) return;
  uint8_t forward[kMaxFlowKeyLength];
  uint8_t backward[kMaxFlowKeyLength];
  int length = 0;
  if (!SegmentKeys(packet, forward, backward, &length)) return;
  const int64_t now = NowSeconds();
  for (const uint8_t* key : {forward, backward}) {
    const uint32_t home = Home(key, length);
    for (int step = 0; step < kProbe; ++step) {
      BlockedEntry& e = At(home, step);
      // Every matching live entry in both windows is cleared, not just the first.
      if (Holds(e, key, length, now)) e.until = 0;
    }
  }
}

int RememberedBlockedFlows() noexcept {
  const int64_t now = NowSeconds();
  int n = 0;
  // This is a full scan, since free and run-out entries lie anywhere in the table.
  for (const BlockedEntry& e : State().entries) n += e.until > now ? 1 : 0;
  return n;
}

// Every entry becomes free and lastUntil goes to 0, so the next packet check returns false without
// a lookup.
void BlockedFlowsStartState() noexcept {
  State().entries.fill(BlockedEntry{});
  State().lastUntil = 0;
}

// These are the unit's make and free hooks, named in engine.cpp's table.
void* NewBlockedFlowsState() { return new BlockedFlowsState(); }

void FreeBlockedFlowsState(void* state) noexcept { delete static_cast<BlockedFlowsState*>(state); }

}  // namespace qm
