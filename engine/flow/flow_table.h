// flow_table.h: one record per tracked conversation (TCP, and UDP where asked for), in a fixed
// table of 32,768 records that are either on the free list or on exactly one user's flow list.
// The table keeps the keys, the lists and the expiry; what a reader keeps per flow outside the
// record is given back through the release hooks that reader registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/judge/content/scan_context.h"
#include "engine/packet/frame_decode.h"
#include "engine/records/users.h"

namespace qm {

inline constexpr int kMaxFlows = 32768;
// Records one client address (a flow's addressA) holds at most: beyond, its own oldest record is
// given up for its new one, so one client's flood never resets the table under the others'
// conversations.
inline constexpr int kMaxFlowsPerClient = 4096;
// A new flow runs the expiry (30 s of idleness) when the latest one ran this long ago, however
// few flows came since: what a finished conversation keeps outside its record (the kept body
// above all) is given back within about a minute instead of after a thousand new flows.
inline constexpr int64_t kFlowExpiryPeriodSeconds = 30;
// Flow keys: address A, port A, address B, port B, then the protocol byte for UDP only, so
// that an IPv4 TCP key stays 12 bytes. 12 IPv4 TCP, 13 IPv4 UDP, 36 IPv6 TCP, 37 IPv6 UDP;
// the four lengths differ, so keys of different kinds never meet in the key map.
inline constexpr int kFlowKeyLength = 12;
inline constexpr int kMaxFlowKeyLength = 37;

// The record of one conversation: its key, its place in the lists and the judgement every
// reader reads and adds to (the name's verdict, the latest URL, the content score, the blocks).
// What a reader keeps to follow its protocol lives in that reader's FlowStorage.
struct FlowRecord {
  // The flow key's parts: the user's side first. Addresses hold addressLength bytes.
  uint8_t addressA[16];
  uint8_t portA[2];
  uint8_t addressB[16];
  uint8_t portB[2];
  uint8_t protocol;       // 6 TCP, 17 UDP
  uint8_t addressLength;  // 4 or 16
  int64_t lastSeen;       // seconds since 1970 of the flow's latest packet
  ScanContext scan;
  int32_t bytesSeen;        // captured lengths of packets that went through the whole analysis
  int32_t next;             // flow number of the next record in its list, -1 none
  int32_t previous;         // flow number of the previous record in its list, -1 none
  uint8_t contentBlocked;   // the content score blocked the flow
  uint8_t p2pBlocked;       // the peer-to-peer check matched
  uint8_t payloadSegments;  // segments with payload that reached the record, both directions
                            // together; stops at 255 (the peer-to-peer check's window)
  uint8_t openedWithTls;    // the flow's first payload was a TLS handshake record
  // kUndecided* bits: a reader holds part of what it judges. Given up now, the rest would reach
  // a new record unjudged, so the conversation is remembered as blocked (blocked_flows.h).
  uint8_t undecided;
};
inline constexpr uint8_t kUndecidedRequest = 1;  // a request head or its framing begun
inline constexpr uint8_t kUndecidedHello = 2;    // a ClientHello being gathered

// Release hooks. A reader that keeps resources of a flow outside its record (gather slots,
// header slots, body files) registers at start what gives them back: `releaseFlow` for one
// record as it leaves its conversation (ReleaseFlow, and so every expiry), `releaseAll` once
// for every record of the table at a reset. Hooks run in the order registered; they must not
// call back into the flow table's lists. FlowTableStartState keeps them.
using FlowReleaseFn = void (*)(FlowRecord* flow) noexcept;
using FlowReleaseAllFn = void (*)() noexcept;
inline constexpr int kMaxFlowReleaseHooks = 8;

// Registers a pair of hooks. Returns 1 registered; 0 `releaseFlow` was registered already (the
// first pair stays); -1 all kMaxFlowReleaseHooks places taken; -2 a function missing.
int AddFlowReleaseHook(FlowReleaseFn releaseFlow, FlowReleaseAllFn releaseAll) noexcept;

// Unregisters the pair registered with `releaseFlow`; returns 1 removed, 0 none (tests).
int RemoveFlowReleaseHook(FlowReleaseFn releaseFlow) noexcept;

// Records held at present by the client address `address` (`length` bytes: 4 or 16).
int ClientFlows(const uint8_t* address, int length) noexcept;

// The packet's flow record, created on the user's flow list when the conversation is new. A
// client address at kMaxFlowsPerClient first gives up its oldest record on that list.
// `side` says where the user was found; the UnauthenticatedUser's flows may be stored either
// way. Returns nullptr for a packet that is not a readable TCP segment, carries no payload, or
// finds the table exhausted even after the expiries and the reset. A UDP datagram never has a
// record here: the analysis lets UDP pass without one.
FlowRecord* FindOrCreateFlow(const PacketView& packet, int capturedLength, UserRecord* user,
                             UserSide side) noexcept;

// The same for a UDP datagram (packet.udp), for the one caller that follows UDP conversations:
// the QUIC path. The record shares the table, the lists and the expiries with TCP flows; its
// key carries the protocol, so a UDP conversation never finds a TCP one of the same ports.
// Returns nullptr for a packet that is not a readable UDP datagram, carries no payload, or
// finds the table exhausted.
FlowRecord* FindOrCreateUdpFlow(const PacketView& packet, UserRecord* user, UserSide side) noexcept;

// The record of a UDP datagram's conversation, or nullptr when it has none (never made here).
FlowRecord* FindUdpFlow(const PacketView& packet) noexcept;

// Writes the key of a conversation into `key` (kMaxFlowKeyLength bytes of room); returns its
// length (see kFlowKeyLength).
int MakeFlowKey(const uint8_t* addressA, const uint8_t* portA, const uint8_t* addressB,
                const uint8_t* portB, int addressLength, uint8_t protocol, uint8_t* key) noexcept;

// Releases every flow idle for more than `ageSeconds` as ReleaseFlow does, then rebuilds the
// flow key map. Starts a new expiry period (kFlowExpiryPeriodSeconds).
void ExpireFlows(int64_t ageSeconds) noexcept;

// Releases `flow` as an expiry does: every releaseFlow hook runs, the flow leaves `user`'s list
// (the user it was created for) for the free list, and its key leaves the key map, so the
// conversation's next packet finds no record and gets a new one. Returns the flow that
// followed it on the list, or nullptr (also when the in-use count went out of range and the
// table was reset).
FlowRecord* ReleaseFlow(UserRecord* user, FlowRecord* flow) noexcept;

// A new conversation on the addresses and ports of the packet (a SYN without ACK): the record
// of the old one, if `user`'s list holds one, is released as expiry releases a record (held
// segments, body files, the header and name-gathering slots) and its key forgotten, so that the
// next segment with payload starts a fresh record. Returns 1 released, 0 no record.
int ReleaseConversation(const PacketView& packet, UserRecord* user) noexcept;

// Returns every record to the free list in table order and empties every user's flow list;
// every releaseAll hook runs (body files of records not yet cleaned are removed, gather and
// header slots freed). Records keep their other contents.
void ResetFlowTable() noexcept;

// Makes the flow key map hold exactly the keys of the flows in use.
void RebuildFlowKeys() noexcept;

// Inspection, for the verdict path, the body capture and tests.
int FlowNumber(const FlowRecord* flow) noexcept;
FlowRecord* FlowAt(int flowNumber) noexcept;
int FlowsInUse() noexcept;
int NewFlowCounter() noexcept;
int FreeListHead() noexcept;

// Puts the unit back to its start state: every record zeroed and new (so the next reset
// removes the body files of all flow numbers), counters 0, all records on the free list. The
// release hooks stay registered.
void FlowTableStartState() noexcept;

// Per-flow storage. A reader that follows its protocol per conversation keeps one item per
// record in a FlowStorage of its own state, reached through the record, and registers it at
// start with AddFlowStorage: the table zeroes a record's item when the record is taken for a new
// conversation, and every item when the table starts. Items are plain data.
inline constexpr int kMaxFlowStorages = 8;

// Registers `items` (kMaxFlows items of `itemBytes` each). Returns 1 registered, 0 registered
// already, -1 all kMaxFlowStorages places taken.
int AddFlowStorage(void* items, size_t itemBytes) noexcept;

template <typename T>
class FlowStorage {
  static_assert(std::is_trivially_copyable_v<T>, "flow storage is zeroed as plain data");

 public:
  T& operator[](const FlowRecord* flow) noexcept {
    return items_[static_cast<size_t>(FlowNumber(flow))];
  }
  T& At(int flowNumber) noexcept { return items_[static_cast<size_t>(flowNumber)]; }
  int Register() noexcept { return AddFlowStorage(items_.data(), sizeof(T)); }

 private:
  std::array<T, kMaxFlows> items_{};
};

}  // namespace qm
