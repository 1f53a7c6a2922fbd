// engine_module.cpp: identity of the engine's shared library.
#include "engine/control/engine_module.h"

namespace qm {

const char* EngineVersion() noexcept { return "1.0"; }

}  // namespace qm
