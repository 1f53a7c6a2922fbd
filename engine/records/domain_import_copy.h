// domain_import_copy.h: the copy of a list file that a bulk import writes, and the protocol by
// which every writer of a list file shares it with an import.
//
// A bulk import writes a copy of the list file ("<list file>.import") and puts it in place of the
// list file only when the whole import reached the disk, so a crash or a full disk in the middle
// leaves the list file as it was before the import.
//
// The import keeps the EngineLock free of disk work: it copies the old file before it takes the
// lock, ImportAdd only appends records to `pending`, and the import thread writes them to the
// copy and flushes the copy between its steps. The copy's descriptor is written by one thread at
// a time, the holder of `copyWriting`: the import thread while it writes without the EngineLock,
// or an operation that changes the copy under the EngineLock (add, delete, clear during an
// import), which first writes the pending records itself so that they stay in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qm {

// Owned by this unit; the import operations (domain_import.cpp) reach it through ImportCopy().
struct ImportCopyState {
  uint64_t listWrites[2] = {0, 0};  // changes written to each list (or to its import copy)
  int fd = -1;                      // the copy, open for writing between ImportBegin and ImportEnd
  int action = -1;                  // the list being imported into, -1 none
  bool running = false;             // ImportDomainStream is between its first and last step
  std::string pending;              // records ImportAdd made, not yet written to the copy
  // Guarded by copyWriting:
  std::atomic<bool> failed{false};  // a write to the copy failed: the import will be undone
  int error = 0;                    // why
  bool unsynced = false;            // bytes written to the copy and not yet flushed to disk
  int64_t countOnDisk = -1;         // the liveCount the copy's header holds on disk
  // A list file was renamed into place and its folder not yet flushed: an operation that writes
  // a list before the import flushed the folder flushes it itself, so it is not lost with it.
  std::atomic<bool> folderUnsynced{false};
  std::mutex copyWriting;  // taken after the EngineLock, never before it
  std::mutex importing;    // one ImportDomainStream at a time; taken before the EngineLock
};
ImportCopyState& ImportCopy() noexcept;

// "<list file>.import".
std::string ImportCopyPath(int action);

// True while an import into list `action` has its copy open.
bool Importing(int action) noexcept;

// Called under the EngineLock before an operation writes list `action`: while the returned lock
// lives, the file WritableListPath names is the caller's alone (the copy, with the pending
// records written first). Also flushes a folder that still holds an unflushed rename, and counts
// the change so that an import copying the list without the lock sees it.
std::unique_lock<std::mutex> HoldListFile(int action) noexcept;

// HoldListFile for an operation that empties list `action`: the records the import made before
// are dropped and the copy is emptied to a bare header, so that the import goes on into an
// emptied copy and what it adds after the clear stays.
std::unique_lock<std::mutex> HoldEmptiedListFile(int action) noexcept;

// The file that changes of list `action` go to: the import copy while an import into that list is
// open, else the list file. Caller holds the lock HoldListFile returned.
std::string WritableListPath(int action);

// Notes a failed write to the copy; the import will be undone. Caller holds copyWriting.
void FailImport(int error) noexcept;

// Writes `bytes` to the end of the copy `fd`. Caller holds copyWriting (and need not hold the
// EngineLock).
void WriteToCopy(int fd, const std::string& bytes) noexcept;

// Closes and removes an open import copy; the import goes on in memory only.
void AbandonImport() noexcept;

// Removes copies left by an import that never finished (the process ended in the middle), unless
// an import is open or running now.
void RemoveLeftoverImportCopies() noexcept;

// Copies the whole records of list file `action` into a new import copy, open for writing.
// Returns the copy's descriptor; -1 with errno ENOENT when the list file is missing, another errno
// when the copy could not be made. Needs no lock: the caller checks listWrites for changes made
// to the list meanwhile.
int StartImportCopy(int action) noexcept;

// Makes `fd` (from StartImportCopy, or -1 with errno as it left it) the copy of an import into
// list `action`. Returns 1 begun (a missing list file makes the names memory-only); 0 the copy
// could not be made (message shown). Caller holds the EngineLock; no import is open.
int OpenImport(int action, int fd) noexcept;

// Writes `batch` and the header's `liveCount` to the copy and flushes it to disk. Caller holds
// copyWriting; the EngineLock is not needed.
void SyncCopy(int fd, const std::string& batch, int32_t liveCount) noexcept;

// Renames the import copy of list `action` over its list file, with `liveCount` set; the folder
// is left for the caller to flush (folderUnsynced is set). Returns 1 done; 0 failed (errno says
// why; the copy is removed and the list file is as it was). Caller holds the EngineLock.
int FinishImportCopy(int action, int32_t liveCount) noexcept;

// Flushes the folder of a list file renamed by FinishImportCopy unless an operation did it
// already.
void SyncRenamedList() noexcept;

// No import open or running, nothing pending or failed (tests, and the lists' start state).
void ResetImportCopy() noexcept;

}  // namespace qm
