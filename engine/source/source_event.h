// source_event.h: the manual-reset event that the capture loop waits on and the packet source
// signals. It is one file descriptor that poll() reports readable while the event is set, so
// the loop waits on all its events with a single poll().
#pragma once

#include <atomic>

namespace qm {

// Set() signals the event until Reset() clears it; setting it twice is the same as once.
// A source whose readiness is already a descriptor (a queue socket) attaches that descriptor
// instead of calling Set(): the event then also reads as set for as long as the attached
// descriptor is readable (level-triggered), and Reset() does not clear that part.
class SourceEvent {
 public:
  SourceEvent() noexcept;  // clear; valid() is false when the descriptors could not be made
  ~SourceEvent();
  SourceEvent(const SourceEvent&) = delete;
  SourceEvent& operator=(const SourceEvent&) = delete;

  bool valid() const noexcept { return pollFd_ >= 0; }
  // The descriptor to poll for POLLIN; -1 when not valid.
  int fd() const noexcept { return pollFd_; }

  void Set() noexcept;
  void Reset() noexcept;
  // True when a poll() would report the event now (without waiting).
  bool IsSet() const noexcept;

  // Adds / removes a descriptor whose readability also signals the event. Returns 1 done,
  // 0 refused (event not valid, descriptor not pollable, already attached / not attached).
  int Attach(int fd) noexcept;
  int Detach(int fd) noexcept;

 private:
  int pollFd_ = -1;     // epoll set: the own counter plus attached descriptors
  int counterFd_ = -1;  // eventfd: non-zero while Set
  // True from a Set() until the next Reset(), so that Reset() reads the counter only when it
  // may be non-zero: the loop resets the event at every wake, mostly woken by the queue alone.
  std::atomic<bool> counterSet_{false};
};

}  // namespace qm
