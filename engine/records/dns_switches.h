// dns_switches.h: the DNS guard's switches kept in the settings record: "encrypted-dns" (DNS over
// TLS and QUIC refused, the browsers' canary name answered NXDOMAIN) and "safe-search" (search
// names answered with the addresses of the providers' safe hosts). Both are on at a first start.
#pragma once

namespace qm {

// The state of the switch `name`: 1 on, 0 off, -1 no such switch. Caller holds EngineLock.
int GetDnsGuard(const char* name) noexcept;

// Sets the switch `name` to `on` (0 or 1) and saves the settings file: 1 stored (saved or not, as
// SaveSettings says); -1 no such switch or a value other than 0 or 1 (nothing changed, a message
// says why). Caller holds EngineLock.
int SetDnsGuard(const char* name, int on) noexcept;

}  // namespace qm
