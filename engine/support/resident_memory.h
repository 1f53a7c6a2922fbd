// resident_memory.h: fixed pools made resident in one step, so that the service's resident
// memory is what it will stay at from its start instead of growing as slots are first used.
#pragma once

#include <cstddef>

namespace qm {

// Makes the whole pages inside [address, address + bytes) resident and writable at once (zero
// pages of a new mapping or .bss are faulted in, contents kept). Returns 1 done; 0 the kernel
// refused (older than 5.14: the pages fault in on first use as before) or nothing to do.
int MakeResident(void* address, size_t bytes) noexcept;

}  // namespace qm
