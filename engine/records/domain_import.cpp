// domain_import.cpp: bulk imports into a domain list, with the EngineLock taken per step, and
// the text export of a list.
#include "engine/records/domain_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/records/domain_entry.h"
#include "engine/records/domain_import_copy.h"
#include "engine/records/domain_list.h"
#include "engine/support/engine_lock.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

constexpr int kImportLineBuffer = 1024;  // a line is read in pieces of at most 1022 characters
constexpr int kImportProgressEvery = 16;
// A list's lines average about 20 bytes: the map is made ready for the names a file of its size
// holds, and grows past that as names come.
constexpr int64_t kImportBytesPerName = 20;
// An import collects the records it adds in memory and writes them to its copy this many bytes at
// a time between its steps, without the EngineLock, so that a slow disk does not hold up packets.
constexpr size_t kImportWriteBytes = 4096;
// Lines are read and parsed (URLs, international names, public suffixes) without the EngineLock,
// then added this many at a time under it: a step holds the lock for less than 100 microseconds.
// The lock is not fair: a thread woken because the import let it go finds it taken again by the
// next step, so after each step the import gives way for a moment: a packet waits at most one step.
constexpr size_t kImportLinesPerStep = 256;
constexpr auto kImportGiveWay = std::chrono::microseconds(20);

// ImportEnd without flushing the folder of a renamed list file (folderUnsynced says it is due).
int EndImport(int action) noexcept {
  if (!ValidList(action)) return 1;
  if (!Importing(action)) {
    WriteLiveCount(action, DomainCount(action));
    return 1;
  }
  ImportCopy().action = -1;
  if (FinishImportCopy(action, DomainCount(action)) == 1) return 1;
  // The list file is as it was before the import: the map and counts go back to it too.
  ReportListWriteFailure(action, errno);
  RebuildDomainMap();
  return 0;
}

}  // namespace

int ImportBegin(int action) noexcept {
  AbandonImport();
  ImportCopy().action = -1;
  if (!ValidList(action)) return 1;
  return OpenImport(action, StartImportCopy(action));
}

int ImportAdd(const char* given, int action) noexcept {
  if (given == nullptr) return 0;
  return ImportAddEntry(given, action, nullptr) == kListEntryAdded ? 1 : 0;
}

int ImportAddEntry(std::string_view given, int action, int* refusal) noexcept {
  char name[kDomainEntryMax + 1];  // the entry as the records hold it
  int why = 0;
  const int parsed = ParseListEntry(given, action, name, &why);
  if (refusal != nullptr) *refusal = why;
  return ImportAddParsed(name, parsed, action);
}

int ImportAddParsed(const char* name, int parsed, int action) noexcept {
  ImportCopyState& copy = ImportCopy();
  if (parsed != kListEntryAdded) return parsed;
  if (const int listed = CheckListEntry(name, action); listed != kListEntryAdded) return listed;
  if (Importing(action) && copy.failed) return kListEntryNotWritten;  // the import will be undone
  if (!MapDomain(name, action)) return kListEntryNotWritten;
  if (Importing(action)) {
    try {
      copy.pending += BuildRecords(name);
    } catch (...) {
      const std::lock_guard<std::mutex> writing(copy.copyWriting);
      FailImport(ENOMEM);
    }
  }
  CountDomainAdded(action);
  return kListEntryAdded;
}

int ImportEnd(int action) noexcept {
  const int ended = EndImport(action);
  SyncRenamedList();
  return ended;
}

int loadDomainsFromFile(int /*type*/) noexcept { return 1; }

int LoadDomainsFromFile2(const char* file, int type, const DomainCountReport& progress,
                         ImportTally* tally) noexcept {
  if (file == nullptr) return -1;
  std::FILE* input = std::fopen(file, "re");
  if (input == nullptr) return -2;
  const int added = ImportDomainStream(input, type, progress, tally);
  std::fclose(input);
  return added;
}

void ImportTally::Count(int result, int refusal, int lineNumber, std::string_view line) noexcept {
  switch (result) {
    case kListEntryAdded:
      ++added;
      return;
    case kListEntryOnThisList:
    case kListEntryOnOtherList:
      ++alreadyThere;
      return;
    case kListEntryRefused:
      if (refusal == kEntryNothing) return;  // a blank line
      break;
    default:
      break;
  }
  ++refused;
  if (refused > kImportReasonsKept) return;
  try {
    ListEntryOutcome outcome;
    outcome.result = result;
    outcome.refusal = refusal;
    const std::string shown(line.substr(0, 80));
    std::string why = DescribeListEntryOutcome(outcome, action, shown);
    if (why.rfind("refused: ", 0) == 0) why.erase(0, 9);
    reasons.push_back("line " + std::to_string(lineNumber) + ": " + why);
  } catch (...) {
  }
}

std::string ImportTally::Describe() const {
  std::string text = "added " + std::to_string(added) + ", already there " +
                     std::to_string(alreadyThere) + ", refused " + std::to_string(refused);
  for (const std::string& r : reasons) text += "\n  " + r;
  if (refused > static_cast<int64_t>(reasons.size())) {
    text += "\n  (and " + std::to_string(refused - static_cast<int64_t>(reasons.size())) +
            " more refused)";
  }
  return text;
}

