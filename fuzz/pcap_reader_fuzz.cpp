// pcap_reader_fuzz.cpp: any bytes as a capture file (pcap or pcapng), read frame by frame.
#include <cstdlib>
#include <string>

#include "capture_file/pcap_reader.h"
#include "engine/support/workspace.h"
#include "fuzz/fuzz_workspace.h"

namespace {
// Caps the frames read from one input so that a single run stays short.
constexpr int kMaxFrames = 4096;
}  // namespace

// Builds the workspace once, before any input, so tempFolder exists for every test call.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::MakeFuzzWorkspace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qm::Workspace().tempFolder + "/input.pcap";
  qm::fuzz::WriteWholeFile(path, data, size);
  qm::PcapReader reader;
  if (!reader.Open(path)) {
    // A refused file must come with a message; a silent refusal is treated as a crash.
    if (reader.error().empty()) abort();
    return 0;
  }
  qm::PcapFrame frame;
  int result = 0;
  // Frame numbers must run 1, 2, 3 in reading order; the loop ends at the cap or at any result
  // other than 1.
  for (int n = 0; n < kMaxFrames && (result = reader.Next(&frame)) == 1; ++n) {
    if (frame.number != n + 1) abort();
  }
  // Only a failure (-1) must carry a message; any other result that ends the loop passes.
  if (result == -1 && reader.error().empty()) abort();
  return 0;
}
