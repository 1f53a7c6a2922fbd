// ndpi_results.h: the flows of nDPI's result files (testdata/pcap/ndpi-results/<capture>.out)
// that name a server, read without regular expressions. Header-only.
#pragma once

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "tests/common/test_workspace.h"

namespace qm::test {

// One numbered flow line of a result file, e.g.
// "\t3\tUDP 1.2.3.4:5 <-> 6.7.8.9:443 [proto: 188/QUIC]...[Hostname/SNI: name]...".
struct NdpiFlow {
  std::string transport;  // "TCP" or "UDP"
  int portA = 0;
  int portB = 0;
  std::string protocol;  // the text inside "[proto: ...]"
  std::string name;      // the text inside "[Hostname/SNI: ...]"
};

// Text between `open` and the next ']' after it; false when either is missing.
inline bool Bracketed(const std::string& line, const std::string& open, std::string* out) {
  const size_t at = line.find(open);
  if (at == std::string::npos) return false;
  const size_t end = line.find(']', at + open.size());
  if (end == std::string::npos) return false;
  *out = line.substr(at + open.size(), end - at - open.size());
  return true;
}

inline int PortOf(const std::string& endpoint) {
  const size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1);
}

// Reads a flow line that names a server; false for every other line.
inline bool ParseNdpiFlow(const std::string& line, NdpiFlow* flow) {
  size_t at = line.find("\tTCP ");
  if (at == std::string::npos) at = line.find("\tUDP ");
  if (at == std::string::npos) return false;
  flow->transport = line.substr(at + 1, 3);
  const size_t ends = at + 5;
  const size_t stop = line.find(" [proto: ", ends);
  if (stop == std::string::npos) return false;
  const std::string pair = line.substr(ends, stop - ends);
  const size_t arrow = pair.find("->");
  if (arrow == std::string::npos) return false;
  flow->portA = PortOf(pair.substr(0, pair.find(' ')));
  flow->portB = PortOf(pair.substr(arrow + 3));
  return Bracketed(line, "[proto: ", &flow->protocol) &&
         Bracketed(line, "[Hostname/SNI: ", &flow->name);
}

// The server names of the capture's flows for which keep(flow) holds.
template <typename Keep>
std::multiset<std::string> NdpiServerNames(const std::string& capture, Keep keep) {
  std::ifstream in(TestDataPath("pcap/ndpi-results/" + capture + ".out"));
  std::multiset<std::string> names;
  std::string line;
  NdpiFlow flow;
  while (std::getline(in, line)) {
    if (ParseNdpiFlow(line, &flow) && keep(flow)) names.insert(flow.name);
  }
  return names;
}

}  // namespace qm::test
