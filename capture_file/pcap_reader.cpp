// pcap_reader.cpp: libpcap's offline reader (pcap and pcapng alike), with cooked, loopback, PPP
// and bare-IP heads turned into Ethernet heads.
#include "capture_file/pcap_reader.h"

#include <pcap/pcap.h>

#include <cstring>
#include <new>
#include <utility>

namespace qm {
namespace {

constexpr int kEthernetHead = 14;
constexpr int kCookedHead = 16;   // Linux cooked v1: protocol at bytes 14-15
constexpr int kCooked2Head = 20;  // Linux cooked v2: protocol at bytes 0-1

// Short enough for the string's own storage: setting it allocates nothing.
constexpr const char* kOutOfMemory = "out of memory";

constexpr int kLinkRaw = 12;     // raw IP, as libpcap gives it here (and as files of
constexpr int kLinkRawBsd = 14;  // link type 101 are read); 14 where a BSD wrote it
constexpr int kLinkIpv4 = 228;
constexpr int kLinkIpv6 = 229;
constexpr int kLinkNull = 0;    // BSD loopback: 4-byte family in the writer's byte order
constexpr int kLinkLoop = 108;  // the same family in network byte order
constexpr int kLoopbackHead = 4;
constexpr int kLinkPpp = 9;         // PPP: address and control (0xff 0x03, often left out),
constexpr int kLinkPppSerial = 50;  // then the protocol in two bytes, or one when it is odd
constexpr int kPppIpv4 = 0x21;
constexpr int kPppIpv6 = 0x57;

bool Supported(int linkType) noexcept {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case kLinkRaw:
    case kLinkRawBsd:
    case kLinkIpv4:
    case kLinkIpv6:
    case kLinkNull:
    case kLinkLoop:
    case kLinkPpp:
    case kLinkPppSerial:
      return true;
    default:
      return false;
  }
}

// Bytes of a PPP head: the address and control bytes when present, and the protocol field.
// More than `captured` when the frame is shorter than its head.
int PppHeadLength(const u_char* data, int captured) noexcept {
  const int start = captured >= 2 && data[0] == 0xff && data[1] == 0x03 ? 2 : 0;
  if (captured <= start) return start + 2;
  return start + ((data[start] & 1) != 0 ? 1 : 2);
}

// Bytes of the link head before the packet (Ethernet frames are kept as they are).
int HeadLength(int linkType, const u_char* data, int captured) noexcept {
  switch (linkType) {
    case kLinkPpp:
    case kLinkPppSerial:
      return PppHeadLength(data, captured);
    case DLT_LINUX_SLL:
      return kCookedHead;
    case DLT_LINUX_SLL2:
      return kCooked2Head;
    case kLinkNull:
    case kLinkLoop:
      return kLoopbackHead;
    default:
      return 0;
  }
}

uint16_t VersionEtherType(const u_char* packet, int length) noexcept {
  if (length < 1) return 0;
  switch (packet[0] >> 4) {
    case 4:
      return 0x0800;
    case 6:
      return 0x86DD;
    default:
      return 0;
  }
}

// The EtherType of a frame of a link type without one: from the cooked protocol field, the
// loopback address family, the PPP protocol or the IP version. 0 (no analysis) for any other
// family, protocol or version. `head` bytes of the frame are its link head.
uint16_t EtherTypeOf(int linkType, const u_char* data, int captured, int head) noexcept {
  switch (linkType) {
    case kLinkPpp:
    case kLinkPppSerial: {
      const int protocol =
          head == 1 || head == 3 ? data[head - 1] : (data[head - 2] << 8) | data[head - 1];
      if (protocol == kPppIpv4) return 0x0800;
      if (protocol == kPppIpv6) return 0x86DD;
      return 0;
    }
    case DLT_LINUX_SLL:
      return static_cast<uint16_t>((data[14] << 8) | data[15]);
    case DLT_LINUX_SLL2:
      return static_cast<uint16_t>((data[0] << 8) | data[1]);
    case kLinkIpv4:
      return 0x0800;
    case kLinkIpv6:
      return 0x86DD;
    case kLinkNull:
    case kLinkLoop: {
      // Families are below 256, so the one non-zero end byte holds it in either byte order.
      const int family = data[0] != 0 ? data[0] : data[3];
      if (family == 2) return 0x0800;  // AF_INET everywhere
      if (family == 10 || family == 24 || family == 28 || family == 30) return 0x86DD;  // AF_INET6
      return 0;  // of Linux, the BSDs, macOS
    }
    default:
      return VersionEtherType(data, captured);  // raw IP
  }
}

}  // namespace

