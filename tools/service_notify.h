// service_notify.h: tells the service manager that the filter is ready, still filtering, or
// stopping. Each call does nothing when no manager listens (NOTIFY_SOCKET unset), as when the
// filter runs from a terminal or a test.
#pragma once

namespace qm {

// Start-up is complete: rules installed, the control socket served.
void NotifyReady() noexcept;
// The capture loop has made progress since the last call: feeds the manager's watchdog.
void NotifyAlive() noexcept;
// A stop was asked for; the rules are being removed.
void NotifyStopping() noexcept;

}  // namespace qm
