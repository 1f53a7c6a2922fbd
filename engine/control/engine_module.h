// engine_module.h: identity of the engine's shared library.
#pragma once

namespace qm {

// The control's version, "1.0".
const char* EngineVersion() noexcept;

}  // namespace qm
