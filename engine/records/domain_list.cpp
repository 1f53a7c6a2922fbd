// domain_list.cpp: the two domain list files, the in-memory domain map and the list operations.
#include "engine/records/domain_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/records/settings_store.h"
#include "engine/support/engine_lock.h"
#include "engine/support/key_map.h"
#include "engine/support/messages.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

constexpr int kMapNodes = 8192;
constexpr int kMapValueBytes = 8192;
constexpr int kImportLineBuffer = 1024;  // a line is read in pieces of at most 1022 characters
constexpr int kImportProgressEvery = 16;
// An import collects the records it adds in memory and writes them to its copy this many bytes at
// a time between its steps, without the EngineLock, so that a slow disk does not hold up packets.
constexpr size_t kImportWriteBytes = 4096;
// The EngineLock is not fair: a thread woken because the import let the lock go finds it taken
// again by the import's next line. Every this many lines the import gives way for a moment, so a
// packet waits at most that many lines.
constexpr int kImportGiveWayEvery = 16;
constexpr auto kImportGiveWay = std::chrono::microseconds(20);
// The key map grows its node array by 5% at a time, copying it whole, so a map built name by name
// from a large list spends most of its time copying. Bulk loads reserve room up front instead,
// up to this many nodes (64 bytes each); past it the map grows as usual.
constexpr int64_t kMaxReservedNodes = 4 * 1024 * 1024;

// A bulk import writes a copy of the list file ("<list file>.import") and puts it in place of the
// list file only when the whole import reached the disk, so a crash or a full disk in the middle
// leaves the list file as it was before the import.
//
// ImportDomainStream keeps the EngineLock free of disk work: it copies the old file before it
// takes the lock, ImportAdd only appends records to `importPending`, and the import thread
// writes them to the copy and flushes the copy between its steps. The copy's descriptor is
// written by one thread at a time, the holder of `copyWriting`: the import thread while it
// writes without the EngineLock, or an operation that changes the copy under the EngineLock
// (add, delete, clear during an import), which first writes the pending records itself so that
// they stay in order.
struct DomainListState {
  KeyMap* map = nullptr;          // DomainMap: name bytes -> int32 list number
  int32_t domainCount[2] = {0, 0};
  uint64_t listWrites[2] = {0, 0};  // changes written to each list (or to its import copy)
  int importFd = -1;                // the copy, open for writing between ImportBegin and ImportEnd
  int importAction = -1;            // the list being imported into, -1 none
  bool importRunning = false;       // ImportDomainStream is between its first and last step
  std::string importPending;        // records ImportAdd made, not yet written to the copy
  // Guarded by copyWriting:
  std::atomic<bool> importFailed{false};  // a write to the copy failed: the import will be undone
  int importError = 0;                    // why
  bool importUnsynced = false;            // bytes written to the copy and not yet flushed to disk
  int64_t importCountOnDisk = -1;         // the liveCount the copy's header holds on disk
  // A list file was renamed into place and its folder not yet flushed: an operation that writes
  // a list before the import flushed the folder flushes it itself, so it is not lost with it.
  std::atomic<bool> folderUnsynced{false};
  std::mutex copyWriting;  // taken after the EngineLock, never before it
  std::mutex importing;    // one ImportDomainStream at a time; taken before the EngineLock
};
DomainListState g_domains;

bool ValidList(int action) noexcept { return action == 0 || action == 1; }

std::string ListPath(int action) {
  return Workspace().domainBase + "." + std::to_string(action);
}

std::string ImportPath(int action) { return ListPath(action) + ".import"; }

bool Importing(int action) noexcept {
  return g_domains.importFd >= 0 && g_domains.importAction == action;
}

// The file that changes of list `action` go to: the import copy while an import into that list is
// open, else the list file. Caller holds the lock HoldListFile returned.
std::string WritablePath(int action) {
  return Importing(action) ? ImportPath(action) : ListPath(action);
}

