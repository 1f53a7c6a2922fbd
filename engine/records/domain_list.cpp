// domain_list.cpp: the two domain list files, the in-memory domain map and the list operations.
#include "engine/records/domain_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/records/settings_store.h"
#include "engine/support/engine_lock.h"
#include "engine/support/key_map.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

constexpr int kMapNodes = 8192;
constexpr int kMapValueBytes = 8192;
constexpr int kImportLineBuffer = 1024;  // a line is read in pieces of at most 1022 characters
constexpr int kImportProgressEvery = 16;
// An import collects the records it adds and writes them to the list file this many bytes at a
// time between its steps, without the lock, so that a slow disk does not hold up packets.
constexpr size_t kImportWriteBytes = 4096;
// The key map grows its node array by 5% at a time, copying it whole, so a map built name by name
// from a large list spends most of its time copying. Bulk loads reserve room up front instead,
// up to this many nodes (64 bytes each); past it the map grows as usual.
constexpr int64_t kMaxReservedNodes = 4 * 1024 * 1024;

struct DomainListState {
  KeyMap* map = nullptr;          // DomainMap: name bytes -> int32 list number
  int32_t domainCount[2] = {0, 0};
  std::FILE* importFile = nullptr;  // open between ImportBegin and ImportEnd
  std::string importPending;        // records ImportAdd made, not yet written to importFile
};
DomainListState g_domains;

bool ValidList(int action) noexcept { return action == 0 || action == 1; }

std::string ListPath(int action) {
  return Workspace().domainBase + "." + std::to_string(action);
}

// Opens an existing list file without creating it; nullptr when it is missing or unreadable.
std::FILE* OpenListFile(int action, int flags, const char* mode) noexcept {
  try {
    const std::string path = ListPath(action);
    ::chmod(path.c_str(), 0600);  // "make writable": the owner's read and write bits
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) ::close(fd);
    return file;
  } catch (...) {
    return nullptr;
  }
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

