// I/O completion ports.
#include "nt/status.h"
#include "objects.h"

namespace win32emu::detail {

// wake_ is closed only while the session still exists; otherwise the handle is left as it is.
CompletionPort::~CompletionPort() {
  if (std::shared_ptr<Session> session = session_.lock())
    session->Link().Close(wake_);
}

// Post answers false once Close has run, which PostQueuedCompletionStatus reports as an invalid
// handle. Packets queue first in, first out, and wake_ is set outside lock_.
bool CompletionPort::Post(const Packet& packet) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_)
      return false;
    packets_.push_back(packet);
  }
  if (std::shared_ptr<Session> session = session_.lock())
    session->Link().SetEvent(wake_);
  return true;
}

// Take checks the queue under lock_, and when it is empty waits on wake_ for the time left, then
// looks again.
std::optional<Packet> CompletionPort::Take(Session& session, std::optional<Duration> timeout, DWORD* error) {
  MachineLink& link = session.Link();
  const Duration start = timeout ? link.Now() : Duration(0);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closed_) {
        *error = ERROR_ABANDONED_WAIT_0;
        // wake_ is auto-reset, so one set releases one waiter. Setting it again passes the wake
        // on, so each blocked waiter in turn sees closed_ and leaves.
        link.SetEvent(wake_);  // the next waiter leaves too
        return std::nullopt;
      }
      if (!packets_.empty()) {
        const Packet packet = packets_.front();
        packets_.pop_front();
        // The same chaining applies to packets: with more queued, the next waiter is woken, since
        // this taker consumed the one set.
        if (!packets_.empty())
          link.SetEvent(wake_);
        return packet;
      }
    }
    std::optional<Duration> left;
    // For example, with a timeout of 100 ms and 30 ms already spent, the wait is 70 ms. An overrun
    // clamps to 0, which polls the event once.
    if (timeout) {
      left = *timeout - (link.Now() - start);
      if (*left < Duration(0))
        left = Duration(0);
    }
    const NTSTATUS status = link.WaitForEvents(&wake_, 1, false, left, TerminationAlert(session));
    // An alert on the session's termination handle ends the thread through StopTerminatedThread
    // instead of returning.
    if (status == STATUS_ALERTED)
      StopTerminatedThread();
    if (status == STATUS_TIMEOUT) {
      *error = WAIT_TIMEOUT;
      return std::nullopt;
    }
    if (!NT_SUCCESS(status)) {
      *error = ErrorFromStatus(status);
      return std::nullopt;
    }
  }
}

// Queued packets are discarded. The set wakes one waiter, which then chains the wake to the others
// as described in Take.
void CompletionPort::Close(Session& session) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    packets_.clear();
  }
  session.Link().SetEvent(wake_);
}

}  // namespace win32emu::detail

using namespace win32emu::detail;

namespace {

// INFINITE becomes no timeout, while 0 stays 0 and makes the dequeue a poll.
std::optional<DWORD> Milliseconds(DWORD value) {
  return value == INFINITE ? std::nullopt : std::optional<DWORD>(value);
}

}  // namespace

extern "C" {

// There are three accepted forms: no file and no port makes a new, unattached port; a file with no
// port makes a new port and attaches it; a file with a port attaches to that port. No file with an
// existing port is rejected.
HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                                     DWORD NumberOfConcurrentThreads) {
  Checkpoint();
  UNREFERENCED_PARAMETER(NumberOfConcurrentThreads);
  std::shared_ptr<Session> session = CurrentSession();
  std::shared_ptr<IoObject> file;
  if (FileHandle != INVALID_HANDLE_VALUE) {
    std::shared_ptr<Object> object = session->Find(FileHandle);
    if (object == nullptr || (object->kind != Kind::File && object->kind != Kind::Pipe))
      return Fail(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
    file = std::static_pointer_cast<IoObject>(object);
  } else if (ExistingCompletionPort != nullptr) {
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  }
  std::shared_ptr<CompletionPort> port;
  HANDLE portHandle = ExistingCompletionPort;
  if (ExistingCompletionPort != nullptr) {
    port = session->Find<CompletionPort>(ExistingCompletionPort, Kind::CompletionPort);
    if (port == nullptr)
      return Fail(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
  } else {
    HANDLE wake = nullptr;
    // The wake event is auto-reset and starts unset, as Take's chaining of wakes requires.
    const NTSTATUS status = session->Link().CreateEvent(false, false, &wake);
    if (!NT_SUCCESS(status))
      return Fail(ErrorFromStatus(status), static_cast<HANDLE>(nullptr));
    port = std::make_shared<CompletionPort>(session, wake);
  }
  if (file != nullptr) {
    // port and key are written under completionLock, the lock BeginOverlapped holds while reading
    // them for a request.
    std::lock_guard<std::mutex> guard(file->completionLock);
    if (file->port != nullptr)
      return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));  // one port per handle, for good
    file->port = port;
    file->key = CompletionKey;
  }
  // An existing port keeps its handle, while a new one gets a handle from the session. A new port
  // dropped by the earlier rejection closes its wake event in its destructor.
  return portHandle != nullptr ? portHandle : session->Insert(std::move(port));
}

BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                                      PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds) {
  Checkpoint();
  *lpOverlapped = nullptr;
  std::shared_ptr<Session> session = CurrentSession();
  auto port = session->Find<win32emu::detail::CompletionPort>(CompletionPort, Kind::CompletionPort);
  if (port == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  DWORD error = ERROR_SUCCESS;
  const std::optional<DWORD> milliseconds = Milliseconds(dwMilliseconds);
  const std::optional<Packet> packet = port->Take(
      *session,
      milliseconds ? std::optional<win32emu::Duration>(std::chrono::milliseconds(*milliseconds)) : std::nullopt,
      &error);
  // error holds WAIT_TIMEOUT, ERROR_ABANDONED_WAIT_0 or a status mapped from a failed wait.
  if (!packet)
    return Fail(error, FALSE);
  *lpNumberOfBytesTransferred = static_cast<DWORD>(packet->bytes);
  *lpCompletionKey = packet->key;
  *lpOverlapped = packet->overlapped;
  // A request that failed still hands back its OVERLAPPED, with FALSE and its error.
  return NT_SUCCESS(packet->status) ? TRUE : Fail(ErrorFromStatus(packet->status), FALSE);
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  auto port = session->Find<win32emu::detail::CompletionPort>(CompletionPort, Kind::CompletionPort);
  // Posted packets carry STATUS_SUCCESS, so GetQueuedCompletionStatus returns TRUE for them.
  if (port == nullptr || !port->Post(Packet{dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped, STATUS_SUCCESS}))
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

}  // extern "C"
