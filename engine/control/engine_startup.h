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
void Initialize(const std::string& tempPath, int16_t adapterIndex) noexcept;

// True once Initialize has run.
bool EngineInitialized() noexcept;

}  // namespace qm
