// frame_io.h: whole frames written to and read from a connected Unix stream socket, with a
// descriptor passed beside a frame as SCM_RIGHTS.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Writes all of `bytes` (a whole frame or several) with MSG_NOSIGNAL, so a vanished peer costs
// an error, not the process. `descriptor` >= 0 travels with the first bytes. Returns 1 written;
// -1 the peer is gone, or the socket's send time-out (SO_SNDTIMEO) ran out.
int SendFrameBytes(int socket, std::string_view bytes, int descriptor = -1) noexcept;

// Reads one frame. Returns 1 with *payload the frame's payload and *descriptors the descriptors
// that came with it (the caller closes them); 0 the peer closed before a frame began; -1 reading
// failed, timed out (SO_RCVTIMEO) or the peer closed within a frame; -2 the announced length is
// over `maxPayload` (nothing after the length was read); -3 the frame came with more
// descriptors than one or with cut ancillary data (every one received is closed).
int ReceiveFrame(int socket, size_t maxPayload, std::string* payload,
                 std::vector<int>* descriptors) noexcept;

// Closes every descriptor in `descriptors` and empties it.
void CloseDescriptors(std::vector<int>* descriptors) noexcept;

// Sets the socket's send and receive time-outs in milliseconds (0 leaves one unbounded).
void SetSocketTimeouts(int socket, int sendMs, int receiveMs) noexcept;

}  // namespace qm