std::string ListFolder() {
  const std::string base = Workspace().domainBase;
  const size_t slash = base.rfind('/');
  return slash == std::string::npos ? std::string(".") : base.substr(0, slash + 1);
}

// Writes all `size` bytes at the end of the file. False on failure (errno says why). The copy is
// not opened for appending, as the header's count is written in place.
bool WriteAll(int fd, const char* data, size_t size) noexcept {
  if (::lseek(fd, 0, SEEK_END) < 0) return false;
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

// Notes a failed write to the copy; the import will be undone. Caller holds copyWriting.
void FailImport(int error) noexcept {
  if (!g_domains.importFailed) g_domains.importError = error != 0 ? error : EIO;
  g_domains.importFailed = true;
}

// Writes `bytes` to the end of the copy `fd`. Caller holds copyWriting (and need not hold the
// EngineLock).
void WriteToCopy(int fd, const std::string& bytes) noexcept {
  if (bytes.empty() || g_domains.importFailed) return;
  g_domains.importUnsynced = true;
  if (!WriteAll(fd, bytes.data(), bytes.size())) FailImport(errno);
}

// Writes the pending records to the copy. Caller holds the EngineLock and copyWriting.
void WritePending() noexcept {
  if (g_domains.importFd >= 0) WriteToCopy(g_domains.importFd, g_domains.importPending);
  g_domains.importPending.clear();
}

// Called under the EngineLock before an operation writes list `action`: while the returned lock
// lives, the file WritablePath names is the caller's alone (the copy, with the pending records
// written first). Also flushes a folder that still holds an unflushed rename, and counts the
// change so that an import copying the list without the lock sees it.
std::unique_lock<std::mutex> HoldListFile(int action) noexcept {
  ++g_domains.listWrites[action];
  if (g_domains.folderUnsynced.exchange(false)) {
    try {
      SyncFolder(ListFolder());
    } catch (...) {
    }
  }
  std::unique_lock<std::mutex> held;
  if (Importing(action)) {
    held = std::unique_lock<std::mutex>(g_domains.copyWriting);
    WritePending();
  }
  return held;
}

// Opens an existing file without creating it; nullptr when it is missing (errno ENOENT) or cannot
// be opened (another errno).
std::FILE* OpenExisting(const std::string& path, int flags, const char* mode) noexcept {
  ::chmod(path.c_str(), 0600);  // "make writable": the owner's read and write bits
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) ::close(fd);
  return file;
}

// Opens an existing list file without creating it; nullptr when it is missing or unreadable.
std::FILE* OpenListFile(int action, int flags, const char* mode) noexcept {
  try {
    return OpenExisting(ListPath(action), flags, mode);
  } catch (...) {
    return nullptr;
  }
}

// Tells the host that a list file could not be written, with the cause.
void ReportListWriteFailure(int action, int error) noexcept {
  try {
    ShowMessage("Unable to write the domain list file " + ListPath(action) + ": " +
                std::strerror(error));
  } catch (...) {
  }
}

// The end of the last whole record of a list file of `size` bytes: a piece of a record left by a
// write that was cut short is not part of the list, and the next record goes in its place.
off_t RecordsEnd(off_t size) noexcept {
  if (size <= kDomainHeaderSize) return size;
  return size - (size - kDomainHeaderSize) % kDomainRecordSize;
}

