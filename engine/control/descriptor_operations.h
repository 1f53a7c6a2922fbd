// descriptor_operations.h: the operations that read or write a file, over a descriptor that a
// client of the control socket opened with its own rights. The service never opens a path that
// a client names: these take the open descriptor instead and use it as it was handed over.
#pragma once

#include <cstdint>
#include <string>

#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "interface/operation_table.h"

namespace qm {

// Checks `fd` for an operation that reads (`use` kRead) or writes (kWrite) it: 1 usable; -2 not
// open, opened without that access (an O_PATH descriptor has none), or neither a regular file
// nor a pipe.
int CheckOperationDescriptor(int fd, FileUse use) noexcept;

// Bounds of an import through a descriptor, so that a client cannot keep one open, or make the
// service buffer its progress, without end.
struct DescriptorImportLimits {
  int64_t maxBytes = int64_t{256} << 20;  // a larger file, or a pipe giving more, is refused
  int pipeSilenceMs = 5000;               // a pipe silent this long is given up
  int pipeTotalMs = 60000;                // a pipe not ended within this is given up
  // Progress: a count is reported only when it changed; after the first eventsAtFullRate
  // reports, at most one per eventGapMs (and then the count the import ended with, when a
  // change went untold).
  int eventsAtFullRate = 256;
  int eventGapMs = 100;
  // Exports: a pipe that has not taken the whole report within this is given up (its reader
  // takes too little, too seldom); a pipe without room for 5 s is given up at once.
  int exportTotalMs = 600000;
};

// Sets the bounds for the imports and exports that follow (tests); DescriptorImportLimits{}
// restores them.
void SetDescriptorImportLimits(const DescriptorImportLimits& limits) noexcept;

// LoadDomainsFromFile2 reading `fd` from its current offset. Takes the EngineLock around each
// step itself (the caller must not hold it); `progress` gets the list's count as the import
// goes, coalesced as DescriptorImportLimits says. A pipe is read to its end first, within the
// limits. Names added, -2 unusable descriptor, a file or pipe past the limits, 0 before
// Initialize.
// `tally`, when given, counts what became of the lines (ImportTally).
int LoadDomainsFromDescriptor(int fd, int16_t type, const DomainCountReport& progress,
                              ImportTally* tally = nullptr) noexcept;

// The writing operations write to a pipe in pieces, waiting at most 5 s for room each time, so
// a reader that never reads holds up only its own call. The caller must not hold the lock.
//
// SaveDomainFile to `fd`, made in memory under the EngineLock and written after releasing it: 1,
// -1 the list file cannot be opened, -2 unusable descriptor or not all of the output written, 0
// before Initialize.
int SaveDomainFileToDescriptor(int fd, int16_t action) noexcept;

// GenLogHTML and GenLogCSV to `fd`, with their results; -2 unusable descriptor or not all of the
// output written, 0 before Initialize. They read the URL log through a read transaction of their
// own, after every row queued before the call is written, and write the report as they read it:
// without the EngineLock, in memory of one 64 KiB buffer whatever the size of the log.
int GenLogHTMLToDescriptor(int fd, const std::string& startDate, const std::string& endDate,
                           const std::string& ipAddress, int16_t type) noexcept;
int GenLogCSVToDescriptor(int fd, const std::string& startDate, const std::string& endDate,
                          const std::string& ipAddress, int16_t type) noexcept;

}  // namespace qm
