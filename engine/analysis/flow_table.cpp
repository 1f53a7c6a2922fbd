// flow_table.cpp: flow records, their free list, the users' flow lists and the flow key map.
#include "engine/analysis/flow_table.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/analysis/response_header.h"
#include "engine/analysis/tls_client_hello.h"
#include "engine/support/block_pool.h"
#include "engine/support/clock.h"
#include "engine/support/key_map.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

constexpr int kKeyMapNodes = 8192;
constexpr int kKeyMapValueBytes = 8192;
// Counts flows created since the last periodic expiry; the counter climbs 0 to 1001, and the
// creation after that runs ExpireFlows(30) and restarts it.
constexpr int kNewFlowsBetweenExpiries = 1000;  // expiry when the counter was above this

struct FlowTableState {  // all this unit keeps between calls
  std::array<FlowRecord, kMaxFlows> records{};
  // Ends of the free list, -1 when it is empty; it is threaded through the records' own
  // next/previous fields, the same fields a user's flow list uses, so a record sits on only one
  // list at a time.
  int32_t freeHead = -1;
  int32_t freeTail = -1;
  // Records on users' lists; ReleaseFlow treats a value outside 0..kMaxFlows as grounds to reset
  // the whole table.
  int32_t inUse = 0;
  KeyMap* keys = nullptr;  // flow key (12 to 37 bytes) -> int32 flow number
  int32_t newFlowCounter = 0;
  std::string bodyPath;    // reused by BodyFilePath; grows once per workspace
};
FlowTableState g_flows;

// No bounds check: callers pass numbers taken from the lists or already checked against kMaxFlows.
FlowRecord& Record(int32_t number) noexcept { return g_flows.records[static_cast<size_t>(number)]; }

// Every key is dropped, so the caller must refill the map (RebuildFlowKeys) or mean it to start
// empty (ResetFlowTable).
void RecreateKeyMap() noexcept {
  KeyMapDestroy(g_flows.keys);
  g_flows.keys = KeyMapCreate(kKeyMapNodes, kKeyMapValueBytes);
}

// The key of (a, portA, b, portB) in `key`; returns its length. The protocol byte closes UDP
// keys only, so an IPv4 TCP key is the 12 bytes it always was. Fixed sizes per branch keep the
// copies inline.
inline int BuildKey(const uint8_t* a, const uint8_t* portA, const uint8_t* b, const uint8_t* portB,
                    int addressLength, uint8_t protocol, uint8_t* key) noexcept {
  int length;
  // Any address length other than 16 is keyed as IPv4.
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
  // Worked sizes: IPv4 TCP 12 bytes, IPv4 UDP 13, IPv6 TCP 36, IPv6 UDP 37, so a key never exceeds
  // 37 bytes.
  if (protocol != kProtocolTcp) key[length++] = protocol;
  return length;
}

void InsertKey(int32_t number) noexcept {
  const FlowRecord& r = Record(number);
  uint8_t key[kMaxFlowKeyLength];
  const int length =
      BuildKey(r.addressA, r.portA, r.addressB, r.portB, r.addressLength, r.protocol, key);
  // The stored value is the 4 bytes of the flow number, read back by FindByKey with memcpy.
  KeyMapInsert(g_flows.keys, key, length, &number, sizeof number);
}

FlowRecord* FindByKey(const uint8_t* a, const uint8_t* portA, const uint8_t* b,
                      const uint8_t* portB, int addressLength, uint8_t protocol) noexcept {
  uint8_t key[kMaxFlowKeyLength];
  const int length = BuildKey(a, portA, b, portB, addressLength, protocol, key);
  const void* value = KeyMapFind(g_flows.keys, key, length);
  if (value == nullptr) return nullptr;
  int32_t number;
  std::memcpy(&number, value, sizeof number);
  // A stored number outside the table is treated as no match rather than indexed.
  return (number >= 0 && number < kMaxFlows) ? &Record(number) : nullptr;
}

void AppendToFreeList(int32_t number) noexcept {
  FlowRecord& r = Record(number);
  r.next = -1;
  r.previous = g_flows.freeTail;
  if (g_flows.freeTail >= 0) Record(g_flows.freeTail).next = number;
  else g_flows.freeHead = number;
  g_flows.freeTail = number;
}

