// capture_thread.h: the capture thread: a queue started on every interface the packet source
// lists, a wait on the source's events, one drain per signalled interface, a rebuild whenever
// the set of interfaces changes, and the tear-down that stops every queue.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/source/packet_source.h"

namespace qm {

// Texts of a failed set-up: the first two when the source cannot queue at all (standard output
// and the host's message callback), the third when an interface's packet event fails.
inline constexpr const char* kDriverMissingOutput =
    "Driver not installed on this system of failed to load.\n";
inline constexpr const char* kDriverMissingMessage =
    "Driver not installed on this system or failed to load";
inline constexpr const char* kPacketEventFailedOutput =
    "Failed to create notification event or set it for driver.\n";

// How many rounds the capture loops have made round their wait since the process started. A
// running loop makes at least one a second even when no packet comes, so a host's watchdog
// reads a stuck loop as a count that stops moving.
uint64_t CaptureLoopRounds() noexcept;

// One capture thread over one packet source, which must outlive it.
class CaptureThread {
 public:
  explicit CaptureThread(PacketSource& source) noexcept;
  // Stop().
  ~CaptureThread();
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  // Starts the thread. Returns 1 started; 0 already started or stopped once; -1 the thread or
  // its stop event could not be made.
  int Start() noexcept;

  // Stops queueing and ends the thread: a drain under way ends after its current packet, the
  // tear-down runs (every interface's queue stopped, what it held dropped, the events
  // released), then the thread ends and is joined. Safe to call more than once, and when Start
  // never ran; not from the capture thread itself (a message callback must not destroy the
  // control).
  void Stop() noexcept;

  // True between a successful Start and Stop.
  bool Running() const noexcept;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace qm
