// source_event.cpp: a manual-reset event over an eventfd, inside an epoll set so that a packet
// source can add its own readiness descriptors.
#include "engine/source/source_event.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qm {

SourceEvent::SourceEvent() noexcept {
  const int pollFd = epoll_create1(EPOLL_CLOEXEC);
  const int counterFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = counterFd;
  if (pollFd < 0 || counterFd < 0 || epoll_ctl(pollFd, EPOLL_CTL_ADD, counterFd, &interest) != 0) {
    if (pollFd >= 0) close(pollFd);
    if (counterFd >= 0) close(counterFd);
    return;
  }
  pollFd_ = pollFd;
  counterFd_ = counterFd;
}

SourceEvent::~SourceEvent() {
  if (pollFd_ >= 0) close(pollFd_);
  if (counterFd_ >= 0) close(counterFd_);
}

void SourceEvent::Set() noexcept {
  if (counterFd_ < 0) return;
  const uint64_t one = 1;
  // A full counter (never reached in practice) is still set; the result does not matter.
  [[maybe_unused]] const ssize_t written = write(counterFd_, &one, sizeof one);
  // After the write: a Reset() between the two leaves the counter set and the flag clear, which
  // costs one more wake at most; the other order could leave the counter set for good.
  counterSet_.store(true, std::memory_order_release);
}

void SourceEvent::Reset() noexcept {
  if (counterFd_ < 0 || !counterSet_.exchange(false, std::memory_order_acq_rel)) return;
  uint64_t value = 0;
  // Non-blocking: reading a clear counter fails with EAGAIN and changes nothing.
  [[maybe_unused]] const ssize_t got = read(counterFd_, &value, sizeof value);
}

bool SourceEvent::IsSet() const noexcept {
  if (pollFd_ < 0) return false;
  pollfd entry{pollFd_, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

int SourceEvent::Attach(int fd) noexcept {
  if (pollFd_ < 0 || fd < 0 || fd == counterFd_) return 0;
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = fd;
  return epoll_ctl(pollFd_, EPOLL_CTL_ADD, fd, &interest) == 0 ? 1 : 0;
}

int SourceEvent::Detach(int fd) noexcept {
  if (pollFd_ < 0 || fd < 0 || fd == counterFd_) return 0;
  return epoll_ctl(pollFd_, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 1 : 0;
}

}  // namespace qm
