// engine_startup.h: bringing the engine up on a workspace folder.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// Brings the engine up under the EngineLock: builds the workspace below `tempPath`, resets the
// flow table (removing body files left by an earlier run), sets up the block pool, opens the
// stores, and releases the lock. `adapterIndex` is accepted and ignored. A second call rebuilds
// the workspace and the stores but never creates a second lock. The capture thread is the
// control's to start (CQuillmeshCtrl::Initialize), after this returns.
// Before anything is opened or written, the workspace folder and the folders above it are checked
// and every state file present must be a regular file: when one is not (a symbolic link, a FIFO,
// a device), the start ends there with a message naming it. Returns 1 started; 0 refused (the
// engine stays uninitialized; no capture may start).
int Initialize(const std::string& tempPath, int16_t adapterIndex) noexcept;

// True once Initialize has run and started the engine.
bool EngineInitialized() noexcept;

}  // namespace qm
