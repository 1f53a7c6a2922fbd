// engine_startup.cpp: the start-up sequence of the engine.
#include "engine/control/engine_startup.h"

#include "engine/flow/flow_table.h"
#include "engine/judge/content/content_score.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "engine/support/block_pool.h"
#include "engine/support/engine_lock.h"
#include "engine/support/workspace.h"
#include "engine/verdict/analysis_start.h"

namespace qm {
namespace {
struct StartupState {
  bool initialized = false;
};
StartupState g_startup;

constexpr int kPoolArenaBytes = 1048576;
constexpr int kPoolDescriptors = 2;
}  // namespace

int Initialize(const std::string& tempPath, int16_t /*adapterIndex*/) noexcept {
  {
    const EngineGuard guard(EngineLock());
    // A refused folder leaves paths where nothing can be opened: the engine runs on without
    // stores. A state file that is not a regular file ends the start: opening it could follow a
    // link planted there or wait forever on a FIFO.
    BuildWorkspace(tempPath);
    if (CheckStateFiles() != 1) return 0;
    HookReadersToFlowTable();
    ResetFlowTable();
    ZenInit(kPoolArenaBytes, kPoolDescriptors);
    OpenUrlLog();
    BuildKeywordDictionaries();
    LoadSettings();
    LoadUsers();
    g_startup.initialized = true;
  }
  return 1;
}

bool EngineInitialized() noexcept { return g_startup.initialized; }

}  // namespace qm
