// A thread's message queue as a file descriptor (not a Windows interface), so that a program with
// an event loop of its own (JUCE's) can wait for messages there: poll it for reading, then pump
// with PeekMessageW(PM_REMOVE) until it answers FALSE.
#pragma once

namespace win32emu {

// The calling thread's queue (made now if it has none): readable while a posted message, a sent
// message or WM_QUIT waits in it, whatever filter a later call would use. The descriptor belongs
// to the queue: do not read or close it. It is valid until the thread ends or the program detaches.
int MessageQueueReadableFd();

}  // namespace win32emu
