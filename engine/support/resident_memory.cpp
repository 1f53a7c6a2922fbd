// resident_memory.cpp: see resident_memory.h.
#include "engine/support/resident_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qm {

// Only whole pages inside the range are made resident: with 4096-byte pages, begin 0x1010 and 8192
// bytes give first 0x2000 and last 0x3000, one page.
int MakeResident(void* address, size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  const long page = ::sysconf(_SC_PAGESIZE);
  if (address == nullptr || page <= 0) return 0;
  const auto mask = static_cast<uintptr_t>(page) - 1;
  const auto begin = reinterpret_cast<uintptr_t>(address);
  const uintptr_t first = (begin + mask) & ~mask;
  const uintptr_t last = (begin + bytes) & ~mask;
  // With less than one whole page there is nothing to do, so 0 is returned without a system call.
  if (last <= first) return 0;
  return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0 ? 1 : 0;
#else
  (void)address;
  (void)bytes;
  return 0;
#endif
}

}  // namespace qm
