// engine_startup.h: bringing the engine up on a workspace folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

class CQuillmeshCtrl;
class NetfilterSource;

// The engine function of the Initialize operation (the control edge, CQuillmeshCtrl::Initialize):
// brings the engine up under the EngineLock: builds the workspace below `tempPath`, resets the
// flow table (removing body files left by an earlier run), sets up the block pool, opens the
// stores, and releases the lock. `adapterIndex` is accepted and ignored. A second call rebuilds
// the workspace and the stores but never creates a second lock. The capture thread is the
// control's to start, after this returns. Hosts start the engine with StartEngine, which calls
// the control's Initialize at its place in the order.
// Before anything is opened or written, the workspace folder and the folders above it are checked
// and every state file present must be a regular file: when a folder is refused (a symbolic link,
// another user's, writable by others) or a file is not regular (a link, a FIFO, a device), the
// start ends there with a message naming it. Returns 1 started; 0 refused (the
// engine stays uninitialized; no capture may start).
int Initialize(const std::string& tempPath, int16_t adapterIndex) noexcept;

// True once Initialize has run and started the engine.
bool EngineInitialized() noexcept;

// Which category lists a start turns on.
enum class CategoryStart : uint8_t {
  kNone,    // no categories and no name score (the panel's own engine, a replay without them)
  kStored,  // the shipped lists, enabled as stored in the workspace (a first start: adult, doh)
  kChosen,  // the shipped lists, with EngineStartOptions::chosen enabled in place of the stored set
};

// What a host starts, and on which workspace.
struct EngineStartOptions {
  std::string workspace;  // TempPath: created (missing folders with mode 0700); files in DIR/temp
  // The packet queues the control was made over, opened once the state files have passed and
  // before the capture thread starts; nullptr when the control's source needs no opening (memory).
  NetfilterSource* queues = nullptr;
  CategoryStart categories = CategoryStart::kNone;
  std::vector<std::string> chosen;    // with CategoryStart::kChosen
  bool refreshSubscriptions = false;  // subscribed category lists fetched again once a day
  bool resolveSafeSearch = false;     // the search engines' safe hosts, for the DNS guard
  // The service filters on when its workspace cannot be made (built-in settings, no stores) or
  // the category lists cannot be read, after a message saying so; for any other host (a replay,
  // the panel's own engine) either ends the start. A refused workspace (see Initialize) ends
  // every host's start.
  bool partialStartAllowed = false;
  // A full URL log queue holds the capture thread until the writer makes room (a replay: no row
  // may be lost); without it rows are shed and counted (the service: the network never waits on
  // the disk). See SetUrlLogWaits.
  bool logWaitsForRoom = false;
};

// Results of StartEngine (`error` says why for every result but kEngineStarted).
inline constexpr int kEngineStarted = 1;
inline constexpr int kEngineStateRefused = 0;      // a state file is not a regular file
inline constexpr int kEngineNoWorkspace = -1;      // the folder cannot be created or used
inline constexpr int kEngineNoQueues = -2;         // no iptables, or no CAP_NET_ADMIN
inline constexpr int kEngineNoLists = -3;          // the shipped category lists cannot be read
inline constexpr int kEngineUnknownCategory = -4;  // a chosen category has no list
inline constexpr int kEngineNoMemory = -5;

// Starts the engine for a host, in one order: the workspace folder; the workspace and its state
// files checked (before any queue rule is installed, so a start refused for them never sends
// traffic to the queues); the packet queues; the control's Initialize (the engine's start-up,
// then the capture thread); the category lists and the name score; the subscription refresh and
// the safe-search resolver. The control socket is the host's to serve once this has returned
// kEngineStarted. After a failure what was started stays for the host to end as after a run:
// the control's destructor stops the capture thread, the source's Close removes its rules, and
// StopEngine the threads. The engine's own messages (which state file, which folder) go to the
// host's message sink as the steps meet them. Takes EngineLock itself: the caller must not hold
// it.
int StartEngine(CQuillmeshCtrl& control, const EngineStartOptions& options,
                std::string* error) noexcept;

// Stops the threads StartEngine started beside the control (subscription refresh, safe-search
// resolver); safe for those that did not start.
void StopEngine(const EngineStartOptions& options) noexcept;

}  // namespace qm
