// host_name.h: the one normal form of a host name, in which every name is stored on the domain
// lists and every name met in traffic is looked up.
#pragma once

namespace qm {

inline constexpr int kHostNameCapacity = 256;  // 255 characters and the NUL

// Writes the normal form of the `length` bytes at `text` into `out` (room for `capacity` bytes,
// NUL included): the userinfo of an authority removed (everything up to the last "@"), ASCII
// letters lowercased, a port removed (":" and what follows it; for a
// bracketed IPv6 literal "[...]:port", what follows "]"), then one trailing "." removed.
// Nothing else changes: other bytes are copied as they are. Returns the length written (0 for a
// name that was only a port or a dot); -1 when `text` or `out` is missing, `length` is negative,
// the text holds a NUL, or the normal form does not fit `capacity`. Allocates nothing; `out` may
// be `text` itself.
int NormalizeHostName(const char* text, int length, char* out, int capacity) noexcept;

}  // namespace qm
