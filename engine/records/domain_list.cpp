// domain_list.cpp: adding, deleting, clearing, loading and reporting the names of both lists.
#include "engine/records/domain_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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
  std::FILE* file = OpenListFile(action, O_RDONLY, "rb");
  if (file == nullptr) return;
  ForEachLiveName(file, [action](const char* name, off_t) {
    CountDomainAdded(action);
    MapDomain(name, action);  // refused when the other list has the name: that one stays
    return true;
  });
  std::fclose(file);
  WriteLiveCount(action, DomainCount(action));
}

void RebuildDomainMap() noexcept {
  RemoveLeftoverImportCopies();
  ClearDomainMap();
  int64_t nameBytes = 0;
  int64_t names = 0;
  MeasureList(0, &nameBytes, &names);
  MeasureList(1, &nameBytes, &names);
  ReserveDomainMap(2 * nameBytes, 4 * names);
  LoadDomainList(0);
  LoadDomainList(1);
}

int addDomain(const char* given, int action) noexcept {
  char domain[kHostNameCapacity];  // stored in its normal form
  if (!NormalDomainName(given, domain)) return 0;
  if (!ValidList(action) || !IsValidDomainName(domain) || LookupDomain(domain) != -1) return 0;
  // The map first: when it cannot take the name, nothing is written.
  if (!MapDomain(domain, action)) return 0;
  DomainRecord record;
  BuildRecord(domain, record);
  int written = -1;
  try {
    const auto held = HoldListFile(action);
    written = AppendRecord(WritableListPath(action), record);
  } catch (...) {
    errno = ENOMEM;
  }
  if (written < 0) {
    // Not on disk, so not added: the name would be gone at the next start.
    ReportListWriteFailure(action, errno);
    UnmapDomain(domain);
    return 0;
  }
  CountDomainAdded(action);
  return 1;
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
  char domain[kHostNameCapacity];  // compared in its normal form, with records read in it
  if (!NormalDomainName(given, domain) || !ValidList(action)) return 1;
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
  const bool mappedHere = LookupDomain(domain) == action;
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
