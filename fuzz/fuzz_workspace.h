// fuzz_workspace.h: the engine workspace the file-reader fuzzers write their inputs into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::fuzz {

// Creates a temporary folder (in memory where the system offers one), builds the engine's
// workspace in it and removes it when the process ends. Returns the folder; aborts on failure.
const std::string& MakeFuzzWorkspace();

// Replaces `path` with exactly `size` bytes of `data`; aborts when the file cannot be written.
void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace qm::fuzz
