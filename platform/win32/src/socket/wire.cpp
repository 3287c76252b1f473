// Sending and receiving one record, with a descriptor riding along.
#include "wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace win32emu::wire {

// Sends the whole record in one sendmsg call and is true only when every byte went out, since a
// SOCK_SEQPACKET record is not resumed in pieces.
bool SendMessage(int socket, const std::vector<uint8_t>& data, int fd, bool block) {
  iovec part{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Room for exactly one descriptor; msg_control stays null when fd is negative, so no control
  // data is sent then.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into a failed call rather than SIGPIPE; without block, a
    // full socket fails at once instead of waiting.
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL | (block ? 0 : MSG_DONTWAIT));
    if (sent == static_cast<ssize_t>(data.size()))
      return true;
    if (sent < 0 && errno == EINTR)
      continue;
    return false;
  }
}

bool ReceiveMessage(int socket, std::vector<uint8_t>* data, int* fd) {
  *fd = -1;
  // One byte past kMaxMessage, so an oversize record is noticed: with kMaxMessage 65536, a longer
  // record fills all 65537 bytes and is refused below.
  data->resize(kMaxMessage + 1);
  iovec part{data->data(), data->size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t received;
  do {
    received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  // Descriptors are collected before the result is judged, so one that arrived with a refused
  // record is still closed rather than left open.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len >= CMSG_LEN(sizeof(int))) {
      // Only one descriptor is ever sent; any more that came are closed.
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      // Example: a header holding two descriptors gives count 2; the first is kept and the second
      // closed.
      for (size_t i = 0; i < count; ++i) {
        int received_fd;
        memcpy(&received_fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        if (*fd < 0)
          *fd = received_fd;
        else
          close(received_fd);
      }
    }
  }
  if (received <= 0 || static_cast<size_t>(received) > kMaxMessage || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
    return false;
  }
  data->resize(static_cast<size_t>(received));
  return true;
}

}  // namespace win32emu::wire