PcapReader::~PcapReader() { Close(); }

void PcapReader::Close() noexcept {
  if (handle_ != nullptr) pcap_close(handle_);
  handle_ = nullptr;
  linkType_ = -1;
  frameCount_ = 0;
  failed_ = false;
}

bool PcapReader::Open(const std::string& path) noexcept {
  try {
    Close();
    path_ = path;
    error_.clear();
    char errorText[PCAP_ERRBUF_SIZE] = {};
    handle_ = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO,
                                                      errorText);
    if (handle_ == nullptr) {
      // libpcap names the file itself in some of its messages; say it once.
      std::string reason = errorText;
      if (reason.rfind(path + ": ", 0) == 0) reason.erase(0, path.size() + 2);
      error_ = "cannot open " + path + ": " + reason;
      return false;
    }
    const int linkType = pcap_datalink(handle_);
    if (!Supported(linkType)) {
      const char* name = pcap_datalink_val_to_name(linkType);
      error_ = path + ": unsupported link type " + std::to_string(linkType) + " (" +
               (name != nullptr ? name : "unknown") + ")";
      Close();
      return false;
    }
    linkType_ = linkType;
    return true;
  } catch (const std::bad_alloc&) {
    Close();
    error_ = kOutOfMemory;
    return false;
  }
}

int PcapReader::Next(PcapFrame* frame) noexcept {
  try {
    if (handle_ == nullptr || failed_) {
      if (error_.empty()) error_ = "no capture file open";
      return -1;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int result = pcap_next_ex(handle_, &header, &data);
    if (result == PCAP_ERROR_BREAK) return 0;  // end of the file
    if (result != 1) {
      failed_ = true;
      error_ = path_ + ": frame " + std::to_string(frameCount_ + 1) + ": " + pcap_geterr(handle_);
      return -1;
    }
    ++frameCount_;
    const int captured = static_cast<int>(header->caplen);
    frame->number = frameCount_;
    frame->seconds = static_cast<int64_t>(header->ts.tv_sec);
    frame->microseconds = static_cast<int32_t>(header->ts.tv_usec);
    frame->originalLength = header->len;
    if (linkType_ == DLT_EN10MB) {
      frame->bytes.assign(data, data + captured);
      return 1;
    }
    // Any other link: zero addresses and the packet's EtherType, then the packet.
    const int head = HeadLength(linkType_, data, captured);
    if (captured < head) {
      const bool ppp = linkType_ == kLinkPpp || linkType_ == kLinkPppSerial;
      failed_ = true;
      error_ = path_ + ": frame " + std::to_string(frameCount_) + ": " + std::to_string(captured) +
               " bytes, shorter than its " + std::to_string(head) +
               (ppp                     ? "-byte PPP head"
                : head == kLoopbackHead ? "-byte loopback head"
                                        : "-byte cooked head");
      return -1;
    }
    const uint16_t etherType = EtherTypeOf(linkType_, data, captured, head);
    frame->bytes.assign(static_cast<size_t>(kEthernetHead + captured - head), 0);
    frame->bytes[12] = static_cast<uint8_t>(etherType >> 8);
    frame->bytes[13] = static_cast<uint8_t>(etherType);
    std::memcpy(frame->bytes.data() + kEthernetHead, data + head,
                static_cast<size_t>(captured - head));
    const int64_t original = static_cast<int64_t>(header->len) - head + kEthernetHead;
    frame->originalLength = original > 0 ? static_cast<uint32_t>(original) : 0;
    return 1;
  } catch (const std::bad_alloc&) {
    failed_ = true;
    error_ = kOutOfMemory;
    return -1;
  }
}

PcapFile ReadPcap(const std::string& path) noexcept {
  PcapFile file;
  try {
    PcapReader reader;
    if (!reader.Open(path)) {
      file.error = reader.error();
      return file;
    }
    PcapFrame frame;
    int result;
    while ((result = reader.Next(&frame)) == 1) file.frames.push_back(std::move(frame));
    if (result < 0) file.error = reader.error();
  } catch (const std::bad_alloc&) {
    file.error = kOutOfMemory;
  }
  return file;
}

}  // namespace qm