// The taken record keeps stale next/previous values; AppendToUser overwrites them at once.
int32_t TakeFreeHead() noexcept {
  const int32_t number = g_flows.freeHead;
  if (number < 0) return -1;
  g_flows.freeHead = Record(number).next;
  if (g_flows.freeHead >= 0) Record(g_flows.freeHead).previous = -1;
  else g_flows.freeTail = -1;
  return number;
}

void AppendToUser(UserRecord* user, int32_t number) noexcept {
  FlowRecord& r = Record(number);
  r.next = -1;
  r.previous = user->flowTail;
  if (user->flowTail >= 0) Record(user->flowTail).next = number;
  else user->flowHead = number;
  user->flowTail = number;
  ++user->flowCount;
}

// The record's own links are left as they were; AppendToFreeList rewrites them when ReleaseFlow
// frees it.
void UnlinkFromUser(UserRecord* user, int32_t number) noexcept {
  FlowRecord& r = Record(number);
  if (r.previous >= 0) Record(r.previous).next = r.next;
  else user->flowHead = r.next;
  if (r.next >= 0) Record(r.next).previous = r.previous;
  else user->flowTail = r.previous;
  --user->flowCount;
}

// Calls fn(user) for every user of the table in list order, then the UnauthenticatedUser.
template <typename Fn>
void ForEachUser(Fn&& fn) noexcept {
  UsersTable& table = Users();
  // Users are chained through their next field from table.head, -1 ending the chain.
  for (int32_t u = table.head; u >= 0; u = table.users[static_cast<size_t>(u)].next) {
    fn(&table.users[static_cast<size_t>(u)]);
  }
  fn(&table.unauthenticated);
}

void RemoveFile(const char* path) noexcept { ::unlink(path); }

// The flow number of a body file name ("%06d.gz" or "%06d.dechunked.gz"), or -1.
int BodyFileNumber(const char* name) noexcept {
  // A name shorter than six characters stops at its terminating NUL, which fails the digit test;
  // "000123.dechunked.gz" gives 123, while "." and ".." give -1.
  int number = 0;
  for (int i = 0; i < 6; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    number = number * 10 + (name[i] - '0');
  }
  const bool body = std::strcmp(name + 6, ".gz") == 0 || std::strcmp(name + 6, ".dechunked.gz") == 0;
  // A number at or past kMaxFlows names no record and gives -1.
  return body && number < kMaxFlows ? number : -1;
}

// Returns the flow's held segments to the block pool.
void FreeHeldSegments(FlowRecord* flow) noexcept {
  while (flow->heldSegments != nullptr) {
    HeldSegment* next = flow->heldSegments->next;
    ZenFree(flow->heldSegments);
    flow->heldSegments = next;
  }
}

