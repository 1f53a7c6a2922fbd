// safe_search.h: safe search: the search engines' names are answered with the addresses of
// their safe hosts, which the service resolves and stores here for every engine.
#pragma once

#include <cstdint>

#include "engine/proto/dns/dns_message.h"

namespace qm {

// The safe hosts of the search engines, in the order SafeSearchHostName gives them.
inline constexpr int kSafeHosts = 4;
inline constexpr int kSafeAddressesMax = 4;  // per host and family
// The name the service resolves for safe host `index` (0..kSafeHosts-1), or nullptr.
const char* SafeSearchHostName(int index) noexcept;
// Stores the resolved addresses of safe host `index`: `count4` IPv4 addresses (4 bytes each) and
// `count6` IPv6 addresses (16 bytes each), each cut to kSafeAddressesMax. Caller holds EngineLock.
void SetSafeSearchAddresses(int index, const uint8_t* v4, int count4, const uint8_t* v6,
                            int count6) noexcept;
// The safe host of a search name, or -1 when `name` (lowercase text form) is none.
int SafeHostOf(const char* name) noexcept;

// A query for a search name while safe search is on: the answer with safe host `host`'s
// addresses for A and AAAA, no record for the family the host has no address of, and no record
// for HTTPS and SVCB (whose address hints would lead past the safe host), written into `out`.
// Returns its length, or 0 (the query passes) while the host's addresses are not known yet, for
// other types, and when it does not fit. Caller holds EngineLock.
int WriteSafeSearchAnswer(const uint8_t* query, const DnsQuestion& question, int host, uint8_t* out,
                          int capacity) noexcept;

// Start state for tests and replays: no safe addresses.
void SafeSearchStartState() noexcept;

}  // namespace qm
