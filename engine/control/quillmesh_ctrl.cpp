// quillmesh_ctrl.cpp: the in-process control: every operation goes through Call, which applies
// its row of the operations table (argument check, lock use, result type) around the row's
// engine function.
#include "engine/control/quillmesh_ctrl.h"

#include <atomic>
#include <new>
#include <utility>

#include "engine/control/engine_operations.h"
#include "engine/records/url_log.h"
#include "engine/source/capture_thread.h"
#include "engine/support/engine_lock.h"

namespace qm {

struct CQuillmeshCtrl::State {
  explicit State(PacketSource& source) noexcept : capture(source) {}
  std::atomic<QuillmeshEvents*> sink{nullptr};
  std::atomic<bool> initializeCalled{false};
  std::atomic<bool> initialized{false};
  CaptureThread capture;
};

namespace {

// The engine's result as the row's type: an I2 is the low 16 bits of the engine's number.
DispatchValue AsRowResult(ValueType type, DispatchValue engine) noexcept {
  switch (type) {
    case ValueType::kI2:
      return {ValueType::kI2, static_cast<int16_t>(engine.number), {}};
    case ValueType::kI4:
      return {ValueType::kI4, engine.number, {}};
    case ValueType::kText:
      return {ValueType::kText, 0, std::move(engine.text)};
    case ValueType::kNone:
      break;
  }
  return {};
}

}  // namespace

CQuillmeshCtrl::CQuillmeshCtrl(PacketSource& source) noexcept
    : state_(new (std::nothrow) State(source)) {}

CQuillmeshCtrl::~CQuillmeshCtrl() {
  if (state_) state_->capture.Stop();
  // A stop writes every URL log row queued so far (and shows what the writer had to say).
  const qm::EngineGuard guard(qm::EngineLock());
  qm::FlushUrlLog();
}

void CQuillmeshCtrl::SetEventSink(QuillmeshEvents* sink) noexcept {
  if (state_) state_->sink.store(sink);
}

bool CQuillmeshCtrl::Initialized() const noexcept {
  return state_ && state_->initialized.load(std::memory_order_acquire);
}

int CQuillmeshCtrl::Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result,
                         int descriptor) noexcept {
  const OperationRow* row = FindOperation(id);
  const Invoker invoke = FindInvoker(id);
  if (row == nullptr || invoke == nullptr) return kDispatchUnknownId;
  if (descriptor >= 0 && row->fileArgument() < 0) return kDispatchWrongType;
  if (const int checked = CheckArguments(*row, args, descriptor >= 0); checked != kDispatchOk) {
    return checked;
  }
  const OperationCall call{args, descriptor, state_ ? state_->sink.load() : nullptr};
  DispatchValue engine;
  switch (row->lock) {
    case LockUse::kStartUp:
      // The start-up steps take the lock and release it; the capture thread starts after.
      if (state_ && !state_->initializeCalled.exchange(true)) {
        engine = invoke(call);
        if (engine.number != 1) break;  // a refused start captures nothing
        state_->initialized.store(true, std::memory_order_release);
        state_->capture.Start();
      }
      break;
    case LockUse::kWholeCall:
      if (Initialized()) {
        const EngineGuard guard(EngineLock());
        engine = invoke(call);
      }
      break;
    case LockUse::kOutputOutside:
      if (Initialized() && descriptor >= 0) {
        engine = invoke(call);  // takes the lock while it makes the output
      } else if (Initialized()) {
        const EngineGuard guard(EngineLock());
        engine = invoke(call);
      }
      break;
    case LockUse::kPerStep:
    case LockUse::kHashOutside:
    case LockUse::kNone:
      // The engine function takes the lock where it needs it, or not at all.
      if (Initialized()) engine = invoke(call);
      break;
  }
  if (result != nullptr) *result = AsRowResult(row->result, std::move(engine));
  return kDispatchOk;
}

}  // namespace qm
