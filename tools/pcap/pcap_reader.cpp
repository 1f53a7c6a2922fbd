// pcap_reader.cpp: libpcap's offline reader (pcap and pcapng alike), with cooked heads turned
// into Ethernet heads.
#include "tools/pcap/pcap_reader.h"

#include <pcap/pcap.h>

#include <cstring>
#include <new>
#include <utility>

namespace qm {
namespace {

// Each rebuilt frame starts with a head of this size: 12 zero address bytes, then the EtherType at
// bytes 12-13.
constexpr int kEthernetHead = 14;
constexpr int kCookedHead = 16;    // Linux cooked v1: protocol at bytes 14-15
constexpr int kCooked2Head = 20;   // Linux cooked v2: protocol at bytes 0-1

// Short enough for the string's own storage: setting it allocates nothing.
constexpr const char* kOutOfMemory = "out of memory";

// Only Ethernet and the two Linux cooked link types are accepted; Open refuses a file with any
// other type.
bool Supported(int linkType) noexcept {
  return linkType == DLT_EN10MB || linkType == DLT_LINUX_SLL || linkType == DLT_LINUX_SLL2;
}

}  // namespace

PcapReader::~PcapReader() { Close(); }

// Close resets every field that Next depends on, including the sticky failure, but it leaves
// error_ alone. That is why Open's failure paths can call it and still keep their message.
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
      // The "path: " prefix is dropped so the path appears once. For example, "a.pcap: No such
      // file" becomes "cannot open a.pcap: No such file".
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
    // failed_ is sticky. Once a frame has failed, every later call returns -1 and keeps the first
    // message.
    if (handle_ == nullptr || failed_) {
      if (error_.empty()) error_ = "no capture file open";
      return -1;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int result = pcap_next_ex(handle_, &header, &data);
    // Here a break result marks the end of the file, so Next returns 0 rather than an error.
    if (result == PCAP_ERROR_BREAK) return 0;  // end of the file
    if (result != 1) {
      failed_ = true;
      // The failing frame has not been counted yet, so its position is frameCount_ + 1.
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
    // Cooked capture: zero addresses and the protocol as EtherType, then the packet.
    const int head = linkType_ == DLT_LINUX_SLL ? kCookedHead : kCooked2Head;
    const int protocolAt = linkType_ == DLT_LINUX_SLL ? 14 : 0;
    if (captured < head) {
      failed_ = true;
      error_ = path_ + ": frame " + std::to_string(frameCount_) + ": " +
               std::to_string(captured) + " bytes, shorter than its " + std::to_string(head) +
               "-byte cooked head";
      return -1;
    }
    // Worked example: a cooked v1 frame with 100 captured bytes and a 16-byte head becomes 14 + 84
    // = 98 bytes. Assigning with zeros clears the address bytes that the two lines below do not
    // set.
    frame->bytes.assign(static_cast<size_t>(kEthernetHead + captured - head), 0);
    frame->bytes[12] = data[protocolAt];
    frame->bytes[13] = data[protocolAt + 1];
    std::memcpy(frame->bytes.data() + kEthernetHead, data + head,
                static_cast<size_t>(captured - head));
    const uint32_t wireHead = static_cast<uint32_t>(head - kEthernetHead);
    // The wire length shrinks by the head's extra bytes beyond Ethernet's 14: by 2 for v1 and by 6
    // for v2. It is clamped so it cannot go below 0.
    frame->originalLength = header->len > wireHead ? header->len - wireHead : 0;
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
    // Frames read before a failure stay in file.frames, and the error is set beside them.
    if (result < 0) file.error = reader.error();
  } catch (const std::bad_alloc&) {
    file.error = kOutOfMemory;
  }
  return file;
}

}  // namespace qm
