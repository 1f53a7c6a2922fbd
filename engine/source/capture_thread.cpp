// capture_thread.cpp: the capture thread's set-up, wait loop, rebuild and tear-down.
//
// The thread waits with one poll() on N+2 descriptors: position 0 the interface-change event,
// positions 1..N the packet events of the interfaces in list order, and after them the thread's
// own stop event. A position whose event does not exist holds -1, which poll() skips, so a
// failed set-up leaves the thread waiting on what still exists (at least the stop event)
// instead of retrying a failing wait.
//
// The tear-down runs on the capture thread itself, on an interface change and when Stop() asks
// the thread to end; every event is forgotten as it is closed, so no path closes one twice.
#include "engine/source/capture_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "engine/source/capture_loop.h"
#include "engine/support/messages.h"

namespace qm {

struct CaptureThread::Loop {
  explicit Loop(PacketSource& s) noexcept : source(s) {}

  void Run() noexcept;
  int SetUp() noexcept;
  void TearDown() noexcept;

  PacketSource& source;
  std::mutex control;                 // orders Start and Stop
  int phase = 0;                      // 0 not started, 1 running, 2 stopped
  int stopFd = -1;                    // eventfd, readable once Stop() asks the thread to end
  std::atomic<bool> stopping{false};  // set with stopFd; looked at between two packets
  std::thread thread;

  // The capture thread's own; nothing else touches them while it runs.
  InterfaceList list;
  uint32_t interfaceCount = 0;  // N: positions 1..N of the wait array
  SourceEvent* interfaceChange = nullptr;
  std::array<SourceEvent*, kMaxInterfaces> packetEvents{};
  SourcePacket packet;
};

namespace {

constexpr auto kFailedWaitPause = std::chrono::milliseconds(50);
constexpr int kLongestWaitMs = 1000;  // a loop comes round at least this often

std::atomic<uint64_t> g_loopRounds{0};

// Every running loop, so that the process's exit stops the queues the host left up.
struct LoopRegistry {
  std::mutex mutex;
  std::set<CaptureThread*> running;
  bool exitHookInstalled = false;
};
LoopRegistry& Registry() noexcept {
  static LoopRegistry registry;
  return registry;
}

void StopEveryLoopAtExit() noexcept {
  for (;;) {
    CaptureThread* thread = nullptr;
    {
      std::lock_guard<std::mutex> lock(Registry().mutex);
      if (Registry().running.empty()) return;
      thread = *Registry().running.begin();
    }
    thread->Stop();  // takes itself out of the registry
  }
}

void Announce(const char* output) noexcept {
  std::fputs(output, stdout);
  std::fflush(stdout);
}

}  // namespace

// Set-up: 1 when the queue of every interface of the list is started, 0 otherwise. The
// interface-change event is created and registered before the list is read, so that a change
// in between is not missed.
int CaptureThread::Loop::SetUp() noexcept {
  if (!source.Ready()) {
    Announce(kDriverMissingOutput);
    ShowMessage(kDriverMissingMessage);
    return 0;
  }
  interfaceChange = new (std::nothrow) SourceEvent();
  if (interfaceChange != nullptr && !interfaceChange->valid()) {
    delete interfaceChange;
    interfaceChange = nullptr;
  }
  if (interfaceChange != nullptr) source.SetInterfaceChangeEvent(interfaceChange);
  list = InterfaceList{};
  source.ListInterfaces(&list);
  interfaceCount = list.count < static_cast<uint32_t>(kMaxInterfaces)
                       ? list.count
                       : static_cast<uint32_t>(kMaxInterfaces);
  for (uint32_t i = 0; i < interfaceCount; ++i) {
    SourceEvent* event = new (std::nothrow) SourceEvent();
    if (event == nullptr || !event->valid() || source.SetPacketEvent(list.indexes[i], event) == 0) {
      delete event;
      Announce(kPacketEventFailedOutput);
      return 0;
    }
    packetEvents[i] = event;
    source.StartQueue(list.indexes[i]);
  }
  return 1;
}

// The queue of every interface of the current list stopped (what it held dropped), then the
// interface-change event released.
void CaptureThread::Loop::TearDown() noexcept {
  for (uint32_t i = 0; i < interfaceCount; ++i) {
    const InterfaceIndex interface = list.indexes[i];
    source.SetPacketEvent(interface, nullptr);
    delete packetEvents[i];
    packetEvents[i] = nullptr;
    source.StopQueue(interface);
  }
  interfaceCount = 0;
  if (interfaceChange != nullptr) {
    source.SetInterfaceChangeEvent(nullptr);  // the source must not set a closed event
    delete interfaceChange;
    interfaceChange = nullptr;
  }
}

void CaptureThread::Loop::Run() noexcept {
  SetUp();  // a failure leaves fewer events to wait on; the loop goes on with what exists
  std::array<pollfd, kMaxInterfaces + 2> waits{};
  for (;;) {
    const uint32_t n = interfaceCount;
    waits[0] = {interfaceChange != nullptr ? interfaceChange->fd() : -1, POLLIN, 0};
    for (uint32_t i = 0; i < n; ++i) {
      waits[i + 1] = {packetEvents[i] != nullptr ? packetEvents[i]->fd() : -1, POLLIN, 0};
    }
    waits[n + 1] = {stopFd, POLLIN, 0};
    g_loopRounds.fetch_add(1, std::memory_order_relaxed);
    const int ready = ::poll(waits.data(), n + 2, kLongestWaitMs);
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kFailedWaitPause);
      continue;
    }
    if (waits[n + 1].revents != 0) break;
    if ((waits[0].revents & POLLIN) != 0) {
      interfaceChange->Reset();
      TearDown();
      SetUp();
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if ((waits[i + 1].revents & POLLIN) == 0) continue;
      packetEvents[i]->Reset();
      // A drain ends early once Stop() asks: a queue that refills as fast as it is read must
      // not keep the thread from ending. What is left is dropped by the tear-down.
      while (!stopping.load(std::memory_order_acquire) &&
             source.NextPacket(list.indexes[i], &packet) != 0) {
        HandlePacket(source, packet);
      }
    }
  }
  TearDown();
}

