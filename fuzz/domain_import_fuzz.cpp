// domain_import_fuzz.cpp: any bytes as a text list imported into the empty block list. What the
// import adds must be exactly what the list file holds at the next start.
#include <cstdlib>
#include <string>

#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/support/workspace.h"
#include "fuzz/fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::MakeFuzzWorkspace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::ResetDomainListState();
  qm::ResetDomainList(0);
  qm::ResetDomainList(1);
  qm::RebuildDomainMap();
  const std::string text = qm::Workspace().tempFolder + "/import.txt";
  qm::fuzz::WriteWholeFile(text, data, size);
  const int added = qm::LoadDomainsFromFile2(text.c_str(), 1, {});
  if (added < 0 || added != qm::getDomainListCount2(1) || qm::getDomainListCount2(0) != 0) abort();
  qm::ResetDomainListState();
  qm::RebuildDomainMap();
  if (qm::getDomainListCount2(1) != added) abort();
  return 0;
}
