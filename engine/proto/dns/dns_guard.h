// dns_guard.h: DNS in the packet path. Queries to port 53 (UDP, and TCP however the client cuts
// or joins its messages: see dns_tcp_stream.h) have their name judged like a Host line; a blocked
// name is answered at once with a forged NXDOMAIN while the query itself is dropped, so the
// resolver's answer never comes.
// With the "encrypted-dns" switch the browsers' canary name is answered NXDOMAIN and DNS over
// TLS and QUIC (port 853) of this host and of the hosts it forwards for is refused; with
// "safe-search" the search engines' names are answered with the addresses of their safe hosts.
// HTTPS and SVCB answers, over UDP and TCP, no longer offer ECH.
#pragma once

#include <cstdint>

#include "engine/packet/frame_decode.h"
#include "engine/proto/dns/safe_search.h"

namespace qm {

// Results of GuardDnsPacket.
inline constexpr int kDnsNotGuarded = 0;  // not a packet of the guard: the usual analysis goes on
inline constexpr int kDnsPassed = 1;      // a query judged and let through as it is
inline constexpr int kDnsAnswered = 2;    // drop it: a forged answer waits (TakeDnsReply)
inline constexpr int kDnsRefused = 3;     // drop it (port 853); a TCP SYN has a reset waiting,
                                          // a UDP datagram an ICMP "port unreachable"
inline constexpr int kDnsRewritten = 4;   // pass the rewritten packet (RewrittenPacket)
inline constexpr int kDnsDropped = 5;     // drop it, nothing sent: a TCP segment that cannot
                                          // be followed (its sender sends it again), or an
                                          // answer that cannot be sent

// Looks at one decoded packet. `judgeNames` is false when the packet's user has no content
// filtering: the name is then not judged, but the switches still apply. A block is noted with
// the reason "dns" in the table of blocks for `clientAddress` (the packet's source). A malformed
// message is not DNS and is not guarded. Allocates nothing. Caller holds EngineLock.
int GuardDnsPacket(const PacketView& packet, bool judgeNames) noexcept;

// Copies a packet GuardDnsPacket forged for the packet it was given into `out` and forgets it:
// first the answer or reset to its sender (from its destination), then, for a TCP query, the
// reset that ends the client's side when the segment held queries left unanswered, then the
// reset that ends the server's side of it (from its sender). Call until it returns 0. Returns
// the length, or 0 when none waits or `capacity` is too small; `ipVersion` gets 4 or 6.
int TakeDnsReply(uint8_t* out, int capacity, int* ipVersion) noexcept;

// The same in place: `bytes` gets the packet in the guard's own buffer, valid until the next
// GuardDnsPacket. Returns its length, 0 when none waits.
int TakeDnsReplyInPlace(const uint8_t** bytes, int* ipVersion) noexcept;

// The packet of the last kDnsRewritten: the given one whose answers no longer offer ECH (see
// GuardAnswer in dns_guard.cpp), its lengths and checksums fixed; at most kDnsRewriteCapacity
// bytes. Valid until the next GuardDnsPacket.
const uint8_t* RewrittenPacket(int* length) noexcept;

// Forgets the answer, resets and rewritten packet of the last GuardDnsPacket: nothing is sent
// for it and it passes or drops as it came (a packet carried in a tunnel).
void ForgetDnsReplies() noexcept;

// Longest packet the guard forges, longest it rewrites (an IPv6 header and the largest payload),
// and longest reset it forges.
inline constexpr int kDnsPacketCapacity = 4096;
inline constexpr int kDnsRewriteCapacity = 40 + 65535;
inline constexpr int kDnsResetCapacity = 60;

// What the guard did since its start state.
struct DnsTally {
  int64_t queries = 0;     // queries read
  int64_t blocked = 0;     // answered NXDOMAIN: a blocked name or the canary
  int64_t safeSearch = 0;  // answered with a safe host's addresses
  int64_t refused = 0;     // port 853 packets dropped
  int64_t echRemoved = 0;  // answers whose `ech` parameters were removed or spoiled
  int64_t unfollowed = 0;  // TCP segments dropped as they could not be followed: queries,
                           // and answers out of order (see dns_tcp_stream.h)
};
const DnsTally& DnsCounts() noexcept;

// Start state for tests and replays: nothing waiting, counts 0, no safe addresses.
void DnsGuardStartState() noexcept;

}  // namespace qm
