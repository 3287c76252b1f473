// The program's one thread that waits on its pipe sockets (not a Windows interface): listening
// sockets of the pipes it serves, connections still in their handshake, and connected pipe ends
// with requests that wait for data or room. Sockets are closed only on this thread, between two
// polls, so that a number it polls is never reused meanwhile.
#pragma once

#include <memory>

namespace win32emu::detail {

class ReactorWatcher {
 public:
  virtual ~ReactorWatcher() = default;
  // The socket and the poll events wanted now (0: none for the moment). False once the watcher
  // is done: the reactor forgets it.
  virtual bool Interest(int* fd, short* events) = 0;
  // Some of the events (or POLLHUP/POLLERR) came; runs on the reactor thread, without its lock.
  virtual void OnReady(short revents) = 0;
};

void Watch(std::shared_ptr<ReactorWatcher> watcher);
// A watcher's interest changed: the reactor polls again.
void WakeReactor();
// Closes `fd` on the reactor thread before its next poll. The caller no longer names it anywhere.
void CloseLater(int fd);

}  // namespace win32emu::detail