void ResetDomainList(int action) noexcept {
  if (!ValidList(action)) return;
  g_domains.domainCount[action] = 0;
  try {
    const std::string path = ListPath(action);
    ::chmod(path.c_str(), 0600);
    ::unlink(path.c_str());
    std::FILE* file = CreateEngineFile(path);
    if (file == nullptr) return;
    const uint8_t header[kDomainHeaderSize] = {};
    std::fwrite(header, 1, sizeof header, file);
    std::fclose(file);
  } catch (...) {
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

void ImportBegin(int action) noexcept {
  if (g_domains.importFile != nullptr) std::fclose(g_domains.importFile);
  g_domains.importPending.clear();
  g_domains.importFile = ValidList(action) ? OpenListFile(action, O_WRONLY | O_APPEND, "ab")
                                           : nullptr;
  try {
    g_domains.importPending.reserve(2 * kImportWriteBytes);
  } catch (...) {
  }
}

int ImportAdd(const char* name, int action) noexcept {
  if (!ValidList(action) || !IsValidDomainName(name) || LookupDomain(name) != -1) return 0;
  if (!MapInsert(name, action)) return 0;
  if (g_domains.importFile != nullptr) {
    uint8_t record[kDomainRecordSize];
    BuildRecord(name, record);
    try {
      g_domains.importPending.append(reinterpret_cast<const char*>(record), sizeof record);
    } catch (...) {
      std::fwrite(record, 1, sizeof record, g_domains.importFile);
    }
  }
  ++g_domains.domainCount[action];
  return 1;
}

void ImportEnd(int action) noexcept {
  if (g_domains.importFile != nullptr) {
    std::fwrite(g_domains.importPending.data(), 1, g_domains.importPending.size(),
                g_domains.importFile);
    g_domains.importPending.clear();
    std::fclose(g_domains.importFile);
    g_domains.importFile = nullptr;
  }
  if (ValidList(action)) WriteLiveCount(action);
}

int addDomain(const char* domain, int action) noexcept {
  if (!ValidList(action) || !IsValidDomainName(domain) || LookupDomain(domain) != -1) return 0;
  // The map first: when it cannot take the name, nothing is written.
  if (!MapInsert(domain, action)) return 0;
  uint8_t record[kDomainRecordSize];
  BuildRecord(domain, record);
  if (std::FILE* file = OpenListFile(action, O_WRONLY | O_APPEND, "ab")) {
    std::fwrite(record, 1, sizeof record, file);
    std::fclose(file);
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
  ClearDomainList2(0);
  ClearDomainList2(1);
  return 1;
}

int loadDomainsFromFile(int /*type*/) noexcept { return 1; }

int LoadDomainsFromFile2(const char* file, int type, const DomainCountReport& progress) noexcept {
  if (file == nullptr) return -1;
  std::FILE* input = std::fopen(file, "re");
  if (input == nullptr) return -2;
  struct stat info {};
  if (::fstat(::fileno(input), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(input);  // a folder opens on this system but cannot be read as text
    return -2;
  }
  {
    const int64_t bytes = S_ISREG(info.st_mode) ? info.st_size : 0;
    const EngineGuard guard(EngineLock());
    ReserveMap(2 * bytes, 2 * bytes);  // at most one name byte per file byte, 4 value bytes per 2
    ImportBegin(type);
  }
  int added = 0;
  int lineNumber = -1;
  char line[kImportLineBuffer];
  std::string toWrite;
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
    std::FILE* listFile = nullptr;
    {
      const EngineGuard guard(EngineLock());
      added += ImportAdd(line, type);
      count = getDomainListCount2(type);
      if (g_domains.importPending.size() >= kImportWriteBytes) {
        toWrite.swap(g_domains.importPending);
        listFile = g_domains.importFile;
      }
    }
    if (listFile != nullptr) {  // only this import writes to it until ImportEnd
      std::fwrite(toWrite.data(), 1, toWrite.size(), listFile);
      std::fflush(listFile);
      toWrite.clear();
    }
    if (lineNumber % kImportProgressEvery == 0 && progress) {
      try {
        progress(type, count);
      } catch (...) {
      }
    }
  }
  {
    const EngineGuard guard(EngineLock());
    ImportEnd(type);
  }
  std::fclose(input);
  return added;
}

int SaveDomainFile(const char* file, int action) noexcept {
  if (file == nullptr) return -2;
  ::unlink(file);
  std::FILE* output = CreateEngineFile(file);
  if (output == nullptr) return -2;
  std::FILE* list = ValidList(action) ? OpenListFile(action, O_RDONLY, "rb") : nullptr;
  if (list == nullptr) {
    std::fclose(output);
    return -1;
  }
  if (std::fseek(list, kDomainHeaderSize, SEEK_SET) == 0) {
    uint8_t record[kDomainRecordSize];
    while (std::fread(record, 1, sizeof record, list) == sizeof record) {
      const char* name = nullptr;
      if (!LiveName(record, &name)) continue;
      std::fputs(name, output);
      std::fputs("\r\n", output);
    }
  }
  std::fclose(list);
  std::fclose(output);
  return 1;
}

int ClearDomainList2(int action) noexcept {
  ResetDomainList(action);
  RebuildDomainMap();
  return 1;
}

int32_t getDomainListCount(int action) noexcept { return getDomainListCount2(action); }

int32_t getDomainListCount2(int action) noexcept {
  return ValidList(action) ? g_domains.domainCount[action] : 0;
}

int DeleteDomain(const char* domain, int action) noexcept {
  if (domain == nullptr || !ValidList(action)) return 1;
  bool marked = false;
  if (std::FILE* file = OpenListFile(action, O_RDWR, "r+b")) {
    if (std::fseek(file, kDomainHeaderSize, SEEK_SET) == 0) {
      uint8_t record[kDomainRecordSize];
      long position = kDomainHeaderSize;
      while (std::fread(record, 1, sizeof record, file) == sizeof record) {
        const char* name = nullptr;
        if (LiveName(record, &name) && std::strcmp(name, domain) == 0) {
          if (std::fseek(file, position, SEEK_SET) == 0) std::fputc('#', file);
          marked = true;
          break;
        }
        position += kDomainRecordSize;
      }
    }
    std::fclose(file);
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
  if (g_domains.importFile != nullptr) std::fclose(g_domains.importFile);
  KeyMapDestroy(g_domains.map);
  g_domains = DomainListState{};
}

}  // namespace qm
