// domain_list_fuzz.cpp: any bytes as the two domain list files (the first two input bytes give
// the length of the allow list's file), through the start-up load, the listing, the text export
// and deletion of every listed name.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/support/workspace.h"
#include "fuzz/fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::MakeFuzzWorkspace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t first = static_cast<size_t>(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  if (first > size) first = size;
  qm::ResetDomainListState();
  const std::string& base = qm::Workspace().domainBase;
  qm::fuzz::WriteWholeFile(base + ".0", data, first);
  qm::fuzz::WriteWholeFile(base + ".1", data + first, size - first);
  qm::RebuildDomainMap();

  struct Listed {
    std::string name;
    int action;
  };
  std::vector<Listed> listed;
  int reported[2] = {0, 0};
  qm::getDomainList([&](const char* name, int action) {
    if (action != 0 && action != 1) abort();
    if (qm::IsValidDomainName(name) != 1) abort();
    if (qm::LookupDomainEntry(name) == -1) abort();  // the entry itself is on a list
    ++reported[action];
    listed.push_back({name, action});
  });
  for (int action = 0; action < 2; ++action) {
    if (reported[action] > qm::getDomainListCount2(action)) abort();
    const std::string text = qm::Workspace().tempFolder + "/export.txt";
    if (qm::SaveDomainFile(text.c_str(), action) != 1) abort();
  }
  for (const Listed& l : listed) {
    qm::DeleteDomain(l.name.c_str(), l.action);
    // Gone from that list (a name below another entry may still be covered by it).
    if (qm::LookupDomainEntry(l.name.c_str()) == l.action) abort();
    if (qm::getDomainListCount2(l.action) < 0) abort();
  }
  return 0;
}