// RemoveBodyFiles for every record: held segments are freed record by record, but the folder
// is read once and only the body files that exist are deleted, instead of trying both names of
// all 32,768 flow numbers.
void RemoveAllBodyFiles() noexcept {
  // Snapshot of each record's flag taken before this loop sets it; static, so these kMaxFlows
  // bytes are not on the stack.
  static std::array<uint8_t, kMaxFlows> wasCleaned;
  for (int32_t n = 0; n < kMaxFlows; ++n) {
    FlowRecord& r = Record(n);
    wasCleaned[static_cast<size_t>(n)] = r.filesCleaned;
    if (r.filesCleaned != 0) continue;
    FreeHeldSegments(&r);
    r.filesCleaned = 1;
  }
  const std::string& folder = Workspace().tempFolder;
  if (folder.empty()) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int number = BodyFileNumber(entry->d_name);
    // Only files of records not yet cleaned when the call began are deleted, because a cleaned
    // record's files were handled by RemoveBodyFiles.
    if (number < 0 || wasCleaned[static_cast<size_t>(number)] != 0) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

UserRecord* FindUser(const PacketView& packet, UserSide* side) noexcept {
  *side = UserSide::kNone;
  // Users are known by IPv4 address only: an IPv6 packet belongs to no user.
  if (packet.sourceAddress == nullptr || packet.addressLength != 4) return nullptr;
  UsersTable& table = Users();
  // The source address is tried first, so when both ends are users the packet belongs to its
  // sender and side says which end matched.
  for (const auto& [address, where] : {std::pair{packet.sourceAddress, UserSide::kSource},
                                       std::pair{packet.destinationAddress, UserSide::kDestination}}) {
    const void* value = KeyMapFind(table.index, address, 4);
    if (value == nullptr) continue;
    int32_t position;
    std::memcpy(&position, value, sizeof position);
    // An index position outside the table's count is skipped as no user.
    if (position < 0 || position >= table.count) continue;
    *side = where;
    return &table.users[static_cast<size_t>(position)];
  }
  return nullptr;
}

namespace {

// The flow of a packet whose ports were read, with `protocol` in its key; see FindOrCreateFlow.
FlowRecord* FindOrCreate(const PacketView& packet, UserRecord* user, UserSide side,
                         uint8_t protocol) noexcept {
  const int n = packet.addressLength;
  // A record stores the user's end as A; a packet from the user matches in this order, one from
  // the peer in the reversed order below.
  if (FlowRecord* r = FindByKey(packet.sourceAddress, packet.sourcePort, packet.destinationAddress,
                                packet.destinationPort, n, protocol)) {
    return r;
  }
  if (FlowRecord* r = FindByKey(packet.destinationAddress, packet.destinationPort,
                                packet.sourceAddress, packet.sourcePort, n, protocol)) {
    return r;
  }
  // With no free record, flows idle over 30, then 15, 7 and 3 seconds are expired until one frees
  // up; if none does, the whole table is reset.
  if (g_flows.freeHead < 0) {
    for (const int64_t age : {30, 15, 7, 3}) {
      ExpireFlows(age);
      if (g_flows.freeHead >= 0) break;
    }
    if (g_flows.freeHead < 0) ResetFlowTable();
  }
  const int32_t number = TakeFreeHead();
  if (number < 0) return nullptr;
  // The record joins the user's list before the memset, so its new next/previous links are saved
  // and restored around it.
  AppendToUser(user, number);

  FlowRecord& r = Record(number);
  // The old conversation's header slot would otherwise be joined to this one's first header.
  ReleaseHeaderSlot(&r.scan);
  // Both slots are released while the record still names them; after the memset nothing would
  // point at them.
  ReleaseGatherSlot(&r);
  const int32_t next = r.next;
  const int32_t previous = r.previous;
  std::memset(&r, 0, sizeof r);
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

  // With the counter at 1001 this creation resets it and expires flows idle over 30 seconds; the
  // new flow was stamped with the current time just above, so it is kept.
  if (g_flows.newFlowCounter > kNewFlowsBetweenExpiries) {
    g_flows.newFlowCounter = 0;
    ExpireFlows(30);  // rebuilds the key map, the new flow's key included
  } else {
    ++g_flows.newFlowCounter;
  }
  InsertKey(number);
  ++g_flows.inUse;
  return &r;
}

}  // namespace

FlowRecord* FindOrCreateFlow(const PacketView& packet, int capturedLength, UserRecord* user,
                             UserSide side) noexcept {
  if (!packet.tcp || user == nullptr) return nullptr;
  // A header total of 54 with 54 bytes captured means no payload, and no flow is made.
  if (packet.headerTotal >= capturedLength) return nullptr;  // no payload
  return FindOrCreate(packet, user, side, kProtocolTcp);
}

FlowRecord* FindOrCreateUdpFlow(const PacketView& packet, UserRecord* user,
                                UserSide side) noexcept {
  if (!packet.udp || user == nullptr || packet.payloadLength <= 0) return nullptr;
  return FindOrCreate(packet, user, side, kProtocolUdp);
}

int MakeFlowKey(const uint8_t* addressA, const uint8_t* portA, const uint8_t* addressB,
                const uint8_t* portB, int addressLength, uint8_t protocol, uint8_t* key) noexcept {
  return BuildKey(addressA, portA, addressB, portB, addressLength, protocol, key);
}

void ExpireFlows(int64_t ageSeconds) noexcept {
  const int64_t now = NowSeconds();
  ForEachUser([&](UserRecord* user) {
    int32_t number = user->flowHead;
    while (number >= 0) {
      FlowRecord& r = Record(number);
      // With lastSeen 100 and an age of 30, the flow expires once now reaches 131.
      if (r.lastSeen + ageSeconds < now) {
        FlowRecord* following = ReleaseFlow(user, &r);
        // Null means the list ended or the table was reset, either way ending this user's walk.
        if (following == nullptr) break;
        number = FlowNumber(following);
      } else {
        number = r.next;
      }
    }
  });
  // Released flows were not removed from the key map one by one, so the map is rebuilt from the
  // lists that remain.
  RebuildFlowKeys();
}

FlowRecord* ReleaseFlow(UserRecord* user, FlowRecord* flow) noexcept {
  const int32_t number = FlowNumber(flow);
  const int32_t following = flow->next;
  RemoveBodyFiles(flow);
  ReleaseGatherSlot(flow);
  UnlinkFromUser(user, number);
  AppendToFreeList(number);
  --g_flows.inUse;
  // A count outside its range means the lists no longer agree, so everything is reset and the
  // caller's walk is stopped with null.
  if (g_flows.inUse < 0 || g_flows.inUse > kMaxFlows) {
    ResetFlowTable();
    return nullptr;
  }
  return following >= 0 ? &Record(following) : nullptr;
}

// Returns 1 when a TCP flow in either direction was found and released, otherwise 0.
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
  uint8_t key[kMaxFlowKeyLength];
  // ReleaseFlow leaves the key map alone, so the key is removed here, built in the record's own
  // A/B order.
  KeyMapRemove(g_flows.keys, key, BuildKey(flow->addressA, flow->portA, flow->addressB,
                                           flow->portB, flow->addressLength, kProtocolTcp, key));
  ReleaseHeaderSlot(&flow->scan);
  ReleaseFlow(user, flow);
  return 1;
}

