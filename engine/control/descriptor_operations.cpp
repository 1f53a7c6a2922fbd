// descriptor_operations.cpp: list import and export and the reports over a client's descriptor.
#include "engine/control/descriptor_operations.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/control/engine_startup.h"
#include "engine/records/domain_list.h"
#include "engine/records/domain_list_file.h"
#include "engine/records/log_reports.h"
#include "engine/records/url_log.h"
#include "engine/support/engine_lock.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

// How long a pipe may stay without room (writing) before an export gives up on it.
constexpr int kPipeWaitMs = 5000;

struct DescriptorState {  // all this unit keeps between calls
  DescriptorImportLimits limits;
};
DescriptorState g_descriptors;

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool IsPipe(int fd) noexcept {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

// A stream over a duplicate of `fd`, so closing the stream leaves the caller's descriptor open.
std::FILE* StreamOver(int fd, const char* mode) noexcept {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  std::FILE* stream = ::fdopen(copy, mode);
  if (stream == nullptr) ::close(copy);
  return stream;
}

// Everything a pipe gives until its writer closes it: true; false when it stays silent for
// pipeSilenceMs, is not ended within pipeTotalMs (a trickle), fails or gives more than maxBytes.
bool ReadPipe(int fd, std::string* out) noexcept {
  const DescriptorImportLimits& limits = g_descriptors.limits;
  const Clock::time_point start = Clock::now();
  char chunk[PIPE_BUF];
  for (;;) {
    const int64_t left = limits.pipeTotalMs - MsSince(start);
    if (left <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    const int ready =
        ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, limits.pipeSilenceMs)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (static_cast<int64_t>(out->size() + static_cast<size_t>(n)) > limits.maxBytes) return false;
    try {
      out->append(chunk, static_cast<size_t>(n));
    } catch (...) {
      return false;
    }
  }
}

// Where an export goes: the descriptor, and the time by which a pipe must have taken it all.
struct ExportTarget {
  int fd;
  bool pipe;
  Clock::time_point deadline;
};

ExportTarget TargetOf(int fd) noexcept {
  return {fd, IsPipe(fd),
          Clock::now() + std::chrono::milliseconds(g_descriptors.limits.exportTotalMs)};
}

// Writes `bytes` to the target: a pipe a piece at a time once it has room, waiting at most
// kPipeWaitMs for room each time and never past the deadline, so a reader that takes a byte now
// and then cannot keep the call open for ever. True when all was written.
bool WriteOut(const ExportTarget& to, const char* bytes, size_t length) noexcept {
  const int fd = to.fd;
  size_t done = 0;
  while (done < length) {
    size_t piece = length - done;
    if (to.pipe) {
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(to.deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd wait{fd, POLLOUT, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, kPipeWaitMs)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (wait.revents & (POLLERR | POLLHUP))) return false;
      if (piece > PIPE_BUF) piece = PIPE_BUF;  // fits once the pipe signals room
    }
    const ssize_t n = ::write(fd, bytes + done, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Runs `write` on a memory stream with the EngineLock held, then hands the bytes to `fd` after
// the lock is released, so a reader that is slow (or never reads) holds up nothing but this
// call. The operation's result; 0 before Initialize; -2 when `fd` took not all the bytes.
template <typename Write>
int WriteThroughMemory(int fd, Write write) noexcept {
  if (CheckOperationDescriptor(fd, FileUse::kWrite) != 1) return -2;
  char* bytes = nullptr;
  size_t length = 0;
  std::FILE* memory = ::open_memstream(&bytes, &length);
  if (memory == nullptr) return -2;
  int result = 0;
  {
    const EngineGuard guard(EngineLock());
    result = EngineInitialized() ? write(memory) : 0;
  }
  std::fclose(memory);
  const bool initialized = EngineInitialized();
  const bool written = WriteOut(TargetOf(fd), bytes, length);
  std::free(bytes);
  if (!initialized) return 0;
  return written ? result : -2;
}

// A stdio stream whose buffer (kReportBuffer bytes) goes to `fd` through WriteOut.
constexpr size_t kReportBuffer = 64 * 1024;

ssize_t WriteCookie(void* cookie, const char* bytes, size_t length) {
  return WriteOut(*static_cast<const ExportTarget*>(cookie), bytes, length)
             ? static_cast<ssize_t>(length)
             : -1;
}

// `target` must outlive the stream.
std::FILE* StreamTo(ExportTarget* target) noexcept {
  cookie_io_functions_t functions{};
  functions.write = WriteCookie;
  std::FILE* stream = ::fopencookie(target, "w", functions);
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IOFBF, kReportBuffer);
  return stream;
}

// A report of the URL log to `fd`, read through a connection of its own and written as it is
// read, without the EngineLock at any time: the packets go on while it is made and its memory
// stays within one buffer. Every row queued before the call is in it. The workspace and the log's
// connection it looks at are set at start-up, before clients are served. The report's result; 0
// before Initialize; -2 when `fd` took not all the bytes.
template <typename Write>
int StreamReport(int fd, Write write) noexcept {
  if (CheckOperationDescriptor(fd, FileUse::kWrite) != 1) return -2;
  if (!EngineInitialized()) return 0;
  std::string path;
  try {
    path = Workspace().urlLogFile;
  } catch (...) {
    return -2;
  }
  const bool logOpen = UrlLogDatabase() != nullptr;
  FlushUrlLog();
  SqliteDb db;
  if (logOpen) db = OpenUrlLogReader(path);
  ExportTarget target = TargetOf(fd);
  std::FILE* out = StreamTo(&target);
  if (out == nullptr) return -2;
  // No connection: the query fails, as for a log not open.
  const int result = write(db.IsOpen() ? &db : nullptr, out);
  const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
  std::fclose(out);
  return written ? result : -2;
}

}  // namespace

int CheckOperationDescriptor(int fd, FileUse use) noexcept {
  if (fd < 0 || use == FileUse::kNone) return -2;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -2;
  if (flags & O_PATH) return -2;  // names a file without the right to read or write it
  const int access = flags & O_ACCMODE;
  if (use == FileUse::kRead && access != O_RDONLY && access != O_RDWR) return -2;
  if (use == FileUse::kWrite && access != O_WRONLY && access != O_RDWR) return -2;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return -2;
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) return -2;
  return 1;
}

void SetDescriptorImportLimits(const DescriptorImportLimits& limits) noexcept {
  g_descriptors.limits = limits;
}

int LoadDomainsFromDescriptor(int fd, int16_t type, const DomainCountReport& progress,
                              ImportTally* tally) noexcept {
  if (!EngineInitialized()) return 0;
  if (CheckOperationDescriptor(fd, FileUse::kRead) != 1) return -2;
  const DescriptorImportLimits limits = g_descriptors.limits;
  // A pipe is read whole first, within bounds of size, silence and time, so a writer that
  // never closes it (or trickles) cannot keep the call open for ever. A file is refused when
  // larger than the bound (a sparse file costs its writer nothing).
  std::string piped;
  const bool pipe = IsPipe(fd);
  if (pipe && !ReadPipe(fd, &piped)) return -2;
  if (pipe && piped.empty()) return 0;  // nothing to add
  struct stat info {};
  if (!pipe && (::fstat(fd, &info) != 0 || info.st_size > limits.maxBytes)) return -2;
  std::FILE* input = pipe ? ::fmemopen(piped.data(), piped.size(), "r") : StreamOver(fd, "r");
  if (input == nullptr) return -2;
  // Each report becomes a frame the client's call gathers: only counts that changed, and
  // after the first ones at most one per eventGapMs.
  int reported = 0;
  int32_t lastReported = -1;
  Clock::time_point reportedAt{};
  bool held = false;  // a changed count went untold
  DomainCountReport coalesced;
  if (progress) {
    coalesced = [&](int action, int32_t count) {
      if (count == lastReported) return;
      if (reported >= limits.eventsAtFullRate &&
          Clock::now() - reportedAt < std::chrono::milliseconds(limits.eventGapMs)) {
        held = true;
        return;
      }
      ++reported;
      lastReported = count;
      reportedAt = Clock::now();
      progress(action, count);
    };
  }
  const int added = ImportDomainStream(input, type, coalesced, tally);
  std::fclose(input);
  if (held && ValidList(type)) {  // the count the import ended with, unless already told
    int32_t count = 0;
    {
      const EngineGuard guard(EngineLock());
      count = getDomainListCount2(type);
    }
    try {
      if (count != lastReported) progress(type, count);
    } catch (...) {
    }
  }
  return added;
}

int SaveDomainFileToDescriptor(int fd, int16_t action) noexcept {
  return WriteThroughMemory(fd, [&](std::FILE* out) { return WriteDomainStream(out, action); });
}

int GenLogHTMLToDescriptor(int fd, const std::string& startDate, const std::string& endDate,
                           const std::string& ipAddress, int16_t type) noexcept {
  return StreamReport(fd, [&](SqliteDb* db, std::FILE* out) {
    return StreamLogPage(db, out, startDate.c_str(), endDate.c_str(), ipAddress.c_str(), type);
  });
}

int GenLogCSVToDescriptor(int fd, const std::string& startDate, const std::string& endDate,
                          const std::string& ipAddress, int16_t type) noexcept {
  return StreamReport(fd, [&](SqliteDb* db, std::FILE* out) {
    return StreamLogCsv(db, out, startDate.c_str(), endDate.c_str(), ipAddress.c_str(), type);
  });
}

}  // namespace qm
