// engine_operations.h: the engine's side of the operations table: for each row, its invoker,
// the engine function it calls with the row's typed argument values.
#pragma once

#include <span>

#include "interface/operation_table.h"
#include "interface/quillmesh_interface.h"

namespace qm {

// What an invoker is handed: the arguments (checked against the row), the file argument as an
// open descriptor when the caller has one (-1: the argument is a path), and where the call's
// events go (nullptr: dropped).
struct OperationCall {
  std::span<const DispatchValue> args;
  int descriptor = -1;
  QuillmeshEvents* events = nullptr;
};

// Calls the row's engine function. Returns its result as the engine gives it: a number in
// `number`, or text; the control narrows it to the row's result type. The caller holds the
// EngineLock as the row's lock use says.
using Invoker = DispatchValue (*)(const OperationCall& call) noexcept;

// The invoker of operation `id`, or nullptr when no row has that identifier.
Invoker FindInvoker(OperationId id) noexcept;

}  // namespace qm
