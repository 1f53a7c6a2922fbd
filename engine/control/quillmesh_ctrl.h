// quillmesh_ctrl.h: the in-process control: the engine driven through the operations table,
// with the capture thread that Initialize starts. One control per process.
#pragma once

#include <memory>
#include <span>

#include "engine/source/packet_source.h"
#include "interface/quillmesh_interface.h"

namespace qm {

class CQuillmeshCtrl final : public QuillmeshControl {
 public:
  // The control filters the packets of `source`, which must outlive it. Constructing does nothing
  // else: nothing is intercepted until Initialize.
  explicit CQuillmeshCtrl(PacketSource& source) noexcept;
  // Stops queueing first (every interface's queue stopped, what it held dropped, events
  // released), then the capture thread ends and is joined.
  ~CQuillmeshCtrl() override;
  CQuillmeshCtrl(const CQuillmeshCtrl&) = delete;
  CQuillmeshCtrl& operator=(const CQuillmeshCtrl&) = delete;

  void SetEventSink(QuillmeshEvents* sink) noexcept override;

  // The one call path: checks the arguments against the row, takes the EngineLock as the row's
  // lock use says and calls the row's engine function, then narrows its result to the row's
  // type. Initialize (lock use kStartUp) runs the start-up steps once per control (a second
  // call is ignored), then starts the capture thread; before it, every other operation answers
  // 0 or empty text and calls nothing. A descriptor for an operation without a file argument
  // is kDispatchWrongType.
  int Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result,
           int descriptor = -1) noexcept override;

  // True once Initialize has run on this control.
  bool Initialized() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm
