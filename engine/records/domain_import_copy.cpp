// domain_import_copy.cpp: the import copy of a list file and the lock shared by its writers.
#include "engine/records/domain_import_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/records/domain_list_file.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

// The records an import makes are written to its copy this many bytes at a time (room reserved
// for two batches).
constexpr size_t kImportWriteBytes = 4096;

// One state serves both lists, so at most one import copy is open at a time, and `action` says
// which list it belongs to.
ImportCopyState g_copy;

// Writes the pending records to the copy. Caller holds the EngineLock and copyWriting.
void WritePending() noexcept {
  // With no copy open, the pending records are dropped, not kept for later.
  if (g_copy.fd >= 0) WriteToCopy(g_copy.fd, g_copy.pending);
  g_copy.pending.clear();
}

}  // namespace

ImportCopyState& ImportCopy() noexcept { return g_copy; }

std::string ImportCopyPath(int action) { return DomainListPath(action) + ".import"; }

// Both must hold, so setting `action` to -1 ends the import for every writer even while the
// descriptor is still open.
bool Importing(int action) noexcept { return g_copy.fd >= 0 && g_copy.action == action; }

std::string WritableListPath(int action) {
  return Importing(action) ? ImportCopyPath(action) : DomainListPath(action);
}

void FailImport(int error) noexcept {
  // Only the first error is kept: FailImport(ENOSPC) and then FailImport(EIO) leaves ENOSPC. A
  // zero error becomes EIO, so a failed import always has a nonzero reason.
  if (!g_copy.failed) g_copy.error = error != 0 ? error : EIO;
  g_copy.failed = true;
}

void WriteToCopy(int fd, const std::string& bytes) noexcept {
  // Once the import has failed it will be undone, so later writes are skipped. `unsynced` is set
  // before the write, so even a partial write counts as not yet flushed.
  if (bytes.empty() || g_copy.failed) return;
  g_copy.unsynced = true;
  if (!WriteAtEnd(fd, bytes.data(), bytes.size())) FailImport(errno);
}

std::unique_lock<std::mutex> HoldListFile(int action) noexcept {
  // Counted first, so an import that copied this list without the lock sees the count move and
  // copies it again under the lock.
  ++g_copy.listWrites[action];
  // The exchange clears the flag atomically, so only one caller flushes the folder for a given
  // rename.
  if (g_copy.folderUnsynced.exchange(false)) {
    try {
      SyncFolder(DomainListFolder());
    } catch (...) {
    }
  }
  std::unique_lock<std::mutex> held;
  if (Importing(action)) {
    // Waits for the import thread if it is writing a batch between its steps, then writes the
    // pending records before the caller's change, so the copy keeps their order.
    held = std::unique_lock<std::mutex>(g_copy.copyWriting);
    WritePending();
  }
  return held;
}

std::unique_lock<std::mutex> HoldEmptiedListFile(int action) noexcept {
  // Cleared before HoldListFile, so WritePending writes none of the records made before the clear.
  if (Importing(action)) g_copy.pending.clear();  // made before the clear
  std::unique_lock<std::mutex> held = HoldListFile(action);
  if (Importing(action) && !g_copy.failed) {
    const uint8_t header[kDomainHeaderSize] = {};
    g_copy.unsynced = true;
    // The copy becomes a bare zero header, the same as an emptied list file, and the import goes
    // on appending after it.
    if (::ftruncate(g_copy.fd, 0) != 0 ||
        !WriteAtEnd(g_copy.fd, reinterpret_cast<const char*>(header), sizeof header)) {
      FailImport(errno);
    }
  }
  return held;
}

void AbandonImport() noexcept {
  g_copy.pending.clear();
  if (g_copy.fd < 0) return;
  const std::lock_guard<std::mutex> writing(g_copy.copyWriting);
  ::close(g_copy.fd);
  g_copy.fd = -1;
  try {
    ::unlink(ImportCopyPath(g_copy.action).c_str());
  } catch (...) {
  }
}

void RemoveLeftoverImportCopies() noexcept {
  // Covers lists 0 and 1, and stops as soon as an import is open or running.
  for (int action = 0; action < 2 && g_copy.fd < 0 && !g_copy.running; ++action) {
    try {
      ::unlink(ImportCopyPath(action).c_str());
    } catch (...) {
    }
  }
}

