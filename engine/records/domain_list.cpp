// domain_list.cpp: adding, deleting, clearing, loading and reporting the names of both lists.
#include "engine/records/domain_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/records/domain_entry.h"
#include "engine/records/domain_import_copy.h"
#include "engine/support/workspace.h"

namespace qm {

int ResetDomainList(int action) noexcept {
  if (!ValidList(action)) return 0;
  SetDomainCount(action, 0);
  const auto held = HoldEmptiedListFile(action);
  try {
    const std::string path = DomainListPath(action);
    const uint8_t header[kDomainHeaderSize] = {};
    if (ReplaceEngineFile(path, header, sizeof header) != 1) {
      ReportListWriteFailure(action, errno);
      return 0;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

int CreateDomainListIfMissing(int action) noexcept {
  if (!ValidList(action)) return 0;
  try {
    const int fd = OpenEngineFile(DomainListPath(action), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno == EEXIST ? 1 : 0;
    const uint8_t header[kDomainHeaderSize] = {};
    const bool ok =
        WriteAtEnd(fd, reinterpret_cast<const char*>(header), sizeof header) && ::fsync(fd) == 0;
    ::close(fd);
    return ok ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void LoadDomainList(int action) noexcept {
  if (!ValidList(action)) return;
  SetDomainCount(action, 0);
  // While an import into the list is open, its copy is the list: the list file's records and the
  // names imported so far (those still in memory written to it first). A rebuild of the map in
  // the middle of an import (a clear of the other list) keeps them.
  const bool importing = Importing(action);
  std::unique_lock<std::mutex> held;
  std::FILE* file = nullptr;
  if (importing) {
    held = HoldListFile(action);
    try {
      file = OpenExistingFile(WritableListPath(action), O_RDONLY, "rb");
    } catch (...) {
    }
  } else {
    file = OpenListFile(action, O_RDONLY, "rb");
  }
  if (file == nullptr) return;
  ForEachLiveName(file, [action](const char* name, off_t) {
    CountDomainAdded(action);
    MapDomain(name, action);  // refused when the other list has the name: that one stays
    return true;
  });
  std::fclose(file);
  if (!importing) WriteLiveCount(action, DomainCount(action));  // the import sets the copy's
}

void RebuildDomainMap() noexcept {
  RemoveLeftoverImportCopies();
  ClearDomainMap();
  int64_t nameBytes = 0;
  int64_t names = 0;
  MeasureList(0, &nameBytes, &names);
  MeasureList(1, &nameBytes, &names);
  ReserveDomainMap(names);
  LoadDomainList(0);
  LoadDomainList(1);
}

ListEntryOutcome AddListEntry(std::string_view text, int action) noexcept {
  ListEntryOutcome outcome;
  char domain[kDomainEntryMax + 1];  // the entry as the records hold it
  outcome.result = ReadListEntry(text, action, domain, &outcome.refusal);
  try {
    outcome.stored = domain;
  } catch (...) {
  }
  if (outcome.result != kListEntryAdded) return outcome;
  // The map first: when it cannot take the name, nothing is written.
  if (!MapDomain(domain, action)) {
    outcome.result = kListEntryNotWritten;
    return outcome;
  }
  int written = -1;
  try {
    const std::string records = BuildRecords(domain);
    const auto held = HoldListFile(action);
    written = AppendRecord(WritableListPath(action), records);
  } catch (...) {
    errno = ENOMEM;
  }
  if (written < 0) {
    // Not on disk, so not added: the name would be gone at the next start.
    ReportListWriteFailure(action, errno);
    UnmapDomain(domain);
    outcome.result = kListEntryNotWritten;
    return outcome;
  }
  CountDomainAdded(action);
  return outcome;
}

int ReadListEntry(std::string_view text, int action, char (&stored)[kDomainEntryMax + 1],
                  int* refusal) noexcept {
  const int parsed = ParseListEntry(text, action, stored, refusal);
  return parsed == kListEntryAdded ? CheckListEntry(stored, action) : parsed;
}

int ParseListEntry(std::string_view text, int action, char (&stored)[kDomainEntryMax + 1],
                   int* refusal) noexcept {
  stored[0] = '\0';
  *refusal = kEntryName;
  if (!ValidList(action)) return kListEntryBadList;
  DomainEntry entry;
  const int read = ReadDomainEntry(text, &entry);
  if (read != kEntryName) {
    *refusal = read;
    return kListEntryRefused;
  }
  const int length = entry.length + (entry.exact ? 1 : 0);
  if (length > kDomainEntryMax) {
    std::memcpy(stored, entry.name, kDomainEntryMax);
    stored[kDomainEntryMax] = '\0';
    return kListEntryTooLong;
  }
  stored[0] = '=';
  std::memcpy(stored + (entry.exact ? 1 : 0), entry.name, static_cast<size_t>(entry.length) + 1);
  return kListEntryAdded;
}

int CheckListEntry(const char* stored, int action) noexcept {
  const int listed = LookupDomainEntry(stored);
  if (listed == action) return kListEntryOnThisList;
  if (listed >= 0) return kListEntryOnOtherList;
  return kListEntryAdded;
}

std::string DescribeListEntryOutcome(const ListEntryOutcome& outcome, int action,
                                     std::string_view text) {
  const std::string list = action == 0 ? "the allow list" : "the block list";
  const std::string other = action == 0 ? "the block list" : "the allow list";
  const std::string& name = outcome.stored;
  switch (outcome.result) {
    case kListEntryAdded:
      return "added " + name + " to " + list;
    case kListEntryNotWritten:
      return "not added: " + list + " could not be written";
    case kListEntryOnThisList:
      return name + " is already on " + list;
    case kListEntryOnOtherList:
      return name + " is already on " + other + "; delete it there first";
    case kListEntryBadList:
      return "refused: the list is 0 (allow) or 1 (block)";
    case kListEntryTooLong:
      return "refused: " + std::string(text) + " is longer than a list entry can be (" +
             std::to_string(kDomainEntryMax) + " characters)";
    default:
      return "refused: \"" + std::string(text) + "\" is " + DomainEntryRefusal(outcome.refusal);
  }
}

int addDomain(const char* given, int action) noexcept {
  if (given == nullptr) return 0;
  return AddListEntry(given, action).result == kListEntryAdded ? 1 : 0;
}

int getDomainList(const DomainReport& report) noexcept {
  for (int action = 0; action < 2; ++action) {
    std::FILE* file = OpenListFile(action, O_RDONLY, "rb");
    if (file == nullptr) return 0;
    int reported = 0;
    ForEachLiveName(file, [&](const char* name, off_t) {
      ++reported;
      try {
        if (report) report(name, action);
      } catch (...) {
      }
      return reported < kDomainReportLimit;
    });
    std::fclose(file);
  }
  return 0;
}

int ClearDomainList() noexcept {
  const int allow = ClearDomainList2(0);
  const int block = ClearDomainList2(1);
  return allow == 1 && block == 1 ? 1 : 0;
}

int ClearDomainList2(int action) noexcept {
  const int reset = ResetDomainList(action);
  RebuildDomainMap();
  return reset;
}

int32_t getDomainListCount(int action) noexcept { return getDomainListCount2(action); }

int32_t getDomainListCount2(int action) noexcept {
  return ValidList(action) ? DomainCount(action) : 0;
}

int DeleteDomain(const char* given, int action) noexcept {
  // Compared in its normal form, with records read in it: the entry as AddListEntry stores it
  // (a URL names its host), or for text it refuses (a record of an older version), the text.
  char domain[kHostNameCapacity];
  if (given == nullptr || !ValidList(action)) return 1;
  char stored[kDomainEntryMax + 1];
  int refusal = 0;
  const int read = ReadListEntry(given, action, stored, &refusal);
  if (read != kListEntryRefused && read != kListEntryTooLong && stored[0] != '\0') {
    std::memcpy(domain, stored, sizeof stored);
  } else if (!NormalDomainName(given, domain)) {
    return 1;
  }
  bool marked = false;
  bool failed = false;
  int error = 0;
  std::FILE* file = nullptr;
  const auto held = HoldListFile(action);
  try {
    file = OpenExistingFile(WritableListPath(action), O_RDWR, "r+b");
    if (file == nullptr && errno != ENOENT) {
      failed = true;  // the file is there but cannot be changed
      error = errno;
    }
  } catch (...) {
  }
  if (file != nullptr) {
    ForEachLiveName(file, [&](const char* name, off_t offset) {
      char normal[kHostNameCapacity];
      if (!NormalDomainName(name, normal) || std::strcmp(normal, domain) != 0) return true;
      // One byte written in place and flushed: the record is either live or deleted.
      const uint8_t mark = '#';
      failed = ::pwrite(::fileno(file), &mark, 1, offset) != 1 || ::fsync(::fileno(file)) != 0;
      error = errno;
      marked = !failed;
      return false;
    });
    std::fclose(file);
  }
  if (failed) {
    // Still in the file, so still listed: the name would come back at the next start.
    ReportListWriteFailure(action, error);
    return 0;
  }
  const bool mappedHere = LookupDomainEntry(domain) == action;
  // A name added while the list file was missing lives in memory only: deleting it is still a
  // deletion. A name whose record is marked but that the map holds for the other list (the same
  // name in both files) keeps its map entry.
  if (!marked && !mappedHere) return 1;
  if (mappedHere) UnmapDomain(domain);
  CountDomainRemoved(action);
  return 1;
}

void ResetDomainListState() noexcept {
  ResetImportCopy();
  ResetDomainMap();
}

}  // namespace qm
