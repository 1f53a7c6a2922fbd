// users.h: the users table: addresses with their own settings, read once from the users file,
// and the built-in user of every other address. The flow table keeps each user's flow list.
#pragma once

#include <array>
#include <cstdint>

#include "engine/packet/frame_decode.h"
#include "engine/support/key_map.h"

namespace qm {

inline constexpr int kMaxUsers = 4096;
inline constexpr int kUserFileRecordSize = 256;
inline constexpr int kUserRecordKeptBytes = 76;  // bytes 0..75 of a file record are kept

struct UserRecord {
  uint8_t fileBytes[kUserRecordKeptBytes];  // bytes 0..75 of the file record, as read
  // Run-time parts, empty when the record enters the table.
  int32_t next = -1;      // next user in load order, -1 none
  int32_t flowHead = -1;  // first flow of the user's flow list (flow number), -1 none
  int32_t flowTail = -1;  // last flow of the list, -1 none
  int32_t flowCount = 0;

  // Fields of the file record.
  uint8_t filterStrength() const noexcept { return fileBytes[4]; }
  const uint8_t* address() const noexcept { return fileBytes + 5; }  // network byte order
  uint8_t configuration() const noexcept { return fileBytes[9]; }    // non-zero: own settings
  uint8_t p2pFlag() const noexcept { return fileBytes[10]; }
  uint8_t contentFilter() const noexcept { return fileBytes[11]; }
};

struct UsersTable {
  std::array<UserRecord, kMaxUsers> users{};  // load order
  int32_t count = 0;
  int32_t head = -1;             // first user of the list, -1 none
  KeyMap* index = nullptr;       // UserIndex: 4 address bytes -> int32 position
  UserRecord unauthenticated{};  // the UnauthenticatedUser: flows of all other addresses
};

// The engine's one users table (filled by LoadUsers, flow lists kept by the flow table).
UsersTable& Users() noexcept;

// Empties the table and its index (tests; LoadUsers starts this way).
void ResetUsers() noexcept;

enum class UserSide { kNone, kSource, kDestination };

// The user whose address is the packet's source (side kSource) or, failing that, its
// destination (kDestination); nullptr and kNone when neither address is a user's, and always
// for an IPv6 packet (users are IPv4 addresses).
UserRecord* FindUser(const PacketView& packet, UserSide* side) noexcept;

// Appends a user from the first 76 bytes of `record` unless its address is already in the table
// or the table is full. Returns 1 added, 0 skipped (duplicate address or full), -1 index error.
int AddUser(const uint8_t* record) noexcept;

}  // namespace qm
