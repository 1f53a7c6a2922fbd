// users_file_fuzz.cpp: any bytes as the users file, through the start-up load; every loaded user
// must be found by its address at its own position.
#include <cstdlib>
#include <cstring>

#include "engine/records/settings_store.h"
#include "engine/records/users.h"
#include "engine/support/key_map.h"
#include "engine/support/workspace.h"
#include "fuzz/fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::MakeFuzzWorkspace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::fuzz::WriteWholeFile(qm::Workspace().usersFile, data, size);
  const int loaded = qm::LoadUsers();
  const size_t records = size / qm::kUserFileRecordSize;
  if (loaded < 0 || static_cast<size_t>(loaded) > records || loaded > qm::kMaxUsers) abort();
  const qm::UsersTable& table = qm::Users();
  int walked = 0;
  for (int32_t at = table.head; at >= 0; at = table.users[static_cast<size_t>(at)].next) {
    if (++walked > loaded) abort();  // the load-order list must not loop
    const void* found =
        qm::KeyMapFind(table.index, table.users[static_cast<size_t>(at)].address(), 4);
    int32_t position = -1;
    if (found != nullptr) std::memcpy(&position, found, sizeof position);
    if (position != at) abort();
  }
  if (walked != loaded) abort();
  return 0;
}
