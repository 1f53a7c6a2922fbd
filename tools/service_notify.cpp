// service_notify.cpp: the notifications of the service manager's protocol, through libsystemd.
#include "tools/service_notify.h"

#include <systemd/sd-daemon.h>

namespace qm {

void NotifyReady() noexcept { sd_notify(0, "READY=1\nSTATUS=Filtering"); }

void NotifyAlive() noexcept { sd_notify(0, "WATCHDOG=1"); }

void NotifyStopping() noexcept { sd_notify(0, "STOPPING=1\nSTATUS=Removing the queue rules"); }

}  // namespace qm
