// make_fuzz_seeds.cpp: one seed input per capture: its IPv4 and IPv6 frames as raw-packet
// records.
// usage: make_fuzz_seeds OUTDIR FILE.pcap...
#include <cstdio>
#include <string>

#include "capture_file/pcap_reader.h"
#include "fuzz/fuzz_input.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_fuzz_seeds OUTDIR FILE.pcap...\n");
    return 2;
  }
  // Seeds are capped at 64 KiB each.
  constexpr size_t kMaxSeedBytes = 64 * 1024;
  for (int i = 2; i < argc; ++i) {
    const qm::PcapFile file = qm::ReadPcap(argv[i]);
    std::string seed;
    for (const qm::PcapFrame& f : file.frames) {
      // The first 14 bytes are taken as an Ethernet header with the EtherType in bytes 12 and 13;
      // a frame with no bytes past it is skipped.
      if (f.bytes.size() <= 14) continue;
      const bool ipv4 = f.bytes[12] == 0x08 && f.bytes[13] == 0x00;
      const bool ipv6 = f.bytes[12] == 0x86 && f.bytes[13] == 0xDD;
      if (!ipv4 && !ipv6) continue;
      // The check counts whole frames, header included, and stops the seed rather than skipping:
      // with 65,000 bytes kept, a 600-byte frame gives 65,600 > 65,536 and ends this file's seed.
      if (seed.size() + f.bytes.size() > kMaxSeedBytes) break;
      qm::fuzz::AppendRawRecord(&seed, f.bytes.data() + 14, f.bytes.size() - 14, ipv6);
    }
    std::string name = argv[i];
    // With no '/', find_last_of gives npos and npos + 1 wraps to 0, so the whole argument stays;
    // "caps/a.pcap" gives "a.pcap".
    name = name.substr(name.find_last_of('/') + 1);
    const std::string out = std::string(argv[1]) + "/" + name + ".seed";
    std::FILE* file2 = std::fopen(out.c_str(), "wb");
    if (file2 == nullptr) return 1;
    // The file is written even when empty, so a capture without IP frames still leaves a seed.
    std::fwrite(seed.data(), 1, seed.size(), file2);
    std::fclose(file2);
  }
  return 0;
}
