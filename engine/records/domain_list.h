// domain_list.h: the allow list (0) and the block list (1), their files and the domain map.
#pragma once

namespace qm {

// The list number of an exact, byte-for-byte match of `host` (NUL-terminated): 0 allow list,
// 1 block list; -1 when the host is on no list. Caller holds EngineLock.
int LookupDomain(const char* host) noexcept;

// The default action for names on neither list: 0 lets them through, other values block.
int getDefaultAction() noexcept;

}  // namespace qm
