// descriptor_operations.cpp: list import and export and the reports over a client's descriptor.
#include "engine/control/descriptor_operations.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/control/engine_startup.h"
#include "engine/records/log_reports.h"
#include "engine/support/engine_lock.h"

namespace qm {
namespace {

// How long a pipe may stay without room (writing) or without data (reading) before the
// operation gives up on it; and the most an import takes from a pipe.
constexpr int kPipeWaitMs = 5000;
constexpr size_t kMaxPipeInput = 256u << 20;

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
// kPipeWaitMs, fails or exceeds kMaxPipeInput.
bool ReadPipe(int fd, std::string* out) noexcept {
  char chunk[PIPE_BUF];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, kPipeWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > kMaxPipeInput) return false;
    try {
      out->append(chunk, static_cast<size_t>(n));
    } catch (...) {
      return false;
    }
  }
}

// Writes `bytes` to `fd`: a pipe a piece at a time once it has room, waiting at most kPipeWaitMs
// for room each time. True when all was written.
bool WriteOut(int fd, const char* bytes, size_t length) noexcept {
  const bool pipe = IsPipe(fd);
  size_t done = 0;
  while (done < length) {
    size_t piece = length - done;
    if (pipe) {
      pollfd wait{fd, POLLOUT, 0};
      const int ready = ::poll(&wait, 1, kPipeWaitMs);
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
  const bool written = WriteOut(fd, bytes, length);
  std::free(bytes);
  if (!initialized) return 0;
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

int LoadDomainsFromDescriptor(int fd, int16_t type, const DomainCountReport& progress) noexcept {
  if (!EngineInitialized()) return 0;
  if (CheckOperationDescriptor(fd, FileUse::kRead) != 1) return -2;
  // A pipe is read whole first, with a bound on its silences, so a writer that never closes
  // it cannot keep the call open for ever.
  std::string piped;
  const bool pipe = IsPipe(fd);
  if (pipe && !ReadPipe(fd, &piped)) return -2;
  if (pipe && piped.empty()) return 0;  // nothing to add
  std::FILE* input = pipe ? ::fmemopen(piped.data(), piped.size(), "r") : StreamOver(fd, "r");
  if (input == nullptr) return -2;
  const int added = ImportDomainStream(input, type, progress);
  std::fclose(input);
  return added;
}

int SaveDomainFileToDescriptor(int fd, int16_t action) noexcept {
  return WriteThroughMemory(fd, [&](std::FILE* out) { return WriteDomainStream(out, action); });
}

int GenLogHTMLToDescriptor(int fd, const std::string& startDate, const std::string& endDate,
                           const std::string& ipAddress, int16_t type) noexcept {
  return WriteThroughMemory(fd, [&](std::FILE* out) {
    return WriteLogPage(out, startDate.c_str(), endDate.c_str(), ipAddress.c_str(), type);
  });
}

int GenLogCSVToDescriptor(int fd, const std::string& startDate, const std::string& endDate,
                          const std::string& ipAddress, int16_t type) noexcept {
  return WriteThroughMemory(fd, [&](std::FILE* out) {
    return WriteLogCsv(out, startDate.c_str(), endDate.c_str(), ipAddress.c_str(), type);
  });
}

}  // namespace qm
