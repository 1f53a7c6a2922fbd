// pcap_reader.h: frames of a pcap or pcapng capture file as Ethernet frames, for `quillmesh
// replay`, tests and benchmarks. The file format is told by its magic number, not its name.
// Link types: Ethernet; Linux cooked captures (v1 and v2), BSD loopback (0 and 108) and bare IP
// (raw 101, read as 12 or 14; IPv4 228; IPv6 229), whose head (if any) becomes a 14-byte
// Ethernet head with zero addresses and the packet's EtherType: the cooked protocol field, the
// loopback address family, or the IP version of a raw packet (0 when none of them is IPv4 or
// IPv6, so the frame is not analysed).
// Frames are given whole as the file holds them: a frame longer than 1,514 bytes (a capture
// made with segmentation offload) is not cut. Nothing throws; errors come back as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct pcap pcap_t;

namespace qm {

struct PcapFrame {
  int number = 0;               // position in the file, from 1
  int64_t seconds = 0;          // timestamp, whole seconds since 1970
  int32_t microseconds = 0;     // timestamp, fraction of the second
  uint32_t originalLength = 0;  // length on the wire; more than bytes.size() when the
                                // capture's snapshot length cut the frame
  std::vector<uint8_t> bytes;   // the Ethernet frame from its destination address on
};

// Reads a capture one frame at a time. Not copyable; closes the file when destroyed.
class PcapReader {
 public:
  PcapReader() noexcept = default;
  ~PcapReader();
  PcapReader(const PcapReader&) = delete;
  PcapReader& operator=(const PcapReader&) = delete;

  // Opens `path`. Returns true when the file is open and its link type supported; false with
  // error() set ("cannot open FILE: ...", "FILE: unsupported link type N (NAME)").
  bool Open(const std::string& path) noexcept;

  // Reads the next frame into *frame (its buffer is reused).
  // Returns 1 a frame was read; 0 end of the file; -1 an error, error() says which
  // (a damaged or truncated record, a cooked or loopback frame shorter than its head, no file
  // open, out of memory). After -1 no further frame is read.
  int Next(PcapFrame* frame) noexcept;

  // The last error, "" when there is none. Messages name the file and, past the file
  // header, the number of the frame that could not be read.
  const std::string& error() const noexcept { return error_; }

  // DLT_ number of the open file's link type, -1 when none is open.
  int linkType() const noexcept { return linkType_; }

  void Close() noexcept;

 private:
  pcap_t* handle_ = nullptr;
  std::string path_;
  std::string error_;
  int linkType_ = -1;
  int frameCount_ = 0;
  bool failed_ = false;
};

// Every frame of a capture, and the error that stopped the reading.
struct PcapFile {
  std::vector<PcapFrame> frames;  // the frames read before any error
  std::string error;              // "" when the whole file was read
  bool ok() const noexcept { return error.empty(); }
};

// Reads the whole capture at `path` into memory.
PcapFile ReadPcap(const std::string& path) noexcept;

}  // namespace qm