uint64_t CaptureLoopRounds() noexcept { return g_loopRounds.load(std::memory_order_relaxed); }

CaptureThread::CaptureThread(PacketSource& source) noexcept
    : loop_(new (std::nothrow) Loop(source)) {}

CaptureThread::~CaptureThread() { Stop(); }

int CaptureThread::Start() noexcept {
  if (!loop_) return -1;
  std::lock_guard<std::mutex> lock(loop_->control);
  if (loop_->phase != 0) return 0;
  loop_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop_->stopFd < 0) return -1;
  {
    std::lock_guard<std::mutex> registry(Registry().mutex);
    try {
      Registry().running.insert(this);
    } catch (...) {
      ::close(loop_->stopFd);
      loop_->stopFd = -1;
      return -1;
    }
    if (!Registry().exitHookInstalled) {
      Registry().exitHookInstalled = std::atexit(StopEveryLoopAtExit) == 0;
    }
  }
  try {
    loop_->thread = std::thread([loop = loop_.get()] { loop->Run(); });
  } catch (...) {
    std::lock_guard<std::mutex> registry(Registry().mutex);
    Registry().running.erase(this);
    ::close(loop_->stopFd);
    loop_->stopFd = -1;
    return -1;
  }
  loop_->phase = 1;
  return 1;
}

void CaptureThread::Stop() noexcept {
  if (!loop_) return;
  std::lock_guard<std::mutex> lock(loop_->control);
  if (loop_->phase == 1) {
    loop_->stopping.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(loop_->stopFd, &one, sizeof one);
    if (loop_->thread.joinable()) {
      if (loop_->thread.get_id() == std::this_thread::get_id())
        loop_->thread.detach();
      else
        loop_->thread.join();
    }
    ::close(loop_->stopFd);
    loop_->stopFd = -1;
  }
  loop_->phase = 2;
  std::lock_guard<std::mutex> registry(Registry().mutex);
  Registry().running.erase(this);
}

bool CaptureThread::Running() const noexcept {
  if (!loop_) return false;
  std::lock_guard<std::mutex> lock(loop_->control);
  return loop_->phase == 1;
}

}  // namespace qm
