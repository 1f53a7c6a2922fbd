// fuzz_input.cpp: writing fuzzer input records.
#include "fuzz/fuzz_input.h"

namespace qm::fuzz {

void AppendRawRecord(std::string* input, const uint8_t* ip, size_t length, bool ipv6) {
  // Cut so the length fits the record's two length bytes.
  if (length > 65535) length = 65535;
  input->push_back(static_cast<char>(ipv6 ? kRawPacket | kIpv6 : kRawPacket));
  // Low byte first, as ForEachRecord reads it back.
  input->push_back(static_cast<char>(length & 0xFF));
  input->push_back(static_cast<char>(length >> 8));
  input->append(reinterpret_cast<const char*>(ip), length);
}

}  // namespace qm::fuzz