// Appends one record to the file at `path` and flushes it to disk. Returns 1 written; 0 the file
// is missing; -1 the write failed (errno says why; the file is cut back to its records).
int AppendRecord(const std::string& path, const uint8_t (&record)[kDomainRecordSize]) noexcept {
  ::chmod(path.c_str(), 0600);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat info {};
  int result = -1;
  if (::fstat(fd, &info) == 0) {
    const off_t end = RecordsEnd(info.st_size);
    if (::pwrite(fd, record, sizeof record, end) == static_cast<ssize_t>(sizeof record) &&
        ::fsync(fd) == 0) {
      result = 1;
    } else {
      const int error = errno != 0 ? errno : ENOSPC;
      if (::ftruncate(fd, end) == 0) ::fsync(fd);
      errno = error;
    }
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return result;
}

// Closes and removes an open import copy; the import goes on in memory only.
void AbandonImport() noexcept {
  g_domains.importPending.clear();
  if (g_domains.importFd < 0) return;
  const std::lock_guard<std::mutex> writing(g_domains.copyWriting);
  ::close(g_domains.importFd);
  g_domains.importFd = -1;
  try {
    ::unlink(ImportPath(g_domains.importAction).c_str());
  } catch (...) {
  }
}

// Copies the whole records of list file `action` into a new import copy, open for writing.
// Returns the copy's descriptor; -1 with errno ENOENT when the list file is missing, another errno
// when the copy could not be made. Needs no lock: the caller checks listWrites for changes made
// to the list meanwhile.
int StartImportCopy(int action) noexcept {
  try {
    std::FILE* list = OpenListFile(action, O_RDONLY, "rb");
    if (list == nullptr) return -1;
    const std::string copyPath = ImportPath(action);
    ::unlink(copyPath.c_str());
    std::FILE* copy = CreateEngineFile(copyPath);
    bool ok = copy != nullptr;
    struct stat info {};
    ok = ok && ::fstat(::fileno(list), &info) == 0;
    int error = errno;
    off_t left = ok ? RecordsEnd(info.st_size) : 0;
    char buffer[65536];
    while (ok && left > 0) {
      const size_t want = left < static_cast<off_t>(sizeof buffer) ? static_cast<size_t>(left)
                                                                   : sizeof buffer;
      const size_t got = std::fread(buffer, 1, want, list);
      if (got == 0) break;
      if (std::fwrite(buffer, 1, got, copy) != got) {
        error = errno != 0 ? errno : ENOSPC;
        ok = false;
      }
      left -= static_cast<off_t>(got);
    }
    std::fclose(list);
    if (copy != nullptr && std::fclose(copy) != 0 && ok) {
      error = errno;
      ok = false;
    }
    const int fd = ok ? ::open(copyPath.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
      if (ok) error = errno;
      ::unlink(copyPath.c_str());
      errno = error != ENOENT ? error : EIO;
      return -1;
    }
    return fd;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

// Makes `fd` (from StartImportCopy, or -1 with errno as it left it) the copy of an import into
// list `action`. Returns 1 begun (a missing list file makes the names memory-only); 0 the copy
// could not be made (message shown). Caller holds the EngineLock; no import is open.
int OpenImport(int action, int fd) noexcept {
  if (fd < 0) {
    if (errno == ENOENT) return 1;
    ReportListWriteFailure(action, errno);
    return 0;
  }
  try {
    g_domains.importPending.reserve(2 * kImportWriteBytes);
  } catch (...) {
  }
  const std::lock_guard<std::mutex> writing(g_domains.copyWriting);
  g_domains.importFd = fd;
  g_domains.importAction = action;
  g_domains.importFailed = false;
  g_domains.importError = 0;
  g_domains.importUnsynced = true;
  g_domains.importCountOnDisk = -1;
  return 1;
}

// Writes `batch` and the header's `liveCount` to the copy and flushes it to disk. Caller holds
// copyWriting; the EngineLock is not needed.
void SyncCopy(int fd, const std::string& batch, int32_t liveCount) noexcept {
  WriteToCopy(fd, batch);
  if (g_domains.importFailed) return;
  const uint32_t live = static_cast<uint32_t>(liveCount);
  const uint8_t bytes[4] = {static_cast<uint8_t>(live), static_cast<uint8_t>(live >> 8),
                            static_cast<uint8_t>(live >> 16), static_cast<uint8_t>(live >> 24)};
  if (::pwrite(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes) ||
      ::fsync(fd) != 0) {
    FailImport(errno);
    return;
  }
  g_domains.importUnsynced = false;
  g_domains.importCountOnDisk = liveCount;
}

// Renames the import copy of list `action` over its list file, with `liveCount` set; the folder
// is left for the caller to flush (folderUnsynced is set). The copy is flushed here only when
// something reached it after the import thread's last flush, which is rare. Returns 1 done;
// 0 failed (errno says why; the copy is removed and the list file is as it was). Caller holds the
// EngineLock.
int FinishImportCopy(int action) noexcept {
  const std::lock_guard<std::mutex> writing(g_domains.copyWriting);
  const int fd = g_domains.importFd;
  g_domains.importFd = -1;
  WriteToCopy(fd, g_domains.importPending);
  g_domains.importPending.clear();
  if (g_domains.importUnsynced || g_domains.importCountOnDisk != g_domains.domainCount[action]) {
    SyncCopy(fd, std::string(), g_domains.domainCount[action]);
  }
  bool ok = !g_domains.importFailed;
  int error = ok ? 0 : g_domains.importError;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  try {
    const std::string copyPath = ImportPath(action);
    if (ok && ::rename(copyPath.c_str(), ListPath(action).c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (ok) {
      ++g_domains.listWrites[action];
      g_domains.folderUnsynced = true;
    } else {
      ::unlink(copyPath.c_str());
    }
  } catch (...) {
    ok = false;
    error = ENOMEM;
  }
  errno = error;
  return ok ? 1 : 0;
}

// The name of a live record: its text up to the first NUL. False for a deleted record, one with
// no NUL, and one whose text is no valid name (an empty, zero-filled record above all). Every
// reader of a list file uses this one test, so what start-up counts and maps is exactly what is
// reported, exported and deleted.
bool LiveName(const uint8_t (&record)[kDomainRecordSize], const char** name) noexcept {
  if (record[0] == '#' || std::memchr(record, 0, kDomainRecordSize) == nullptr) return false;
  *name = reinterpret_cast<const char*>(record);
  return IsValidDomainName(*name) == 1;
}

bool MapInsert(const char* name, int action) noexcept {
  if (g_domains.map == nullptr) g_domains.map = KeyMapCreate(kMapNodes, kMapValueBytes);
  const int32_t value = action;
  return KeyMapInsert(g_domains.map, name, static_cast<int>(std::strlen(name)), &value,
                      sizeof value) == 1;
}

// Rewrites the header's liveCount with the list's count; the file is neither created nor cut.
void WriteLiveCount(int action) noexcept {
  std::FILE* file = OpenListFile(action, O_WRONLY, "wb");  // fdopen never truncates
  if (file == nullptr) return;
  const uint32_t live = static_cast<uint32_t>(g_domains.domainCount[action]);
  const uint8_t bytes[4] = {static_cast<uint8_t>(live), static_cast<uint8_t>(live >> 8),
                            static_cast<uint8_t>(live >> 16), static_cast<uint8_t>(live >> 24)};
  std::fwrite(bytes, 1, sizeof bytes, file);
  std::fclose(file);
}

// Makes room for `extraNodes` more nodes and `extraValueBytes` more value bytes, so that the
// inserts of a bulk load do not grow the map step by step. The trie is copied as it is (node
// numbers unchanged) into a map created with the larger capacity. When memory is short the map
// stays as it was and grows as usual.
void ReserveMap(int64_t extraNodes, int64_t extraValueBytes) noexcept {
  const KeyMap* old = g_domains.map;
  const int64_t usedNodes = old != nullptr ? old->nodesUsed : 1;
  const int64_t usedValues = old != nullptr ? old->valuesUsed : 1;
  int64_t nodes = usedNodes + std::min(extraNodes, kMaxReservedNodes) + 1;
  int64_t values = usedValues + std::min(extraValueBytes, 4 * kMaxReservedNodes) + 1;
  nodes = std::max<int64_t>(nodes, kMapNodes);
  values = std::max<int64_t>(values, kMapValueBytes);
  if (old != nullptr && old->nodeCapacity >= nodes && old->valueCapacity >= values) return;
  KeyMap* bigger = KeyMapCreate(static_cast<int>(nodes), static_cast<int>(values));
  if (bigger == nullptr) return;
  if (old != nullptr) {
    std::memcpy(bigger->nodes, old->nodes, sizeof(KeyMapNode) * static_cast<size_t>(usedNodes));
    std::memcpy(bigger->valueOffset, old->valueOffset,
                sizeof(uint32_t) * static_cast<size_t>(usedNodes));
    std::memcpy(bigger->values, old->values, static_cast<size_t>(usedValues));
    bigger->nodesUsed = old->nodesUsed;
    bigger->valuesUsed = old->valuesUsed;
  }
  KeyMapDestroy(g_domains.map);
  g_domains.map = bigger;
}

// The total length of the live names of a list file and their number (for ReserveMap).
void MeasureList(int action, int64_t* nameBytes, int64_t* names) noexcept {
  std::FILE* file = OpenListFile(action, O_RDONLY, "rb");
  if (file == nullptr) return;
  if (std::fseek(file, kDomainHeaderSize, SEEK_SET) == 0) {
    uint8_t record[kDomainRecordSize];
    while (std::fread(record, 1, sizeof record, file) == sizeof record) {
      if (record[0] == '#') continue;
      *nameBytes += static_cast<int64_t>(strnlen(reinterpret_cast<const char*>(record), 64));
      ++*names;
    }
  }
  std::fclose(file);
}

// A 64-byte record of `name` (at most 63 characters, already checked), NUL-padded.
void BuildRecord(const char* name, uint8_t (&record)[kDomainRecordSize]) noexcept {
  std::memset(record, 0, sizeof record);
  std::memcpy(record, name, std::strlen(name));
}

}  // namespace

int LookupDomain(const char* host) noexcept {
  if (host == nullptr || g_domains.map == nullptr) return -1;
  const void* value = KeyMapFind(g_domains.map, host, static_cast<int>(std::strlen(host)));
  if (value == nullptr) return -1;
  int32_t list;
  std::memcpy(&list, value, sizeof list);
  return list;
}

int getDefaultAction() noexcept { return Settings().defaultAction(); }

void setDefaultAction(int defaultAction) noexcept {
  Settings().bytes[508] = static_cast<uint8_t>(defaultAction & 0xFF);
  SaveSettings();
}

int IsValidDomainName(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return 0;
  int length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    if (length >= kDomainNameMax) return 0;
    const char c = *p;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.') return 0;
    if (c == '.' && p > name && p[-1] == '.') return 0;
  }
  return 1;
}

int ResetDomainList(int action) noexcept {
  if (!ValidList(action)) return 0;
  g_domains.domainCount[action] = 0;
  if (Importing(action)) g_domains.importPending.clear();  // made before the clear
  const auto held = HoldListFile(action);
  if (Importing(action) && !g_domains.importFailed) {
    // An import into the list goes on into an emptied copy: what it adds after the clear stays.
    const uint8_t header[kDomainHeaderSize] = {};
    g_domains.importUnsynced = true;
    if (::ftruncate(g_domains.importFd, 0) != 0 ||
        !WriteAll(g_domains.importFd, reinterpret_cast<const char*>(header), sizeof header)) {
      FailImport(errno);
    }
  }
  try {
    const std::string path = ListPath(action);
    ::chmod(path.c_str(), 0600);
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

void LoadDomainList(int action) noexcept {
  if (!ValidList(action)) return;
  g_domains.domainCount[action] = 0;
  std::FILE* file = OpenListFile(action, O_RDONLY, "rb");
  if (file == nullptr) return;
  if (std::fseek(file, kDomainHeaderSize, SEEK_SET) == 0) {
    uint8_t record[kDomainRecordSize];
    while (std::fread(record, 1, sizeof record, file) == sizeof record) {
      const char* name = nullptr;
      if (!LiveName(record, &name)) continue;
      ++g_domains.domainCount[action];
      MapInsert(name, action);  // refused when the other list has the name: that one stays
    }
  }
  std::fclose(file);
  WriteLiveCount(action);
}

void RebuildDomainMap() noexcept {
  // A copy left by an import that never finished (the process ended in the middle) is dropped.
  for (int action = 0; action < 2 && g_domains.importFd < 0 && !g_domains.importRunning;
       ++action) {
    try {
      ::unlink(ImportPath(action).c_str());
    } catch (...) {
    }
  }
  KeyMapDestroy(g_domains.map);
  g_domains.map = KeyMapCreate(kMapNodes, kMapValueBytes);
  int64_t nameBytes = 0;
  int64_t names = 0;
  MeasureList(0, &nameBytes, &names);
  MeasureList(1, &nameBytes, &names);
  ReserveMap(2 * nameBytes, 4 * names);
  LoadDomainList(0);
  LoadDomainList(1);
}

int ImportBegin(int action) noexcept {
  AbandonImport();
  g_domains.importAction = -1;
  if (!ValidList(action)) return 1;
  return OpenImport(action, StartImportCopy(action));
}

int ImportAdd(const char* name, int action) noexcept {
  if (!ValidList(action) || !IsValidDomainName(name) || LookupDomain(name) != -1) return 0;
  if (Importing(action) && g_domains.importFailed) return 0;  // the import will be undone
  if (!MapInsert(name, action)) return 0;
  if (Importing(action)) {
    uint8_t record[kDomainRecordSize];
    BuildRecord(name, record);
    try {
      g_domains.importPending.append(reinterpret_cast<const char*>(record), sizeof record);
    } catch (...) {
      const std::lock_guard<std::mutex> writing(g_domains.copyWriting);
      FailImport(ENOMEM);
    }
  }
  ++g_domains.domainCount[action];
  return 1;
}

namespace {

// ImportEnd without flushing the folder of a renamed list file (folderUnsynced says it is due).
int EndImport(int action) noexcept {
  if (!ValidList(action)) return 1;
  if (!Importing(action)) {
    WriteLiveCount(action);
    return 1;
  }
  g_domains.importAction = -1;
  if (FinishImportCopy(action) == 1) return 1;
  // The list file is as it was before the import: the map and counts go back to it too.
  ReportListWriteFailure(action, errno);
  RebuildDomainMap();
  return 0;
}

// Flushes the folder of a list file renamed by EndImport unless an operation did it already.
void SyncRenamedList() noexcept {
  if (!g_domains.folderUnsynced) return;
  try {
    SyncFolder(ListFolder());
  } catch (...) {
  }
  g_domains.folderUnsynced = false;
}

}  // namespace

int ImportEnd(int action) noexcept {
  const int ended = EndImport(action);
  SyncRenamedList();
  return ended;
}

int addDomain(const char* domain, int action) noexcept {
  if (!ValidList(action) || !IsValidDomainName(domain) || LookupDomain(domain) != -1) return 0;
  // The map first: when it cannot take the name, nothing is written.
  if (!MapInsert(domain, action)) return 0;
  uint8_t record[kDomainRecordSize];
  BuildRecord(domain, record);
  int written = -1;
  try {
    const auto held = HoldListFile(action);
    written = AppendRecord(WritablePath(action), record);
  } catch (...) {
    errno = ENOMEM;
  }
  if (written < 0) {
    // Not on disk, so not added: the name would be gone at the next start.
    ReportListWriteFailure(action, errno);
    KeyMapRemove(g_domains.map, domain, static_cast<int>(std::strlen(domain)));
    return 0;
  }
  ++g_domains.domainCount[action];
  return 1;
}

int getDomainList(const DomainReport& report) noexcept {
  for (int action = 0; action < 2; ++action) {
    std::FILE* file = OpenListFile(action, O_RDONLY, "rb");
    if (file == nullptr) return 0;
    int reported = 0;
    if (std::fseek(file, kDomainHeaderSize, SEEK_SET) == 0) {
      uint8_t record[kDomainRecordSize];
      while (reported < kDomainReportLimit &&
             std::fread(record, 1, sizeof record, file) == sizeof record) {
        const char* name = nullptr;
        if (!LiveName(record, &name)) continue;
        ++reported;
        try {
          if (report) report(name, action);
        } catch (...) {
        }
      }
    }
    std::fclose(file);
  }
  return 0;
}

int ClearDomainList() noexcept {
  const int allow = ClearDomainList2(0);
  const int block = ClearDomainList2(1);
  return allow == 1 && block == 1 ? 1 : 0;
}

int loadDomainsFromFile(int /*type*/) noexcept { return 1; }

int LoadDomainsFromFile2(const char* file, int type, const DomainCountReport& progress) noexcept {
  if (file == nullptr) return -1;
  std::FILE* input = std::fopen(file, "re");
  if (input == nullptr) return -2;
  const int added = ImportDomainStream(input, type, progress);
  std::fclose(input);
  return added;
}

int ImportDomainStream(std::FILE* input, int type, const DomainCountReport& progress) noexcept {
  struct stat info {};
  if (::fstat(::fileno(input), &info) == 0 && S_ISDIR(info.st_mode)) {
    return -2;  // a folder opens on this system but cannot be read as text
  }
  // Which steps hold the EngineLock: reserving map room and opening the import; each ImportAdd;
  // taking the pending records; the rename at the end. The copy of the old file, the writes of
  // the records to the copy, its flush to disk and the folder's flush after the rename happen
  // between them, without the lock.
  const std::lock_guard<std::mutex> importing(g_domains.importing);
  uint64_t listWrites = 0;
  {
    const int64_t bytes = S_ISREG(info.st_mode) ? info.st_size : 0;
    const EngineGuard guard(EngineLock());
    ReserveMap(2 * bytes, 2 * bytes);  // at most one name byte per file byte, 4 value bytes per 2
    AbandonImport();
    g_domains.importAction = -1;
    g_domains.importRunning = true;  // the copy being made is not left over from a crash
    if (ValidList(type)) listWrites = g_domains.listWrites[type];
  }
  if (ValidList(type)) {
    const int copy = StartImportCopy(type);
    const int error = errno;
    const EngineGuard guard(EngineLock());
    g_domains.importRunning = false;
    int begun = 0;
    if (g_domains.listWrites[type] == listWrites) {
      errno = error;
      begun = OpenImport(type, copy);
    } else {  // the list changed while it was copied: copy it again, now under the lock
      if (copy >= 0) ::close(copy);
      begun = ImportBegin(type);
    }
    if (begun != 1) return -3;
    g_domains.importRunning = true;
  }
  int added = 0;
  int lineNumber = -1;
  char line[kImportLineBuffer];
  std::string batch;  // swapped with importPending, so that neither allocates after the first
  try {
    batch.reserve(2 * kImportWriteBytes);
  } catch (...) {
  }
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, kImportLineBuffer - 1, input) == nullptr) break;
    ++lineNumber;
    if (line[0] == '#') continue;
    size_t length = std::strlen(line);
    for (int i = 0; i < 2 && length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r');
         ++i) {
      line[--length] = '\0';
    }
    int32_t count = 0;
    std::unique_lock<std::mutex> writing;
    int fd = -1;
    {
      const EngineGuard guard(EngineLock());
      added += ImportAdd(line, type);
      count = getDomainListCount2(type);
      if (Importing(type) && g_domains.importPending.size() >= kImportWriteBytes) {
        writing = std::unique_lock<std::mutex>(g_domains.copyWriting);
        batch.swap(g_domains.importPending);
        fd = g_domains.importFd;
      }
    }
    if (writing.owns_lock()) {
      WriteToCopy(fd, batch);
      batch.clear();
      writing.unlock();
    }
    if (lineNumber % kImportGiveWayEvery == 0) std::this_thread::sleep_for(kImportGiveWay);
    if (lineNumber % kImportProgressEvery == 0 && progress) {
      try {
        progress(type, count);
      } catch (...) {
      }
    }
  }
  {
    std::unique_lock<std::mutex> writing;
    int fd = -1;
    int32_t count = 0;
    {
      const EngineGuard guard(EngineLock());
      if (Importing(type)) {
        writing = std::unique_lock<std::mutex>(g_domains.copyWriting);
        batch.swap(g_domains.importPending);
        fd = g_domains.importFd;
        count = g_domains.domainCount[type];
      }
    }
    if (writing.owns_lock()) SyncCopy(fd, batch, count);
  }
  int ended = 0;
  {
    const EngineGuard guard(EngineLock());
    g_domains.importRunning = false;
    ended = EndImport(type);
  }
  SyncRenamedList();
  return ended == 1 ? added : -3;
}

int SaveDomainFile(const char* file, int action) noexcept {
  if (file == nullptr) return -2;
  ::unlink(file);
  std::FILE* output = CreateEngineFile(file);
  if (output == nullptr) return -2;
  const int result = WriteDomainStream(output, action);
  const bool closed = std::fclose(output) == 0;
  return result == 1 && !closed ? -2 : result;
}

int WriteDomainStream(std::FILE* output, int action) noexcept {
  std::FILE* list = ValidList(action) ? OpenListFile(action, O_RDONLY, "rb") : nullptr;
  if (list == nullptr) return -1;
  bool written = true;
  if (std::fseek(list, kDomainHeaderSize, SEEK_SET) == 0) {
    uint8_t record[kDomainRecordSize];
    while (written && std::fread(record, 1, sizeof record, list) == sizeof record) {
      const char* name = nullptr;
      if (!LiveName(record, &name)) continue;
      written = std::fputs(name, output) >= 0 && std::fputs("\r\n", output) >= 0;
    }
  }
  std::fclose(list);
  return std::fflush(output) == 0 && written ? 1 : -2;
}

int ClearDomainList2(int action) noexcept {
  const int reset = ResetDomainList(action);
  RebuildDomainMap();
  return reset;
}

int32_t getDomainListCount(int action) noexcept { return getDomainListCount2(action); }

int32_t getDomainListCount2(int action) noexcept {
  return ValidList(action) ? g_domains.domainCount[action] : 0;
}

int DeleteDomain(const char* domain, int action) noexcept {
  if (domain == nullptr || !ValidList(action)) return 1;
  bool marked = false;
  bool failed = false;
  int error = 0;
  std::FILE* file = nullptr;
  const auto held = HoldListFile(action);
  try {
    file = OpenExisting(WritablePath(action), O_RDWR, "r+b");
    if (file == nullptr && errno != ENOENT) {
      failed = true;  // the file is there but cannot be changed
      error = errno;
    }
  } catch (...) {
  }
  if (file != nullptr) {
    if (std::fseek(file, kDomainHeaderSize, SEEK_SET) == 0) {
      uint8_t record[kDomainRecordSize];
      off_t position = kDomainHeaderSize;
      while (std::fread(record, 1, sizeof record, file) == sizeof record) {
        const char* name = nullptr;
        if (LiveName(record, &name) && std::strcmp(name, domain) == 0) {
          // One byte written in place and flushed: the record is either live or deleted.
          const uint8_t mark = '#';
          failed = ::pwrite(::fileno(file), &mark, 1, position) != 1 ||
                   ::fsync(::fileno(file)) != 0;
          error = errno;
          marked = !failed;
          break;
        }
        position += kDomainRecordSize;
      }
    }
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
  if (mappedHere) {
    KeyMapRemove(g_domains.map, domain, static_cast<int>(std::strlen(domain)));
  }
  if (g_domains.domainCount[action] > 0) --g_domains.domainCount[action];
  return 1;
}

void ResetDomainListState() noexcept {
  AbandonImport();
  KeyMapDestroy(g_domains.map);
  g_domains.map = nullptr;
  g_domains.domainCount[0] = g_domains.domainCount[1] = 0;
  g_domains.importAction = -1;
  g_domains.importRunning = false;
  g_domains.importFailed = false;
  g_domains.importError = 0;
  g_domains.importUnsynced = false;
  g_domains.importCountOnDisk = -1;
  g_domains.folderUnsynced = false;
}

}  // namespace qm
