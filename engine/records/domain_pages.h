// domain_pages.h: the domain lists read a page at a time, searched by part of a name, and names
// added with the reason of a refusal, for clients that show lists of any length.
// The caller holds EngineLock.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

inline constexpr int kDomainPageLimit = 500;  // names one page answers at most

// The live names of list `action` (0 allow, 1 block) that contain `filter` (matched without
// regard to case; empty matches every name), in file order: the `count` names after the first
// `offset` matches (count above kDomainPageLimit counts as kDomainPageLimit), each followed by
// "\n". Empty for a bad list number, a negative offset or count, a filter longer than a name can
// be, or a list file that cannot be read.
std::string GetDomainPage(int action, int32_t offset, int count,
                          const std::string& filter) noexcept;

// The number of live names of list `action` that contain `filter` as GetDomainPage matches them;
// -1 for a bad list number, a filter longer than a name can be, or an unreadable list file
// (a missing one holds no names: 0).
int32_t CountDomainMatches(int action, const std::string& filter) noexcept;

// Results of AddDomainChecked.
inline constexpr int kAddDomainAdded = 1;
inline constexpr int kAddDomainNotWritten = 0;    // the list file could not take it (message shown)
inline constexpr int kAddDomainNotAName = -1;     // empty, too long, not a host name, a suffix
inline constexpr int kAddDomainUrl = -2;          // an IPv6 address, not a name (a URL gives its
                                                  // host, which is added)
inline constexpr int kAddDomainOnThisList = -3;   // already on list `action`
inline constexpr int kAddDomainOnOtherList = -4;  // already on the other list
inline constexpr int kAddDomainBadList = -5;      // a list number other than 0 and 1

// addDomain, telling why a name was refused: one of the kAddDomain* results.
int AddDomainChecked(const std::string& domain, int action) noexcept;

}  // namespace qm
