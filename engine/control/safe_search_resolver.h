// safe_search_resolver.h: the service resolves the search engines' safe hosts itself, with the
// host's resolver, off the packet path, and hands their addresses to the DNS guard.
#pragma once

namespace qm {

// A thread that resolves every safe host at once, again every 30 seconds while one has no address,
// and every 10 minutes once all have. Addresses a lookup does not give keep their last value.
// Stop ends it; safe to call Stop without Start.
void StartSafeSearchResolver() noexcept;
void StopSafeSearchResolver() noexcept;

// Resolves every safe host once now (the thread's step; tests). Returns the hosts that got at
// least one address. Takes EngineLock itself; the caller must not hold it.
int ResolveSafeSearchHosts() noexcept;

}  // namespace qm
