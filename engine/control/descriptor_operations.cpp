// descriptor_operations.cpp: list import and export and the reports over a client's descriptor.
#include "engine/control/descriptor_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine/control/engine_startup.h"
#include "engine/records/log_reports.h"
#include "engine/support/engine_lock.h"

namespace qm {
namespace {

// A stream over a duplicate of `fd`, so closing the stream leaves the caller's descriptor open.
std::FILE* StreamOver(int fd, const char* mode) noexcept {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  std::FILE* stream = ::fdopen(copy, mode);
  if (stream == nullptr) ::close(copy);
  return stream;
}

// The argument row of an operation with its file argument's place checked for nothing.
int CheckOtherArguments(const OperationSpec& op, std::span<const DispatchValue> args) noexcept {
  if (static_cast<int>(args.size()) != op.argumentCount) return kDispatchWrongCount;
  for (int i = 0; i < op.argumentCount; ++i) {
    if (op.arguments[i].file != FileUse::kNone) continue;
    if (args[i].type != op.arguments[i].type) return kDispatchWrongType;
    if (args[i].type == ValueType::kI2 &&
        (args[i].number < INT16_MIN || args[i].number > INT16_MAX)) {
      return kDispatchValueOutOfRange;
    }
  }
  return kDispatchOk;
}

}  // namespace

int CheckOperationDescriptor(int fd, FileUse use) noexcept {
  if (fd < 0 || use == FileUse::kNone) return -2;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -2;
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
  std::FILE* input = StreamOver(fd, "r");
  if (input == nullptr) return -2;
  const int added = ImportDomainStream(input, type, progress);
  std::fclose(input);
  return added;
}

int SaveDomainFileToDescriptor(int fd, int16_t action) noexcept {
  const EngineGuard guard(EngineLock());
  if (!EngineInitialized()) return 0;
  if (CheckOperationDescriptor(fd, FileUse::kWrite) != 1) return -2;
  std::FILE* output = StreamOver(fd, "w");
  if (output == nullptr) return -2;
  const int result = WriteDomainStream(output, action);
  std::fclose(output);
  return result;
}

int GenLogHTMLToDescriptor(int fd, const std::string& startDate, const std::string& endDate,
                           const std::string& ipAddress, int16_t type) noexcept {
  const EngineGuard guard(EngineLock());
  if (!EngineInitialized()) return 0;
  if (CheckOperationDescriptor(fd, FileUse::kWrite) != 1) return -2;
  std::FILE* output = StreamOver(fd, "w");
  if (output == nullptr) return -2;
  const int result =
      WriteLogPage(output, startDate.c_str(), endDate.c_str(), ipAddress.c_str(), type);
  std::fclose(output);
  return result;
}

int GenLogCSVToDescriptor(int fd, const std::string& startDate, const std::string& endDate,
                          const std::string& ipAddress, int16_t type) noexcept {
  const EngineGuard guard(EngineLock());
  if (!EngineInitialized()) return 0;
  if (CheckOperationDescriptor(fd, FileUse::kWrite) != 1) return -2;
  std::FILE* output = StreamOver(fd, "w");
  if (output == nullptr) return -2;
  const int result =
      WriteLogCsv(output, startDate.c_str(), endDate.c_str(), ipAddress.c_str(), type);
  std::fclose(output);
  return result;
}

int InvokeDescriptorOperation(int32_t dispid, std::span<const DispatchValue> args, int fd,
                              const DomainCountReport& progress, DispatchValue* result) noexcept {
  const OperationSpec* op = FindOperation(dispid);
  if (op == nullptr) return kDispatchUnknownId;
  if (const int checked = CheckOtherArguments(*op, args); checked != kDispatchOk) return checked;
  auto i2 = [&](int i) { return static_cast<int16_t>(args[i].number); };
  auto text = [&](int i) -> const std::string& { return args[i].text; };
  int r = 0;
  switch (dispid) {
    case 11: r = GenLogHTMLToDescriptor(fd, text(1), text(2), text(3), i2(4)); break;
    case 12: r = GenLogCSVToDescriptor(fd, text(1), text(2), text(3), i2(4)); break;
    case 17: r = LoadDomainsFromDescriptor(fd, i2(1), progress); break;
    case 18: r = SaveDomainFileToDescriptor(fd, i2(1)); break;
    default: return kDispatchUnknownId;
  }
  if (result != nullptr) *result = DispatchValue::I2(static_cast<int16_t>(r));
  return kDispatchOk;
}

}  // namespace qm
