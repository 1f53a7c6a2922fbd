// dns_switches.cpp: the DNS guard's switches, bytes of the settings record.
#include "engine/records/dns_switches.h"

#include <cstring>

#include "engine/records/settings_store.h"
#include "engine/support/messages.h"

namespace qm {
namespace {

struct SwitchRow {
  const char* name;
  int offset;
};
// Maps each switch name to its byte offset in the settings record; OffsetOf compares names
// exactly, so they are case-sensitive.
constexpr SwitchRow kSwitches[] = {{"encrypted-dns", kEncryptedDnsStopOffset},
                                   {"safe-search", kSafeSearchOffset}};

int OffsetOf(const char* name) noexcept {
  if (name == nullptr) return -1;
  for (const SwitchRow& row : kSwitches) {
    if (std::strcmp(row.name, name) == 0) return row.offset;
  }
  return -1;
}

}  // namespace

int GetDnsGuard(const char* name) noexcept {
  const int offset = OffsetOf(name);
  // The stored byte is returned as it is.
  return offset < 0 ? -1 : Settings().bytes[offset];
}

int SetDnsGuard(const char* name, int on) noexcept {
  const int offset = OffsetOf(name);
  if (offset < 0 || (on != 0 && on != 1)) {
    ShowMessage(
        "Refused: The DNS switches are encrypted-dns and safe-search, each 0 (off) or 1 (on)");
    return -1;
  }
  // The byte changes in memory before saving, and 1 is returned whatever SaveSettings reports.
  Settings().bytes[offset] = static_cast<uint8_t>(on);
  SaveSettings();
  return 1;
}

}  // namespace qm