int StartImportCopy(int action) noexcept {
  try {
    std::FILE* list = OpenListFile(action, O_RDONLY, "rb");
    if (list == nullptr) return -1;
    const std::string copyPath = ImportCopyPath(action);
    ::unlink(copyPath.c_str());
    std::FILE* copy = CreateEngineFile(copyPath);
    bool ok = copy != nullptr;
    struct stat info {};
    ok = ok && ::fstat(::fileno(list), &info) == 0;
    int error = errno;
    off_t left = ok ? RecordsEnd(info.st_size) : 0;
    char buffer[65536];
    while (ok && left > 0) {
      const size_t want =
          left < static_cast<off_t>(sizeof buffer) ? static_cast<size_t>(left) : sizeof buffer;
      const size_t got = std::fread(buffer, 1, want, list);
      if (got == 0) break;
      if (std::fwrite(buffer, 1, got, copy) != got) {
        // A short fwrite may leave errno at 0; ENOSPC then stands in as the reason.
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
    int fd = ok ? OpenEngineFile(copyPath, O_WRONLY) : -1;
    // A list file cut inside its header gives a copy with the whole header (zeros past the cut),
    // so the records appended to it start where the records of a list file start.
    if (fd >= 0 && info.st_size < kDomainHeaderSize && ::ftruncate(fd, kDomainHeaderSize) != 0) {
      error = errno;
      ok = false;
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      if (ok) error = errno;
      ::unlink(copyPath.c_str());
      // ENOENT is turned into EIO because OpenImport reads ENOENT as "the list file is missing"
      // and would begin a memory-only import instead of failing.
      errno = error != ENOENT ? error : EIO;
      return -1;
    }
    return fd;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int OpenImport(int action, int fd) noexcept {
  if (fd < 0) {
    // With no list file there is no copy and Importing stays false, so the names live in memory
    // only.
    if (errno == ENOENT) return 1;
    ReportListWriteFailure(action, errno);
    return 0;
  }
  try {
    g_copy.pending.reserve(2 * kImportWriteBytes);
  } catch (...) {
  }
  const std::lock_guard<std::mutex> writing(g_copy.copyWriting);
  g_copy.fd = fd;
  g_copy.action = action;
  g_copy.failed = false;
  g_copy.error = 0;
  g_copy.unsynced = true;
  // Setting -1 makes FinishImportCopy's count comparison true until a sync records a real count.
  g_copy.countOnDisk = -1;
  return 1;
}

void SyncCopy(int fd, const std::string& batch, int32_t liveCount) noexcept {
  WriteToCopy(fd, batch);
  if (g_copy.failed) return;
  if (!PutLiveCount(fd, liveCount) || ::fsync(fd) != 0) {
    FailImport(errno);
    return;
  }
  // FinishImportCopy uses these two fields to skip a second flush when nothing changed since this
  // one.
  g_copy.unsynced = false;
  g_copy.countOnDisk = liveCount;
}

// The copy is flushed here only when something reached it after the import thread's last flush,
// which is rare.
int FinishImportCopy(int action, int32_t liveCount) noexcept {
  const std::lock_guard<std::mutex> writing(g_copy.copyWriting);
  const int fd = g_copy.fd;
  // The descriptor is cleared first, so Importing is false from here on and later writers go to
  // the list file, whether or not the finish succeeds.
  g_copy.fd = -1;
  WriteToCopy(fd, g_copy.pending);
  g_copy.pending.clear();
  // For example, the import thread synced with 500, then addDomain added one name under the lock:
  // `unsynced` is set and the count is 501, so the copy is flushed again.
  if (g_copy.unsynced || g_copy.countOnDisk != liveCount) SyncCopy(fd, std::string(), liveCount);
  bool ok = !g_copy.failed;
  int error = ok ? 0 : g_copy.error;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  try {
    const std::string copyPath = ImportCopyPath(action);
    if (ok && ::rename(copyPath.c_str(), DomainListPath(action).c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (ok) {
      ++g_copy.listWrites[action];
      g_copy.folderUnsynced = true;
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

void SyncRenamedList() noexcept {
  if (!g_copy.folderUnsynced) return;
  try {
    SyncFolder(DomainListFolder());
  } catch (...) {
  }
  g_copy.folderUnsynced = false;
}

void ResetImportCopy() noexcept {
  // The copy is abandoned while `action` still names its list, so the right ".import" file is
  // removed.
  AbandonImport();
  g_copy.action = -1;
  g_copy.running = false;
  g_copy.failed = false;
  g_copy.error = 0;
  g_copy.unsynced = false;
  g_copy.countOnDisk = -1;
  g_copy.folderUnsynced = false;
}

}  // namespace qm
