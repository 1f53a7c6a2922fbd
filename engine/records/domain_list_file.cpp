// domain_list_file.cpp: list file paths, records, appends and the header's count.
#include "engine/records/domain_list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/support/byte_order.h"
#include "engine/support/messages.h"
#include "engine/support/workspace.h"

namespace qm {

// Length counts the "=" as well, so a plain name may have 254 characters and an exact-only one 253
// after its "=".
int IsValidDomainName(const char* name) noexcept {
  if (name == nullptr) return 0;
  int length = 0;
  if (name[0] == '=') {  // an exact-only entry
    ++name;
    ++length;
  }
  // With a leading "=", this tests the character after it, so "=" alone and "=.x" are refused.
  if (name[0] == '\0' || name[0] == '.') return 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    if (length >= kDomainEntryMax) return 0;
    const char c = *p;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '_' && c != '.') return 0;
    // The p > name test keeps p[-1] inside the name proper, never on the skipped "=", and rejects
    // "..".
    if (c == '.' && p > name && p[-1] == '.') return 0;
  }
  return 1;
}

std::string DomainListPath(int action) {
  return Workspace().domainBase + "." + std::to_string(action);
}

std::string DomainListFolder() {
  const std::string base = Workspace().domainBase;
  const size_t slash = base.rfind('/');
  // Everything up to and including the last "/" of the base; "." when the base holds no "/".
  return slash == std::string::npos ? std::string(".") : base.substr(0, slash + 1);
}

bool LiveName(const DomainRecord& record, const char** name) noexcept {
  // The NUL check keeps IsValidDomainName's scan inside the 64 bytes; a long entry's ">" or "+"
  // first byte fails the name test, so its records are never live names here.
  if (record[0] == '#' || std::memchr(record, 0, kDomainRecordSize) == nullptr) return false;
  *name = reinterpret_cast<const char*>(record);
  return IsValidDomainName(*name) == 1;
}

std::string BuildRecords(const char* name) {
  const size_t length = std::strlen(name);
  // Up to 63 characters fit one record with at least one NUL left.
  if (length <= static_cast<size_t>(kDomainNameMax)) {
    std::string record(kDomainRecordSize, '\0');
    std::memcpy(record.data(), name, length);
    return record;
  }
  constexpr size_t kPart = kDomainRecordSize - 1;
  std::string records;
  records.reserve((length / kPart + 2) * kDomainRecordSize);
  // Each record holds a marker and 63 characters. For a 100-character entry: ">" with 63, then "+"
  // with 37 and NUL padding. For 126 characters the second record is full, so from reaches 126 and
  // a third record holding "+" alone ends the entry.
  for (size_t from = 0; from <= length; from += kPart) {
    std::string record(kDomainRecordSize, '\0');
    record[0] = from == 0 ? '>' : '+';
    const size_t n = std::min(kPart, length - from);
    std::memcpy(record.data() + 1, name + from, n);
    records += record;
    if (from > 0 && n < kPart) break;  // this one holds the NUL that ends the entry
  }
  return records;
}

off_t RecordsEnd(off_t size) noexcept {
  // A file cut inside its header gets its header back (zeros) before the first record.
  if (size <= kDomainHeaderSize) return kDomainHeaderSize;
  // A trailing partial record is dropped: 714 bytes gives 714 - (202 % 64) = 704.
  return size - (size - kDomainHeaderSize) % kDomainRecordSize;
}

std::FILE* OpenExistingFile(const std::string& path, int flags, const char* mode) noexcept {
  const int fd = OpenEngineFile(path, flags);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);  // "make writable": the owner's read and write bits
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) ::close(fd);
  return file;
}

std::FILE* OpenListFile(int action, int flags, const char* mode) noexcept {
  try {
    return OpenExistingFile(DomainListPath(action), flags, mode);
  } catch (...) {
    return nullptr;
  }
}

// The copy an import writes is not opened for appending, as the header's count is written in
// place: each write seeks to the end first.
bool WriteAtEnd(int fd, const char* data, size_t size) noexcept {
  // Needed because the descriptor has no O_APPEND; the header count is written in place elsewhere.
  if (::lseek(fd, 0, SEEK_END) < 0) return false;
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A zero-byte write sets no errno, so it is reported as ENOSPC.
      if (wrote == 0) errno = ENOSPC;
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

int AppendRecord(const std::string& path, const std::string& records) noexcept {
  const int fd = OpenEngineFile(path, O_RDWR);
  // Only a missing file gives 0; any other open failure gives -1 with errno set.
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  ::fchmod(fd, 0600);
  struct stat info {};
  int result = -1;
  if (::fstat(fd, &info) == 0) {
    const off_t end = RecordsEnd(info.st_size);
    // Writing at RecordsEnd overwrites any piece of a record left by an earlier cut write; a short
    // write counts as failure.
    if (::pwrite(fd, records.data(), records.size(), end) == static_cast<ssize_t>(records.size()) &&
        ::fsync(fd) == 0) {
      result = 1;
    } else {
      const int error = errno != 0 ? errno : ENOSPC;
      // Cutting back to `end` removes whatever part of these records reached the file; the saved
      // error survives the truncate and fsync.
      if (::ftruncate(fd, end) == 0) ::fsync(fd);
      errno = error;
    }
  }
  // close may change errno, so the cause is kept for the caller.
  const int error = errno;
  ::close(fd);
  errno = error;
  return result;
}

bool PutLiveCount(int fd, int32_t liveCount) noexcept {
  uint8_t bytes[4];
  WriteLittleEndian32(bytes, static_cast<uint32_t>(liveCount));
  return ::pwrite(fd, bytes, sizeof bytes, kDomainLiveCountOffset) ==
         static_cast<ssize_t>(sizeof bytes);
}

void WriteLiveCount(int action, int32_t liveCount) noexcept {
  std::FILE* file = OpenListFile(action, O_WRONLY, "wb");  // fdopen never truncates
  if (file == nullptr) return;
  PutLiveCount(::fileno(file), liveCount);
  std::fclose(file);
}

void MeasureList(int action, int64_t* nameBytes, int64_t* names) noexcept {
  std::FILE* file = OpenListFile(action, O_RDONLY, "rb");
  if (file == nullptr) return;
  if (std::fseek(file, kDomainHeaderSize, SEEK_SET) == 0) {
    DomainRecord record;
    while (std::fread(record, 1, sizeof record, file) == sizeof record) {
      // Unlike LiveName, this counts a long entry's ">" record and invalid records too, so its
      // totals can exceed what a load maps; strnlen caps a record with no NUL at 64 bytes.
      if (record[0] == '#' || record[0] == '+') continue;  // deleted, or a long entry's rest
      *nameBytes += static_cast<int64_t>(strnlen(reinterpret_cast<const char*>(record), 64));
      ++*names;
    }
  }
  std::fclose(file);
}

void ReportListWriteFailure(int action, int error) noexcept {
  // Building the message can throw; the catch keeps this noexcept function from terminating.
  try {
    ShowMessage("Unable to write the domain list file " + DomainListPath(action) + ": " +
                std::strerror(error));
  } catch (...) {
  }
}

}  // namespace qm