int ImportDomainStream(std::FILE* input, int type, const DomainCountReport& progress,
                       ImportTally* tally) noexcept {
  struct stat info {};
  if (::fstat(::fileno(input), &info) == 0 && S_ISDIR(info.st_mode)) {
    return -2;  // a folder opens on this system but cannot be read as text
  }
  ImportCopyState& copy = ImportCopy();
  // Which steps hold the EngineLock: reserving map room and opening the import; each ImportAdd;
  // taking the pending records; the rename at the end. The copy of the old file, the writes of
  // the records to the copy, its flush to disk and the folder's flush after the rename happen
  // between them, without the lock.
  const std::lock_guard<std::mutex> importing(copy.importing);
  uint64_t listWrites = 0;
  {
    const int64_t bytes = S_ISREG(info.st_mode) ? info.st_size : 0;
    const EngineGuard guard(EngineLock());
    ReserveDomainMap(bytes / kImportBytesPerName);
    AbandonImport();
    copy.action = -1;
    copy.running = true;  // the copy being made is not left over from a crash
    if (ValidList(type)) listWrites = copy.listWrites[type];
  }
  if (ValidList(type)) {
    const int fd = StartImportCopy(type);
    const int error = errno;
    const EngineGuard guard(EngineLock());
    copy.running = false;
    int begun = 0;
    if (copy.listWrites[type] == listWrites) {
      errno = error;
      begun = OpenImport(type, fd);
    } else {  // the list changed while it was copied: copy it again, now under the lock
      if (fd >= 0) ::close(fd);
      begun = ImportBegin(type);
    }
    if (begun != 1) return -3;
    copy.running = true;
  }
  int added = 0;
  int lineNumber = -1;
  char line[kImportLineBuffer];
  std::string batch;  // swapped with pending, so that neither allocates after the first
  // One step's lines, end to end in `text`: where each starts, its length, its number, and what
  // ParseListEntry read from it (before the lock is taken).
  struct StepLine {
    size_t offset;
    size_t length;
    int number;
    int parsed;
    int refusal;
    char entry[kDomainEntryMax + 1];
  };
  std::string text;
  std::vector<StepLine> lines;
  std::vector<int32_t> counts;  // the list's count after each line due a progress report
  try {
    batch.reserve(2 * kImportWriteBytes);
    text.reserve(kImportLinesPerStep * 64);
    lines.reserve(kImportLinesPerStep);
    counts.reserve(kImportLinesPerStep / kImportProgressEvery + 1);
  } catch (...) {
  }
  if (tally != nullptr) tally->action = type;
  for (bool ended = false; !ended;) {
    text.clear();
    lines.clear();
    counts.clear();
    try {
      while (lines.size() < kImportLinesPerStep) {
        std::memset(line, 0, sizeof line);
        if (std::fgets(line, kImportLineBuffer - 1, input) == nullptr) {
          ended = true;
          break;
        }
        ++lineNumber;
        if (line[0] == '#') continue;
        size_t length = std::strlen(line);
        for (int i = 0;
             i < 2 && length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'); ++i) {
          line[--length] = '\0';
        }
        lines.emplace_back();
        StepLine& l = lines.back();
        l.offset = text.size();
        l.length = length;
        l.number = lineNumber;
        text.append(line, length);
        l.parsed = ParseListEntry(std::string_view(line, length), type, l.entry, &l.refusal);
      }
    } catch (...) {
      ended = true;  // no memory for more lines: the import ends with those read
    }
    if (lines.empty()) continue;
    std::unique_lock<std::mutex> writing;
    int fd = -1;
    {
      const EngineGuard guard(EngineLock());
      for (const StepLine& l : lines) {
        const int result = ImportAddParsed(l.entry, l.parsed, type);
        if (result == kListEntryAdded) ++added;
        if (tally != nullptr) {
          tally->Count(result, l.refusal, l.number + 1,
                       std::string_view(text.data() + l.offset, l.length));
        }
        if (l.number % kImportProgressEvery == 0 && counts.size() < counts.capacity()) {
          counts.push_back(getDomainListCount2(type));
        }
      }
      if (Importing(type) && copy.pending.size() >= kImportWriteBytes) {
        writing = std::unique_lock<std::mutex>(copy.copyWriting);
        batch.swap(copy.pending);
        fd = copy.fd;
      }
    }
    if (writing.owns_lock()) {
      WriteToCopy(fd, batch);
      batch.clear();
      writing.unlock();
    }
    std::this_thread::sleep_for(kImportGiveWay);
    for (const int32_t count : counts) {
      if (!progress) break;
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
        writing = std::unique_lock<std::mutex>(copy.copyWriting);
        batch.swap(copy.pending);
        fd = copy.fd;
        count = DomainCount(type);
      }
    }
    if (writing.owns_lock()) SyncCopy(fd, batch, count);
  }
  int ended = 0;
  {
    const EngineGuard guard(EngineLock());
    copy.running = false;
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
  ForEachLiveName(list, [&](const char* name, off_t) {
    written = std::fputs(name, output) >= 0 && std::fputs("\r\n", output) >= 0;
    return written;
  });
  std::fclose(list);
  return std::fflush(output) == 0 && written ? 1 : -2;
}

}  // namespace qm