// The free list is refilled in ascending order, so the next TakeFreeHead yields flow 0; every user
// list is emptied to match.
void ResetFlowTable() noexcept {
  g_flows.inUse = 0;
  RecreateKeyMap();
  RemoveAllBodyFiles();
  TlsGatherStartState();  // no flow is left to own a slot
  g_flows.freeHead = -1;
  g_flows.freeTail = -1;
  for (int32_t n = 0; n < kMaxFlows; ++n) AppendToFreeList(n);
  ForEachUser([](UserRecord* user) {
    user->flowHead = -1;
    user->flowTail = -1;
    user->flowCount = 0;
  });
}

void RebuildFlowKeys() noexcept {
  RecreateKeyMap();
  ForEachUser([](UserRecord* user) {
    for (int32_t n = user->flowHead; n >= 0; n = Record(n).next) InsertKey(n);
  });
}

void RemoveBodyFiles(FlowRecord* flow) noexcept {
  // The memset in FindOrCreate zeroes this flag, so each new conversation's files are removed
  // once, at its release.
  if (flow->filesCleaned != 0) return;
  FreeHeldSegments(flow);
  if (!Workspace().tempFolder.empty()) {  // no workspace yet: no body files either
    const int number = FlowNumber(flow);
    RemoveFile(BodyFilePath(number, false));
    RemoveFile(BodyFilePath(number, true));
  }
  flow->filesCleaned = 1;
}

// The returned pointer is shared and overwritten by the next call; if the string cannot grow, an
// empty path is returned.
const char* BodyFilePath(int flowNumber, bool dechunked) noexcept {
  char name[32];
  std::snprintf(name, sizeof name, dechunked ? "/%06d.dechunked.gz" : "/%06d.gz", flowNumber);
  const std::string& folder = Workspace().tempFolder;
  try {
    g_flows.bodyPath.assign(folder).append(name);  // no allocation once the buffer has grown
  } catch (...) {
    g_flows.bodyPath.clear();
  }
  return g_flows.bodyPath.c_str();
}

int FlowNumber(const FlowRecord* flow) noexcept {
  // The flow must point into the records array; the number is its index.
  return static_cast<int>(flow - g_flows.records.data());
}
FlowRecord* FlowAt(int flowNumber) noexcept {
  return (flowNumber >= 0 && flowNumber < kMaxFlows) ? &Record(flowNumber) : nullptr;
}
int FlowsInUse() noexcept { return g_flows.inUse; }
int NewFlowCounter() noexcept { return g_flows.newFlowCounter; }
int FreeListHead() noexcept { return g_flows.freeHead; }

void FlowTableStartState() noexcept {
  // After this memset every record's flag is 0, so ResetFlowTable deletes every body file in the
  // folder and then sets the flags to 1; the loop below clears them again.
  std::memset(static_cast<void*>(g_flows.records.data()), 0, sizeof g_flows.records);
  g_flows.newFlowCounter = 0;
  ResetFlowTable();
  for (auto& r : g_flows.records) r.filesCleaned = 0;  // new records, as in a fresh process
}

}  // namespace qm
