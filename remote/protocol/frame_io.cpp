// frame_io.cpp: frames over a Unix stream socket, descriptors as SCM_RIGHTS.
#include "remote/protocol/frame_io.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "remote/protocol/protocol.h"

namespace qm {
namespace {

// Room for a few more descriptors than a frame may carry, so that extra ones are seen (and
// closed) rather than cut off silently.
constexpr int kDescriptorRoom = 4;

// Reads exactly `length` bytes into `out`, collecting descriptors. 1 done; 0 the peer closed
// before any byte; -1 failure or close after some bytes. *extra is set when descriptors beyond
// the limit or cut ancillary data were seen.
int ReceiveExactly(int socket, uint8_t* out, size_t length, std::vector<int>* descriptors,
                   bool* extra) noexcept {
  // Stream reads may return fewer bytes than asked, so the loop continues until `length` bytes are
  // in.
  size_t got = 0;
  while (got < length) {
    iovec io{out + got, length - got};
    // A fresh control buffer for each recvmsg, since every read can carry its own ancillary data.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom)];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive.
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    // An interrupted read is retried without counting anything.
    if (n < 0 && errno == EINTR) continue;
    // MSG_CTRUNC means ancillary data was cut off and descriptors may have been lost, so the frame
    // is flagged.
    if (message.msg_flags & MSG_CTRUNC) *extra = true;
    if (n >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The number of ints after the header. A cmsg_len of CMSG_LEN(8) with 4-byte ints gives 2.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          // The limit covers the whole frame, because the header and payload reads share one
          // vector. Extra descriptors are closed and flagged.
          if (descriptors->size() < static_cast<size_t>(kMaxFrameDescriptors)) {
            try {
              descriptors->push_back(fd);
              continue;
            } catch (...) {
            }
          }
          ::close(fd);
          *extra = true;
        }
      }
    }
    if (n < 0) return -1;
    // Only a close before any byte of this piece counts as a clean end.
    if (n == 0) return got == 0 ? 0 : -1;
    got += static_cast<size_t>(n);
  }
  return 1;
}

}  // namespace

int SendFrameBytes(int socket, std::string_view bytes, int descriptor) noexcept {
  size_t sent = 0;
  // With no descriptor to pass, it counts as already sent, so no ancillary data is ever built.
  bool descriptorSent = descriptor < 0;
  while (sent < bytes.size()) {
    iovec io{const_cast<char*>(bytes.data() + sent), bytes.size() - sent};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // The descriptor is attached only until a sendmsg succeeds. Later partial writes carry none,
    // so it travels exactly once.
    if (!descriptorSent) {
      std::memset(control, 0, sizeof control);
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
    }
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    // An interrupted send has moved nothing, so the retry carries the descriptor again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;  // EAGAIN here is the send time-out
    descriptorSent = true;
    sent += static_cast<size_t>(n);
  }
  return 1;
}

int ReceiveFrame(int socket, size_t maxPayload, std::string* payload,
                 std::vector<int>* descriptors) noexcept {
  bool extra = false;
  uint8_t header[kFrameHeaderBytes];
  int r = ReceiveExactly(socket, header, sizeof header, descriptors, &extra);
  if (r != 1) {
    CloseDescriptors(descriptors);
    return r;
  }
  const uint32_t length = FramePayloadLength(header);
  // The length is checked before any payload is read or allocated.
  if (length > maxPayload) {
    CloseDescriptors(descriptors);
    return -2;
  }
  try {
    payload->resize(length);
  } catch (...) {
    CloseDescriptors(descriptors);
    return -1;
  }
  r = ReceiveExactly(socket, reinterpret_cast<uint8_t*>(payload->data()), length, descriptors,
                     &extra);
  if (r != 1) {
    CloseDescriptors(descriptors);
    return -1;
  }
  // Extra descriptors are reported only after the whole payload is read, so the stream stays at a
  // frame boundary.
  if (extra) {
    CloseDescriptors(descriptors);
    return -3;
  }
  return 1;
}

void CloseDescriptors(std::vector<int>* descriptors) noexcept {
  for (int fd : *descriptors) ::close(fd);
  descriptors->clear();
}

void SetSocketTimeouts(int socket, int sendMs, int receiveMs) noexcept {
  // Splits milliseconds into seconds and microseconds; 1500 becomes {1, 500000}.
  const timeval send{sendMs / 1000, (sendMs % 1000) * 1000};
  const timeval receive{receiveMs / 1000, (receiveMs % 1000) * 1000};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
}

}  // namespace qm
