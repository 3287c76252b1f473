// The named-pipe server: the panel tells a streaming host of a rate or buffer-size change it made
// on the device with a 20-byte message ("sr48000", "lc256", "END"), which is relayed to the
// current driver object's host. One instance, one client at a time, started by the first init or
// controlPanel of the module and ended by "END" or the module's unload.
//
// Every message is hostile: only exactly 20 bytes count, the number is read from a terminated
// copy and range-checked before use, and a client that connects and sends nothing is let go after
// a while, so no client holds the server. The server waits only in overlapped requests with its
// stop event beside them, so the module's unload can always end it.
#include "pipe_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "asio_direct_sound.h"

namespace ruvo::asio {

namespace {

constexpr const WCHAR* kPipeName = RUVO_WSTR("\\\\.\\pipe\\RUVOKELMPipe666");
constexpr DWORD kMessageBytes = 20;
constexpr DWORD kPipeTimeoutMs = 120000;
constexpr DWORD kSilentClientMs = 2000;  // a client that sent nothing by then is let go
constexpr SIZE_T kServerStack = 4096;

struct ServerState {
  HANDLE thread = nullptr;  // stays set once started, also after "END"
  HANDLE stop = nullptr;    // set by StopPipeServer
};
ServerState g_server;

enum class Waited { Done, Stopped, TimedOut };

// Waits for an overlapped request on the pipe, or the stop event, or `limit`. A request that
// does not end by itself is cancelled and waited for: its OVERLAPPED lives in the caller's frame.
Waited AwaitRequest(HANDLE pipe, OVERLAPPED& overlapped, DWORD limit, DWORD& bytes) {
  const HANDLE waits[2] = {overlapped.hEvent, g_server.stop};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, limit);
  if (woke == WAIT_OBJECT_0)
    return GetOverlappedResult(pipe, &overlapped, &bytes, TRUE) ? Waited::Done : Waited::TimedOut;
  CancelIoEx(pipe, &overlapped);
  GetOverlappedResult(pipe, &overlapped, &bytes, TRUE);
  return woke == WAIT_OBJECT_0 + 1 ? Waited::Stopped : Waited::TimedOut;
}

// Connects the next client; false when the server is to stop.
bool AwaitClient(HANDLE pipe, HANDLE event) {
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    if (ConnectNamedPipe(pipe, &overlapped))
      return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED)
      return true;
    if (error == ERROR_IO_PENDING) {
      DWORD bytes = 0;
      const Waited waited = AwaitRequest(pipe, overlapped, INFINITE, bytes);
      if (waited == Waited::Stopped)
        return false;
      if (waited == Waited::Done)
        return true;
    }
    // The client came and went, or the connect failed: the next one.
    DisconnectNamedPipe(pipe);
    if (WaitForSingleObject(g_server.stop, 0) == WAIT_OBJECT_0)
      return false;
  }
}

// One read of up to 20 bytes (a 21st byte read marks a longer message). Answers the byte count,
// or -1 when the server is to stop.
int ReadMessage(HANDLE pipe, HANDLE event, char (&message)[kMessageBytes + 1]) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD bytes = 0;
  if (ReadFile(pipe, message, sizeof message, &bytes, &overlapped))
    return static_cast<int>(bytes);
  if (GetLastError() != ERROR_IO_PENDING)
    return 0;
  switch (AwaitRequest(pipe, overlapped, kSilentClientMs, bytes)) {
    case Waited::Done:
      return static_cast<int>(bytes);
    case Waited::Stopped:
      return -1;
    case Waited::TimedOut:
      return 0;
  }
  return 0;
}

// The decimal number behind the two letters: optional sign, digits, up to the first non-digit.
// A text without digits, or one too large for a LONG, is no number.
bool ReadNumber(const char* text, LONG& number) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < -2147483647L - 1 || value > 2147483647L)
    return false;
  number = static_cast<LONG>(value);
  return true;
}

// Answers false for "END".
bool Dispatch(const char (&message)[kMessageBytes + 1]) {
  if (std::strncmp(message, "END", 3) == 0)
    return false;
  LONG number = 0;
  const bool rate = message[0] == 's' && message[1] == 'r';
  const bool size = message[0] == 'l' && message[1] == 'c';
  if ((!rate && !size) || !ReadNumber(message + 2, number))
    return true;
  std::lock_guard<std::recursive_mutex> hold(AsioDirectSound::CurrentLock());
  AsioDirectSound* current = AsioDirectSound::Current();
  if (current == nullptr)
    return true;  // read and dropped
  if (rate)
    current->PanelChangedRate(static_cast<double>(number));
  else
    current->PanelChangedBufferSize(number);
  return true;
}

DWORD WINAPI ServerThread(LPVOID unused) {
  static_cast<void>(unused);  // the current object is looked up per message
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool running = event != nullptr;
  while (running) {
    HANDLE pipe = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kMessageBytes, kMessageBytes,
                                   kPipeTimeoutMs, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
      break;  // the panel's messages are lost from now on
    if (!AwaitClient(pipe, event)) {
      running = false;
    } else {
      char message[kMessageBytes + 1] = {};
      const int bytes = ReadMessage(pipe, event, message);
      message[kMessageBytes] = '\0';
      if (bytes < 0)
        running = false;
      else if (bytes == static_cast<int>(kMessageBytes))
        running = Dispatch(message);
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }
  if (event != nullptr)
    CloseHandle(event);
  return 0;
}

}  // namespace

void StartPipeServer() {
  if (g_server.thread != nullptr)
    return;
  if (g_server.stop == nullptr)
    g_server.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_server.stop == nullptr)
    return;
  ResetEvent(g_server.stop);
  g_server.thread = CreateThread(nullptr, kServerStack, &ServerThread, AsioDirectSound::Current(), 0, nullptr);
  if (g_server.thread != nullptr)
    SetThreadPriority(g_server.thread, THREAD_PRIORITY_LOWEST);
}

void StopPipeServer() {
  if (g_server.thread != nullptr) {
    SetEvent(g_server.stop);
    WaitForSingleObject(g_server.thread, INFINITE);
    CloseHandle(g_server.thread);
    g_server.thread = nullptr;
  }
  if (g_server.stop != nullptr) {
    CloseHandle(g_server.stop);
    g_server.stop = nullptr;
  }
}

}  // namespace ruvo::asio
