// users.cpp: the users table and its address index.
#include "engine/records/users.h"

#include <cstring>
#include <utility>

namespace qm {
namespace {
UsersTable g_users;
}  // namespace

UsersTable& Users() noexcept { return g_users; }

// Records beyond the new count are left as they were; AddUser clears each slot with UserRecord{}
// before it fills it.
void ResetUsers() noexcept {
  KeyMapDestroy(g_users.index);
  g_users.index = KeyMapCreate(8192, 8192);
  g_users.count = 0;
  g_users.head = -1;
  g_users.unauthenticated = UserRecord{};
}

UserRecord* FindUser(const PacketView& packet, UserSide* side) noexcept {
  *side = UserSide::kNone;
  // Users are known by IPv4 address only: an IPv6 packet belongs to no user.
  if (packet.sourceAddress == nullptr || packet.addressLength != 4) return nullptr;
  // The source address is tried before the destination, so a packet between two users belongs to
  // its source's user.
  for (const auto& [address, where] :
       {std::pair{packet.sourceAddress, UserSide::kSource},
        std::pair{packet.destinationAddress, UserSide::kDestination}}) {
    const void* value = KeyMapFind(g_users.index, address, 4);
    if (value == nullptr) continue;
    int32_t position;
    // The index value is read by copying its 4 bytes, which needs no alignment of the map's
    // storage.
    std::memcpy(&position, value, sizeof position);
    // An entry outside the filled part of the table is treated as absent.
    if (position < 0 || position >= g_users.count) continue;
    *side = where;
    return &g_users.users[static_cast<size_t>(position)];
  }
  return nullptr;
}

int AddUser(const uint8_t* record) noexcept {
  if (record == nullptr) return 0;
  // Byte 5 onward is the same address that UserRecord::address() reads back.
  const uint8_t* address = record + 5;
  if (KeyMapFind(g_users.index, address, 4) != nullptr) return 0;
  if (g_users.count >= kMaxUsers) return 0;
  const int32_t position = g_users.count;
  UserRecord& user = g_users.users[static_cast<size_t>(position)];
  user = UserRecord{};
  std::memcpy(user.fileBytes, record, kUserRecordKeptBytes);
  // Users are only appended, so linking the previous slot keeps the list in load order; head is
  // set only for the first user.
  if (position > 0) g_users.users[static_cast<size_t>(position - 1)].next = position;
  if (g_users.head < 0) g_users.head = position;
  ++g_users.count;
  // The user stays counted and linked even when the index insert fails; FindUser then cannot reach
  // it by address.
  return KeyMapInsert(g_users.index, address, 4, &position, 4) == 1 ? 1 : -1;
}

}  // namespace qm
