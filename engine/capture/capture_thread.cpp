// capture_thread.cpp: the capture thread's set-up, wait loop, rebuild and tear-down.
#include "engine/capture/capture_thread.h"

namespace qm {

struct CaptureThread::Loop {
  explicit Loop(CNdisApi& k) noexcept : kit(k) {}
  CNdisApi& kit;
  bool running = false;
};

// Allocates without throwing; if that fails loop_ stays empty, Start returns 0 and Running stays
// false.
CaptureThread::CaptureThread(CNdisApi& kit) noexcept : loop_(new (std::nothrow) Loop(kit)) {}

CaptureThread::~CaptureThread() { Stop(); }

int CaptureThread::Start() noexcept {
  // Returns 0 when already running, so a second Start changes nothing; only the flag is set here.
  if (!loop_ || loop_->running) return 0;
  loop_->running = true;
  return 1;
}

void CaptureThread::Stop() noexcept {
  if (loop_) loop_->running = false;
}

bool CaptureThread::Running() const noexcept { return loop_ && loop_->running; }

}  // namespace qm
