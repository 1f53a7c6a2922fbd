// domain_pages.cpp: pages of the domain lists, their searches, and additions that say why not.
#include "engine/records/domain_pages.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/records/domain_entry.h"
#include "engine/records/domain_list.h"
#include "engine/records/domain_list_file.h"
#include "engine/records/domain_map.h"
#include "engine/support/host_name.h"

namespace qm {
namespace {

// `filter` lowered into `lowered` (names are stored lowercase); false when no name can hold it.
bool LowerFilter(const std::string& filter, char (&lowered)[kHostNameCapacity]) noexcept {
  if (filter.size() >= kHostNameCapacity || filter.find('\0') != std::string::npos) return false;
  for (size_t i = 0; i < filter.size(); ++i) {
    const char c = filter[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  lowered[filter.size()] = '\0';
  return true;
}

// Calls `visit(name)` for every live name of the list that contains `filter` until it returns
// false. 1 read; 0 the list file is missing; -1 bad list or filter, or an unreadable file.
template <typename Visit>
int ForEachMatch(int action, const std::string& filter, Visit&& visit) noexcept {
  char lowered[kHostNameCapacity];
  if ((action != 0 && action != 1) || !LowerFilter(filter, lowered)) return -1;
  errno = 0;
  std::FILE* file = OpenListFile(action, O_RDONLY, "rb");
  if (file == nullptr) return errno == ENOENT ? 0 : -1;
  const bool read = ForEachLiveName(file, [&](const char* name, off_t) {
    if (lowered[0] != '\0' && std::strstr(name, lowered) == nullptr) return true;
    return visit(name);
  });
  std::fclose(file);
  return read ? 1 : -1;
}

}  // namespace

std::string GetDomainPage(int action, int32_t offset, int count,
                          const std::string& filter) noexcept {
  if (offset < 0 || count < 0) return {};
  if (count > kDomainPageLimit) count = kDomainPageLimit;
  std::string page;
  int32_t skipped = 0;
  int taken = 0;
  try {
    page.reserve(static_cast<size_t>(count) * 24);
    if (count == 0) return page;
    ForEachMatch(action, filter, [&](const char* name) {
      if (skipped < offset) {
        ++skipped;
        return true;
      }
      page += name;
      page += '\n';
      return ++taken < count;
    });
  } catch (...) {
    return {};
  }
  return page;
}

int32_t CountDomainMatches(int action, const std::string& filter) noexcept {
  int32_t matches = 0;
  const int read = ForEachMatch(action, filter, [&](const char*) {
    ++matches;
    return true;
  });
  return read < 0 ? -1 : matches;
}

int AddDomainChecked(const std::string& domain, int action) noexcept {
  const ListEntryOutcome outcome = AddListEntry(domain, action);
  switch (outcome.result) {
    case kListEntryAdded:
      return kAddDomainAdded;
    case kListEntryNotWritten:
      return kAddDomainNotWritten;
    case kListEntryOnThisList:
      return kAddDomainOnThisList;
    case kListEntryOnOtherList:
      return kAddDomainOnOtherList;
    case kListEntryBadList:
      return kAddDomainBadList;
    default:
      return outcome.refusal == kEntryAddress ? kAddDomainUrl : kAddDomainNotAName;
  }
}

}  // namespace qm
