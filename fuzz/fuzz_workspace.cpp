// fuzz_workspace.cpp: a temporary workspace for the file-reader fuzzers.
#include "fuzz/fuzz_workspace.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "engine/support/workspace.h"

namespace qm::fuzz {
namespace {
// The workspace folder, empty until the first MakeFuzzWorkspace call; being empty is what marks
// the workspace as not yet built, and the exit handler removes this path.
std::string g_folder;
}  // namespace

const std::string& MakeFuzzWorkspace() {
  // Later calls return the same folder without building it again, so each fuzzer's start-up and
  // test calls share one workspace.
  if (!g_folder.empty()) return g_folder;
  // mkdtemp rewrites the XXXXXX in place, so these must be writable arrays rather than string
  // literals.
  char folder[] = "/dev/shm/qm-fuzz-XXXXXX";
  char fallback[] = "/tmp/qm-fuzz-XXXXXX";
  const char* made = mkdtemp(folder);
  if (made == nullptr) made = mkdtemp(fallback);
  if (made == nullptr) abort();
  g_folder = made;
  // At normal exit the whole tree is removed; errors are dropped because nothing can act on them
  // then.
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  });
  if (BuildWorkspace(g_folder) != 1) abort();
  return g_folder;
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  // An empty input skips fwrite, so data need not point anywhere; "wb" has already truncated the
  // file to zero bytes.
  if (size > 0 && std::fwrite(data, 1, size, file) != size) abort();
  if (std::fclose(file) != 0) abort();
}

}  // namespace qm::fuzz
