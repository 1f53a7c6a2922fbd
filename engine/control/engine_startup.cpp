// engine_startup.cpp: the start-up sequence of the engine, and the one start of a host around it.
#include "engine/control/engine_startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/control/quillmesh_ctrl.h"
#include "engine/control/safe_search_resolver.h"
#include "engine/flow/flow_table.h"
#include "engine/judge/content/content_score.h"
#include "engine/judge/names/name_decision.h"
#include "engine/records/categories.h"
#include "engine/records/category_sources.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "engine/source/netfilter_source.h"
#include "engine/support/block_pool.h"
#include "engine/support/engine_lock.h"
#include "engine/support/messages.h"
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

// Creates `folder` and the folders above it that are missing, each with mode 0700. "" when it
// is there as a folder afterwards (or cannot be looked at, which BuildWorkspace then reports),
// else why not.
std::string MakeWorkspaceFolder(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    ::mkdir(folder.substr(0, slash).c_str(), 0700);  // the last one's result says enough
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create the workspace " + folder + ": " + std::strerror(errno);
  }
  // A file standing at the workspace or at its temp folder would leave the engine without its
  // stores while the host went on as if nothing were wrong.
  for (const std::string& path : {folder, folder + "/temp"}) {
    struct stat info {};
    const bool there = ::stat(path.c_str(), &info) == 0;
    if ((there && !S_ISDIR(info.st_mode)) || (!there && errno == ENOTDIR)) {
      return "the workspace " + path + " is not a folder";
    }
  }
  return "";
}

const char* QueuesFailure(int opened) {
  return opened == kSourceNoRuleTool ? "iptables is not installed"
         : opened == kSourceNoChains ? "the iptables chains could not be created"
                                     : "the netfilter queue cannot be bound (it needs root or "
                                       "CAP_NET_ADMIN)";
}

// The category lists and the name score, as `options` says. kEngineStarted or the failure.
int StartCategoryLists(const EngineStartOptions& options, std::string* error) {
  if (options.categories == CategoryStart::kNone) return kEngineStarted;
  const std::string lists = ShippedListsFolder();
  if (StartNameDecision(lists) < 0) {
    *error = "cannot read the category lists " + lists;
    if (!options.partialStartAllowed) return kEngineNoLists;
    ShowMessage(*error);
    error->clear();
    return kEngineStarted;
  }
  if (options.categories == CategoryStart::kChosen) {
    const EngineGuard guard(EngineLock());
    const std::vector<std::string>& known = CategoryNames();
    for (const std::string& name : options.chosen) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        *error = "no category list named " + name + " in " + lists;
        return kEngineUnknownCategory;
      }
    }
    SetEnabledCategories(options.chosen);
  }
  return kEngineStarted;
}

}  // namespace

int Initialize(const std::string& tempPath, int16_t /*adapterIndex*/) noexcept {
  {
    const EngineGuard guard(EngineLock());
    // A folder that cannot be made leaves the engine without stores. A refused folder (a link,
    // another user's, open to others) or a state file that is not a regular file ends the start:
    // the state there is not the engine's own, and opening a file could follow a link planted
    // there or wait forever on a FIFO.
    if (BuildWorkspace(tempPath) < 0) return 0;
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

int StartEngine(CQuillmeshCtrl& control, const EngineStartOptions& options,
                std::string* error) noexcept {
  try {
    error->clear();
    const std::string& workspace = options.workspace;
    if (workspace.empty()) {
      *error = "no workspace folder given";
      return kEngineNoWorkspace;
    }
    const std::string temp = workspace + "/temp";
    std::string unusable = MakeWorkspaceFolder(workspace);
    if (!unusable.empty() && !options.partialStartAllowed) {
      *error = unusable;
      return kEngineNoWorkspace;
    }
    int built = 0;
    int stateFiles = 0;
    {
      const EngineGuard guard(EngineLock());
      built = BuildWorkspace(workspace);  // says itself why a folder is refused
      stateFiles = CheckStateFiles();     // and which state file is not a regular file
    }
    if (built < 0 || stateFiles != 1) {
      // Whatever the host: the message said which folder or file, and why.
      *error = "the state in " + temp + " was refused";
      return kEngineStateRefused;
    }
    if (unusable.empty() && built != 1) unusable = "the workspace " + temp + " cannot be used";
    if (!unusable.empty()) {
      if (!options.partialStartAllowed) {
        *error = unusable;
        return kEngineNoWorkspace;
      }
      ShowMessage(unusable + "; the engine runs without its stored state");
    }

    if (options.queues != nullptr) {
      const int opened = options.queues->Open();
      if (opened != kSourceOpened) {
        *error = std::string("Driver not installed on this system or failed to load: ") +
                 QueuesFailure(opened);
        return kEngineNoQueues;
      }
    }

    SetUrlLogWaits(options.logWaitsForRoom);
    control.Initialize(workspace, 0);
    if (!control.Initialized()) {
      // The start-up said why (a state file that is not a regular file, a folder others may
      // write): nothing is filtered with state that cannot be trusted.
      *error = "the state in " + temp + " was refused";
      return kEngineStateRefused;
    }
    if (const int lists = StartCategoryLists(options, error); lists != kEngineStarted) {
      return lists;
    }
    if (options.refreshSubscriptions) StartSubscriptionRefresh();
    if (options.resolveSafeSearch) StartSafeSearchResolver();
    return kEngineStarted;
  } catch (...) {
    try {
      *error = "out of memory";
    } catch (...) {
    }
    return kEngineNoMemory;
  }
}

void StopEngine(const EngineStartOptions& options) noexcept {
  if (options.refreshSubscriptions) StopSubscriptionRefresh();
  if (options.resolveSafeSearch) StopSafeSearchResolver();
}

}  // namespace qm
