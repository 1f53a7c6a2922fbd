// flow_table.cpp: flow records, their free list, the users' flow lists and the flow key map.
#include "engine/flow/flow_table.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/engine.h"
#include "engine/support/clock.h"
#include "engine/support/key_map.h"
#include "engine/support/resident_memory.h"

namespace qm {
namespace {

constexpr int kKeyMapNodes = 8192;
constexpr int kKeyMapValueBytes = 8192;
constexpr int kNewFlowsBetweenExpiries = 1000;  // expiry when the counter was above this
// Client addresses counted at once: twice the records, so the open-addressed count table stays
// at most about half full between its rebuilds (at every expiry and reset).
constexpr int kClientSlots = 2 * kMaxFlows;

// How many records one client address holds. `used` stays set once a slot was taken, so a walk
// for an address goes on past slots whose count fell to 0; the table is rebuilt at expiries.
struct ClientCount {
  uint8_t address[16];
  uint8_t length;
  bool used;
  int32_t flows;
};

struct ReleaseHook {
  FlowReleaseFn releaseFlow;
  FlowReleaseAllFn releaseAll;
};

struct Storage {  // a reader's per-flow items
  uint8_t* items;
  size_t itemBytes;
};

struct FlowTableState {  // all this unit keeps between calls
  std::array<FlowRecord, kMaxFlows> records{};
  int32_t freeHead = -1;
  int32_t freeTail = -1;
  int32_t inUse = 0;
  KeyMap* keys = nullptr;  // flow key (12 to 37 bytes) -> int32 flow number
  int32_t newFlowCounter = 0;
  int64_t lastExpiry = 0;  // seconds of the latest ExpireFlows or reset
  // Registered at start by the readers; FlowTableStartState leaves them.
  std::array<ReleaseHook, kMaxFlowReleaseHooks> hooks{};
  int32_t hookCount = 0;
  std::array<Storage, kMaxFlowStorages> storages{};
  int32_t storageCount = 0;
  bool populated = false;  // the records were made resident
  std::array<ClientCount, kClientSlots> clients{};
};
FlowTableState& State() noexcept { return UnitState<FlowTableState>(EngineUnit::kFlows); }

FlowRecord& Record(int32_t number) noexcept { return State().records[static_cast<size_t>(number)]; }

// Zeroes the items of flow `number` in every reader's storage.
void ClearStorages(int32_t number) noexcept {
  for (int32_t i = 0; i < State().storageCount; ++i) {
    const Storage& s = State().storages[static_cast<size_t>(i)];
    std::memset(s.items + static_cast<size_t>(number) * s.itemBytes, 0, s.itemBytes);
  }
}

// The count slot of client `address`: the one that holds it, else (`make`) the first on its walk
// whose count is 0, taken for it; nullptr when it holds no slot (or none could be had).
ClientCount* ClientSlot(const uint8_t* address, int length, bool make) noexcept {
  uint32_t h = 2166136261u;  // FNV-1a
  for (int i = 0; i < length; ++i) h = (h ^ address[i]) * 16777619u;
  ClientCount* reuse = nullptr;
  for (int step = 0; step < kClientSlots; ++step) {
    ClientCount& c = State().clients[(h + static_cast<uint32_t>(step)) % kClientSlots];
    if (!c.used) {
      if (reuse == nullptr) reuse = &c;
      break;
    }
    if (c.length == length && std::memcmp(c.address, address, static_cast<size_t>(length)) == 0) {
      return &c;
    }
    if (c.flows == 0 && reuse == nullptr) reuse = &c;
  }
  if (!make || reuse == nullptr) return nullptr;
  std::memcpy(reuse->address, address, static_cast<size_t>(length));
  reuse->length = static_cast<uint8_t>(length);
  reuse->used = true;
  reuse->flows = 0;
  return reuse;
}

void CountClientFlow(const FlowRecord& r, int change) noexcept {
  const int length = r.addressLength == 16 ? 16 : 4;
  if (ClientCount* c = ClientSlot(r.addressA, length, change > 0)) c->flows += change;
}

// The registered release hooks, in the order of registration.
std::span<const ReleaseHook> Hooks() noexcept {
  return {State().hooks.data(), static_cast<size_t>(State().hookCount)};
}

void RecreateKeyMap() noexcept {
  KeyMapDestroy(State().keys);
  State().keys = KeyMapCreate(kKeyMapNodes, kKeyMapValueBytes);
}

// The key of (a, portA, b, portB) in `key`; returns its length. The protocol byte closes UDP
// keys only, so an IPv4 TCP key is the 12 bytes it always was. Fixed sizes per branch keep the
// copies inline.
inline int BuildKey(const uint8_t* a, const uint8_t* portA, const uint8_t* b, const uint8_t* portB,
                    int addressLength, uint8_t protocol, uint8_t* key) noexcept {
  int length;
  if (addressLength != 16) {
    std::memcpy(key, a, 4);
    std::memcpy(key + 4, portA, 2);
    std::memcpy(key + 6, b, 4);
    std::memcpy(key + 10, portB, 2);
    length = 12;
  } else {
    std::memcpy(key, a, 16);
    std::memcpy(key + 16, portA, 2);
    std::memcpy(key + 18, b, 16);
    std::memcpy(key + 34, portB, 2);
    length = 36;
  }
  if (protocol != kProtocolTcp) key[length++] = protocol;
  return length;
}

void InsertKey(int32_t number) noexcept {
  const FlowRecord& r = Record(number);
  uint8_t key[kMaxFlowKeyLength];
  const int length =
      BuildKey(r.addressA, r.portA, r.addressB, r.portB, r.addressLength, r.protocol, key);
  KeyMapInsert(State().keys, key, length, &number, sizeof number);
}

// Takes the record's key out of the map when the map gives it this record.
void RemoveKey(int32_t number) noexcept {
  const FlowRecord& r = Record(number);
  uint8_t key[kMaxFlowKeyLength];
  const int length =
      BuildKey(r.addressA, r.portA, r.addressB, r.portB, r.addressLength, r.protocol, key);
  const void* value = KeyMapFind(State().keys, key, length);
  if (value == nullptr) return;
  int32_t stored;
  std::memcpy(&stored, value, sizeof stored);
  if (stored == number) KeyMapRemove(State().keys, key, length);
}

FlowRecord* FindByKey(const uint8_t* a, const uint8_t* portA, const uint8_t* b,
                      const uint8_t* portB, int addressLength, uint8_t protocol) noexcept {
  uint8_t key[kMaxFlowKeyLength];
  const int length = BuildKey(a, portA, b, portB, addressLength, protocol, key);
  const void* value = KeyMapFind(State().keys, key, length);
  if (value == nullptr) return nullptr;
  int32_t number;
  std::memcpy(&number, value, sizeof number);
  return (number >= 0 && number < kMaxFlows) ? &Record(number) : nullptr;
}

void AppendToFreeList(int32_t number) noexcept {
  FlowRecord& r = Record(number);
  r.next = -1;
  r.previous = State().freeTail;
  if (State().freeTail >= 0)
    Record(State().freeTail).next = number;
  else
    State().freeHead = number;
  State().freeTail = number;
}

int32_t TakeFreeHead() noexcept {
  const int32_t number = State().freeHead;
  if (number < 0) return -1;
  State().freeHead = Record(number).next;
  if (State().freeHead >= 0)
    Record(State().freeHead).previous = -1;
  else
    State().freeTail = -1;
  return number;
}

void AppendToUser(UserRecord* user, int32_t number) noexcept {
  FlowRecord& r = Record(number);
  r.next = -1;
  r.previous = user->flowTail;
  if (user->flowTail >= 0)
    Record(user->flowTail).next = number;
  else
    user->flowHead = number;
  user->flowTail = number;
  ++user->flowCount;
}

void UnlinkFromUser(UserRecord* user, int32_t number) noexcept {
  FlowRecord& r = Record(number);
  if (r.previous >= 0)
    Record(r.previous).next = r.next;
  else
    user->flowHead = r.next;
  if (r.next >= 0)
    Record(r.next).previous = r.previous;
  else
    user->flowTail = r.previous;
  --user->flowCount;
}

// Calls fn(user) for every user of the table in list order, then the UnauthenticatedUser.
template <typename Fn>
void ForEachUser(Fn&& fn) noexcept {
  UsersTable& table = Users();
  for (int32_t u = table.head; u >= 0; u = table.users[static_cast<size_t>(u)].next) {
    fn(&table.users[static_cast<size_t>(u)]);
  }
  fn(&table.unauthenticated);
}

// Everything ReleaseFlow does but the key: the hooks, the lists and the in-use count. Expiry
// rebuilds the key map afterwards instead.
FlowRecord* ReleaseRecord(UserRecord* user, FlowRecord* flow) noexcept {
  const int32_t number = FlowNumber(flow);
  const int32_t following = flow->next;
  for (const ReleaseHook& hook : Hooks()) hook.releaseFlow(flow);
  CountClientFlow(*flow, -1);
  UnlinkFromUser(user, number);
  AppendToFreeList(number);
  --State().inUse;
  if (State().inUse < 0 || State().inUse > kMaxFlows) {
    ResetFlowTable();
    return nullptr;
  }
  return following >= 0 ? &Record(following) : nullptr;
}

// Whether the latest expiry ran kFlowExpiryPeriodSeconds or more before `now`. A clock that
// went back (a replay, a test) restarts the period from `now`.
bool ExpiryPeriodPassed(int64_t now) noexcept {
  if (now < State().lastExpiry) State().lastExpiry = now;
  return now - State().lastExpiry >= kFlowExpiryPeriodSeconds;
}

// The flow of a packet whose ports were read, with `protocol` in its key; see FindOrCreateFlow.
FlowRecord* FindOrCreate(const PacketView& packet, UserRecord* user, UserSide side,
                         uint8_t protocol) noexcept {
  const int n = packet.addressLength;
  if (FlowRecord* r = FindByKey(packet.sourceAddress, packet.sourcePort, packet.destinationAddress,
                                packet.destinationPort, n, protocol)) {
    return r;
  }
  if (FlowRecord* r = FindByKey(packet.destinationAddress, packet.destinationPort,
                                packet.sourceAddress, packet.sourcePort, n, protocol)) {
    return r;
  }
  const uint8_t* client =
      side == UserSide::kDestination ? packet.destinationAddress : packet.sourceAddress;
  if (ClientFlows(client, n) >= kMaxFlowsPerClient) {
    // The client's own oldest record on this list gives way (remembered if it was blocked or
    // undecided, as at an expiry).
    for (int32_t at = user->flowHead; at >= 0; at = Record(at).next) {
      if (std::memcmp(Record(at).addressA, client, static_cast<size_t>(n)) == 0) {
        ReleaseFlow(user, &Record(at));
        break;
      }
    }
  }
  if (State().freeHead < 0) {
    for (const int64_t age : {30, 15, 7, 3}) {
      ExpireFlows(age);
      if (State().freeHead >= 0) break;
    }
    if (State().freeHead < 0) ResetFlowTable();
  }
  const int32_t number = TakeFreeHead();
  if (number < 0) return nullptr;
  AppendToUser(user, number);

  FlowRecord& r = Record(number);
  const int32_t next = r.next;
  const int32_t previous = r.previous;
  std::memset(&r, 0, sizeof r);
  ClearStorages(number);
  r.next = next;
  r.previous = previous;
  const bool userIsDestination = side == UserSide::kDestination;
  const size_t addressBytes = n == 16 ? 16 : 4;
  std::memcpy(r.addressA, userIsDestination ? packet.destinationAddress : packet.sourceAddress,
              addressBytes);
  std::memcpy(r.portA, userIsDestination ? packet.destinationPort : packet.sourcePort, 2);
  std::memcpy(r.addressB, userIsDestination ? packet.sourceAddress : packet.destinationAddress,
              addressBytes);
  std::memcpy(r.portB, userIsDestination ? packet.sourcePort : packet.destinationPort, 2);
  r.protocol = protocol;
  r.addressLength = static_cast<uint8_t>(addressBytes);
  r.lastSeen = NowSeconds();
  CountClientFlow(r, 1);  // before an expiry, whose rebuild counts the new flow again

  if (State().newFlowCounter > kNewFlowsBetweenExpiries) {
    State().newFlowCounter = 0;
    ExpireFlows(30);  // rebuilds the key map, the new flow's key included
  } else {
    ++State().newFlowCounter;
    if (ExpiryPeriodPassed(r.lastSeen)) ExpireFlows(30);
  }
  InsertKey(number);
  ++State().inUse;
  return &r;
}

}  // namespace

FlowRecord* FindOrCreateFlow(const PacketView& packet, int capturedLength, UserRecord* user,
                             UserSide side) noexcept {
  if (!packet.tcp || user == nullptr) return nullptr;
  if (packet.headerTotal >= capturedLength) return nullptr;  // no payload
  return FindOrCreate(packet, user, side, kProtocolTcp);
}

FlowRecord* FindOrCreateUdpFlow(const PacketView& packet, UserRecord* user,
                                UserSide side) noexcept {
  if (!packet.udp || user == nullptr || packet.payloadLength <= 0) return nullptr;
  return FindOrCreate(packet, user, side, kProtocolUdp);
}

FlowRecord* FindUdpFlow(const PacketView& packet) noexcept {
  if (!packet.udp) return nullptr;
  const int n = packet.addressLength;
  if (FlowRecord* r = FindByKey(packet.sourceAddress, packet.sourcePort, packet.destinationAddress,
                                packet.destinationPort, n, kProtocolUdp)) {
    return r;
  }
  return FindByKey(packet.destinationAddress, packet.destinationPort, packet.sourceAddress,
                   packet.sourcePort, n, kProtocolUdp);
}

int MakeFlowKey(const uint8_t* addressA, const uint8_t* portA, const uint8_t* addressB,
                const uint8_t* portB, int addressLength, uint8_t protocol, uint8_t* key) noexcept {
  return BuildKey(addressA, portA, addressB, portB, addressLength, protocol, key);
}

void ExpireFlows(int64_t ageSeconds) noexcept {
  const int64_t now = NowSeconds();
  State().lastExpiry = now;
  ForEachUser([&](UserRecord* user) {
    int32_t number = user->flowHead;
    while (number >= 0) {
      FlowRecord& r = Record(number);
      if (r.lastSeen + ageSeconds < now) {
        FlowRecord* following = ReleaseRecord(user, &r);
        if (following == nullptr) break;
        number = FlowNumber(following);
      } else {
        number = r.next;
      }
    }
  });
  RebuildFlowKeys();
}

FlowRecord* ReleaseFlow(UserRecord* user, FlowRecord* flow) noexcept {
  RemoveKey(FlowNumber(flow));
  return ReleaseRecord(user, flow);
}

int AddFlowReleaseHook(FlowReleaseFn releaseFlow, FlowReleaseAllFn releaseAll) noexcept {
  if (releaseFlow == nullptr || releaseAll == nullptr) return -2;
  for (const ReleaseHook& hook : Hooks()) {
    if (hook.releaseFlow == releaseFlow) return 0;
  }
  if (State().hookCount >= kMaxFlowReleaseHooks) return -1;
  State().hooks[static_cast<size_t>(State().hookCount++)] = {releaseFlow, releaseAll};
  return 1;
}

int RemoveFlowReleaseHook(FlowReleaseFn releaseFlow) noexcept {
  for (int32_t h = 0; h < State().hookCount; ++h) {
    if (State().hooks[static_cast<size_t>(h)].releaseFlow != releaseFlow) continue;
    for (int32_t k = h + 1; k < State().hookCount; ++k) {
      State().hooks[static_cast<size_t>(k - 1)] = State().hooks[static_cast<size_t>(k)];
    }
    --State().hookCount;
    return 1;
  }
  return 0;
}

int ReleaseConversation(const PacketView& packet, UserRecord* user) noexcept {
  if (!packet.tcp || user == nullptr) return 0;
  const int n = packet.addressLength;
  FlowRecord* flow = FindByKey(packet.sourceAddress, packet.sourcePort, packet.destinationAddress,
                               packet.destinationPort, n, kProtocolTcp);
  if (flow == nullptr) {
    flow = FindByKey(packet.destinationAddress, packet.destinationPort, packet.sourceAddress,
                     packet.sourcePort, n, kProtocolTcp);
  }
  if (flow == nullptr) return 0;
  ReleaseFlow(user, flow);  // every reader's hook, and the key, as expiry releases a record
  return 1;
}

namespace {

// The record array (about 24 MiB, zero until first used) is walked whole by a reset. Left to
// fault in page by page, each page is first mapped for reading and then copied on the first
// write, which costs a third of a second at start on some hosts; the pages are made writable
// in one call instead. An older kernel refuses the call and the pages fault in as before.
void PopulateRecords() noexcept {
  if (State().populated) return;
  State().populated = true;
  MakeResident(State().records.data(), sizeof State().records);
}

}  // namespace

void ResetFlowTable() noexcept {
  PopulateRecords();
  State().inUse = 0;
  State().lastExpiry = NowSeconds();
  RecreateKeyMap();
  State().clients.fill(ClientCount{});
  for (const ReleaseHook& hook : Hooks()) hook.releaseAll();
  State().freeHead = -1;
  State().freeTail = -1;
  for (int32_t n = 0; n < kMaxFlows; ++n) AppendToFreeList(n);
  ForEachUser([](UserRecord* user) {
    user->flowHead = -1;
    user->flowTail = -1;
    user->flowCount = 0;
  });
}

void RebuildFlowKeys() noexcept {
  RecreateKeyMap();
  State().clients.fill(ClientCount{});
  ForEachUser([](UserRecord* user) {
    for (int32_t n = user->flowHead; n >= 0; n = Record(n).next) {
      InsertKey(n);
      CountClientFlow(Record(n), 1);
    }
  });
}

int ClientFlows(const uint8_t* address, int length) noexcept {
  const ClientCount* c = ClientSlot(address, length == 16 ? 16 : 4, false);
  return c != nullptr ? c->flows : 0;
}

int FlowNumber(const FlowRecord* flow) noexcept {
  return static_cast<int>(flow - State().records.data());
}
FlowRecord* FlowAt(int flowNumber) noexcept {
  return (flowNumber >= 0 && flowNumber < kMaxFlows) ? &Record(flowNumber) : nullptr;
}
int FlowsInUse() noexcept { return State().inUse; }
int NewFlowCounter() noexcept { return State().newFlowCounter; }
int FreeListHead() noexcept { return State().freeHead; }

void FlowTableStartState() noexcept {
  std::memset(static_cast<void*>(State().records.data()), 0, sizeof State().records);
  State().newFlowCounter = 0;
  ResetFlowTable();
  for (int32_t i = 0; i < State().storageCount; ++i) {  // new records, as in a fresh process
    const Storage& s = State().storages[static_cast<size_t>(i)];
    std::memset(s.items, 0, s.itemBytes * kMaxFlows);
  }
}

int AddFlowStorage(void* items, size_t itemBytes) noexcept {
  for (int32_t i = 0; i < State().storageCount; ++i) {
    if (State().storages[static_cast<size_t>(i)].items == items) return 0;
  }
  if (State().storageCount >= kMaxFlowStorages) return -1;
  State().storages[static_cast<size_t>(State().storageCount++)] = {static_cast<uint8_t*>(items),
                                                                   itemBytes};
  return 1;
}

void* NewFlowTableState() { return new FlowTableState(); }

void FreeFlowTableState(void* state) noexcept {
  auto* flows = static_cast<FlowTableState*>(state);
  KeyMapDestroy(flows->keys);
  delete flows;
}

}  // namespace qm
