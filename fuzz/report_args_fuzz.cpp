// report_args_fuzz.cpp: any text as the start date, end date and address filter of the reports
// (three lines of the input), converted and run against a URL log of a few rows.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/records/log_reports.h"
#include "engine/records/url_log.h"
#include "engine/support/engine_lock.h"
#include "engine/support/workspace.h"
#include "fuzz/fuzz_workspace.h"

namespace {

// Whatever the text, the output must hold a NUL within kConvertedDateSize; success must give at
// least 10 characters, and the only failure allowed is -2 with an empty output.
void CheckConverted(const std::string& text) {
  char out[qm::kConvertedDateSize];
  const int result = qm::ConvertDate(text.c_str(), out);
  if (std::memchr(out, 0, sizeof out) == nullptr) abort();
  if (result == 0 && std::strlen(out) < 10) abort();
  if (result != 0 && (result != -2 || out[0] != '\0')) abort();
}

}  // namespace

// The URL log gets its rows once, under the engine lock, so every input's reports have rows to
// read.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::MakeFuzzWorkspace();
  const qm::EngineGuard guard(qm::EngineLock());
  qm::OpenUrlLog();
  const uint8_t addresses[3][4] = {{10, 0, 0, 2}, {192, 168, 1, 9}, {127, 0, 0, 1}};
  // The URLs hold a quote, angle brackets, '%' and '_', which the reports must carry through as
  // text.
  const char* urls[3] = {"http://example.org/", "http://a\"b.test/<x>", "http://c.test/%_"};
  // i & 1 gives 0, 1, 0 as the third argument across the three rows.
  for (int i = 0; i < 3; ++i) qm::LogUrl(urls[i], 0, i & 1, addresses[i]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fields[3];
  int at = 0;
  // Only the first two newlines split fields; later ones stay in the third, so "a\nb\nc\nd" gives
  // "a", "b" and "c\nd".
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' && at < 2) {
      ++at;
      continue;
    }
    fields[at].push_back(static_cast<char>(data[i]));
  }
  for (const std::string& f : fields) {
    if (f.find('\0') != std::string::npos) return 0;  // the operations take C text
  }
  // Both dates are converted before the lock is taken; these checks need no engine state.
  CheckConverted(fields[0]);
  CheckConverted(fields[1]);
  const std::string folder = qm::Workspace().tempFolder;
  // The lock is held across both reports.
  const qm::EngineGuard guard(qm::EngineLock());
  // The Type argument is the input size minus 8, so it varies with input length: 20 bytes give 12
  // and 3 bytes give -5.
  const int page = qm::GenLogHTML((folder + "/report.html").c_str(), fields[0].c_str(),
                                  fields[1].c_str(), fields[2].c_str(), static_cast<int>(size) - 8);
  // The HTML report may answer only 0 or 1.
  if (page != 0 && page != 1) abort();
  const int csv = qm::GenLogCSV((folder + "/report.csv").c_str(), fields[0].c_str(),
                                fields[1].c_str(), fields[2].c_str(), 0);
  // With type 0 the CSV report must succeed whatever the dates and address filter hold.
  if (csv != 1) abort();
  return 0;
}
