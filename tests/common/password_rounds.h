// password_rounds.h: test programs that include it hash new passwords with few PBKDF2 rounds.
#pragma once

#include <cstdint>

#include "engine/records/settings_store.h"

namespace qm::test {

// Every test starts on a fresh workspace, so every test hashes a first-start password, and the
// control-socket and ctl tests log in hundreds of times: at the shipped count that is seconds of
// hashing that no test looks at. Each hash keeps its count, so checks work the same. The
// settings-store tests check the shipped count on its own.
inline constexpr uint32_t kTestPasswordRounds = 1000;
inline const bool kFewPasswordRounds = (SetPasswordRoundsForTests(kTestPasswordRounds), true);

}  // namespace qm::test
