// body_files.cpp: removing a flow's body files and held segments, one record or all at once.
#include "engine/proto/http/body_files.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "engine/proto/http/body_capture.h"
#include "engine/proto/http/body_keep.h"
#include "engine/support/block_pool.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

struct BodyFilesState {                         // all this unit keeps between calls
  std::string bodyPath;                         // reused by BodyFilePath; grows once per workspace
  std::array<uint8_t, kMaxFlows> wasCleaned{};  // RemoveAllBodyFiles: records cleaned before
};
BodyFilesState& State() noexcept { return UnitState<BodyFilesState>(EngineUnit::kBodyFiles); }

void RemoveFile(const char* path) noexcept { ::unlink(path); }

// The flow number of a body file name ("%06d.gz" or "%06d.dechunked.gz"), or -1.
int BodyFileNumber(const char* name) noexcept {
  int number = 0;
  for (int i = 0; i < 6; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    number = number * 10 + (name[i] - '0');
  }
  const bool body =
      std::strcmp(name + 6, ".gz") == 0 || std::strcmp(name + 6, ".dechunked.gz") == 0;
  return body && number < kMaxFlows ? number : -1;
}

// Returns the flow's held segments to the block pool.
void FreeHeldSegments(BodyFlow& body) noexcept {
  while (body.heldSegments != nullptr) {
    HeldSegment* next = body.heldSegments->next;
    ZenFree(body.heldSegments);
    body.heldSegments = next;
  }
}

}  // namespace

void RemoveBodyFiles(FlowRecord* flow) noexcept {
  ReleaseBodyKeep(FlowNumber(flow));
  BodyFlow& body = BodyFlows()[flow];
  if (body.filesCleaned != 0) return;
  FreeHeldSegments(body);
  if (!Workspace().tempFolder.empty()) {  // no workspace yet: no body files either
    const int number = FlowNumber(flow);
    RemoveFile(BodyFilePath(number, false));
    RemoveFile(BodyFilePath(number, true));
  }
  body.filesCleaned = 1;
}

void RemoveAllBodyFiles() noexcept {
  ReleaseAllBodyKeeps();
  std::array<uint8_t, kMaxFlows>& wasCleaned = State().wasCleaned;
  for (int32_t n = 0; n < kMaxFlows; ++n) {
    BodyFlow& body = BodyFlows().At(n);
    wasCleaned[static_cast<size_t>(n)] = body.filesCleaned;
    if (body.filesCleaned != 0) continue;
    FreeHeldSegments(body);
    body.filesCleaned = 1;
  }
  const std::string& folder = Workspace().tempFolder;
  if (folder.empty()) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int number = BodyFileNumber(entry->d_name);
    if (number < 0 || wasCleaned[static_cast<size_t>(number)] != 0) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

const char* BodyFilePath(int flowNumber, bool dechunked) noexcept {
  char name[32];
  std::snprintf(name, sizeof name, dechunked ? "/%06d.dechunked.gz" : "/%06d.gz", flowNumber);
  const std::string& folder = Workspace().tempFolder;
  try {
    State().bodyPath.assign(folder).append(name);  // no allocation once the buffer has grown
  } catch (...) {
    State().bodyPath.clear();
  }
  return State().bodyPath.c_str();
}

void* NewBodyFilesState() { return new BodyFilesState(); }

void FreeBodyFilesState(void* state) noexcept { delete static_cast<BodyFilesState*>(state); }

}  // namespace qm
