// Devices: opening an interface path, device I/O control waited for or overlapped, the result of
// an overlapped request, and cancelling.
//
// An overlapped request reports its end as Windows does: the OVERLAPPED's Internal (status) and
// InternalHigh (bytes) are written first, then its event is set, then a packet goes to the
// handle's completion port. A request that fails at once (the driver did not leave it pending)
// reports nothing of that: the caller has its error already.
#include <condition_variable>

#include "nt/status.h"
#include "objects.h"

namespace win32emu::detail {
namespace {

std::mutex g_doneLock;
std::condition_variable g_done;

// The kernel's name for a device path in the Win32 device namespace: \\?\X and \\.\X are \??\X.
bool DevicePath(LPCWSTR name, std::u16string* ntPath) {
  const std::u16string path(name);
  if (path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.') &&
      path[3] == u'\\') {
    *ntPath = u"\\??\\" + path.substr(4);
    return true;
  }
  return false;
}

ULONG_PTR LoadAcquire(const ULONG_PTR* field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }

// One overlapped request, from its issue to the report of its end. The driver may finish it before
// the issuing call knows whether it was left pending; whichever of the two comes second decides
// what is reported.
struct Request {
  OverlappedReport report;
  std::mutex lock;
  bool finished = false;
  bool issued = false;  // the issuing call knows the driver's answer
  bool pending = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;

  void Report() { report.Report(status, information); }
};

// The event named in an OVERLAPPED: its low bit set keeps the completion from the port.
HANDLE OverlappedEvent(LPOVERLAPPED overlapped, bool* toPort) {
  const auto value = reinterpret_cast<ULONG_PTR>(overlapped->hEvent);
  *toPort = (value & 1) == 0;
  return reinterpret_cast<HANDLE>(value & ~static_cast<ULONG_PTR>(1));
}

BOOL IssueOverlapped(const std::shared_ptr<Session>& session, File& file, DWORD code, LPVOID input, DWORD inputLength,
                     LPVOID output, DWORD outputLength, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  auto request = std::make_shared<Request>();
  if (!BeginOverlapped(session, file, overlapped, &request->report))
    return FALSE;
  const NTSTATUS answer =
      session->Link().DeviceIoControl(file.kernel, code, input, inputLength, output, outputLength, overlapped,
                                      [request](NTSTATUS status, ULONG_PTR information) {
                                        std::unique_lock<std::mutex> guard(request->lock);
                                        request->finished = true;
                                        request->status = status;
                                        request->information = information;
                                        if (request->issued && request->pending) {
                                          guard.unlock();
                                          request->Report();
                                        }
                                      });
  std::unique_lock<std::mutex> guard(request->lock);
  request->issued = true;
  request->pending = answer == STATUS_PENDING;
  if (request->pending) {
    const bool finished = request->finished;
    guard.unlock();
    if (finished)
      request->Report();
    return Fail(ERROR_IO_PENDING, FALSE);
  }
  // Finished in the call: the answer is the request's status.
  guard.unlock();
  if (NT_ERROR(answer))
    return Fail(ErrorFromStatus(answer), FALSE);
  request->Report();
  if (bytesReturned != nullptr)
    *bytesReturned = static_cast<DWORD>(request->information);
  return NT_SUCCESS(answer) ? TRUE : Fail(ErrorFromStatus(answer), FALSE);
}

BOOL IssueWaited(const std::shared_ptr<Session>& session, File& file, DWORD code, LPVOID input, DWORD inputLength,
                 LPVOID output, DWORD outputLength, LPDWORD bytesReturned) {
  struct Waiter {
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
  };
  auto waiter = std::make_shared<Waiter>();
  session->Link().DeviceIoControl(file.kernel, code, input, inputLength, output, outputLength, nullptr,
                                  [waiter](NTSTATUS status, ULONG_PTR information) {
                                    std::lock_guard<std::mutex> guard(waiter->lock);
                                    waiter->finished = true;
                                    waiter->status = status;
                                    waiter->information = information;
                                    waiter->changed.notify_all();
                                  });
  std::unique_lock<std::mutex> guard(waiter->lock);
  waiter->changed.wait(guard, [&] { return waiter->finished; });
  *bytesReturned = static_cast<DWORD>(waiter->information);
  return NT_SUCCESS(waiter->status) ? TRUE : Fail(ErrorFromStatus(waiter->status), FALSE);
}

}  // namespace

void OverlappedReport::Report(NTSTATUS status, ULONG_PTR information) const {
  __atomic_store_n(&overlapped->InternalHigh, information, __ATOMIC_RELAXED);
  __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(status)), __ATOMIC_RELEASE);
  std::shared_ptr<Session> live = session.lock();
  if (live != nullptr && event != nullptr)
    live->Link().SetEvent(event);
  if (port != nullptr)
    port->Post(Packet{information, key, overlapped, status});
  NotifyOverlappedDone();
}

bool BeginOverlapped(const std::shared_ptr<Session>& session, IoObject& target, LPOVERLAPPED overlapped,
                     OverlappedReport* report) {
  report->session = session;
  report->overlapped = overlapped;
  bool toPort = true;
  if (HANDLE event = OverlappedEvent(overlapped, &toPort); event != nullptr) {
    auto named = session->Find<Event>(event, Kind::Event);
    if (named == nullptr)
      return Fail(ERROR_INVALID_HANDLE, false);
    report->event = named->kernel;
    session->Link().ResetEvent(report->event);
  }
  if (toPort) {
    std::lock_guard<std::mutex> guard(target.completionLock);
    report->port = target.port;
    report->key = target.key;
  }
  __atomic_store_n(&overlapped->InternalHigh, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING)), __ATOMIC_RELEASE);
  return true;
}

void NotifyOverlappedDone() {
  std::lock_guard<std::mutex> guard(g_doneLock);
  g_done.notify_all();
}

void WaitOverlappedDone(const OVERLAPPED* overlapped) {
  std::unique_lock<std::mutex> guard(g_doneLock);
  g_done.wait(guard, [&] { return LoadAcquire(&overlapped->Internal) != static_cast<ULONG>(STATUS_PENDING); });
}

}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  Checkpoint();
  UNREFERENCED_PARAMETER(dwShareMode);
  UNREFERENCED_PARAMETER(lpSecurityAttributes);
  UNREFERENCED_PARAMETER(hTemplateFile);
  if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  bool isPipe = false;
  if (HANDLE pipe = OpenPipe(lpFileName, dwFlagsAndAttributes, &isPipe); isPipe)
    return pipe;
  std::u16string ntPath;
  if (!DevicePath(lpFileName, &ntPath))
    return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::shared_ptr<Session> session = CurrentSession();
  HANDLE kernel = nullptr;
  const NTSTATUS status = session->Link().OpenDevice(ntPath, dwDesiredAccess, &kernel);
  if (!NT_SUCCESS(status))
    return Fail(ErrorFromStatus(status), INVALID_HANDLE_VALUE);
  return session->Insert(std::make_shared<File>(kernel, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0), kernel);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  std::shared_ptr<File> file = session->Find<File>(hDevice, Kind::File);
  if (file == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (file->overlapped && lpOverlapped != nullptr) {
    return IssueOverlapped(session, *file, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                           lpBytesReturned, lpOverlapped);
  }
  // Without an OVERLAPPED the call waits, also on a handle opened for overlapped I/O: kernel32
  // then waits on the file for a request the driver left pending.
  if (lpBytesReturned == nullptr)
    Stop("DeviceIoControl on a handle without FILE_FLAG_OVERLAPPED needs lpBytesReturned");
  return IssueWaited(session, *file, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                     lpBytesReturned);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
  Checkpoint();
  UNREFERENCED_PARAMETER(hFile);
  if (LoadAcquire(&lpOverlapped->Internal) == static_cast<ULONG>(STATUS_PENDING)) {
    if (!bWait)
      return Fail(ERROR_IO_INCOMPLETE, FALSE);
    bool toPort = true;
    if (HANDLE event = OverlappedEvent(lpOverlapped, &toPort); event != nullptr) {
      if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0)
        return FALSE;
    }
    // Without an event Windows waits on the file; here on the report itself, which also covers an
    // auto-reset event that someone else consumed.
    WaitOverlappedDone(lpOverlapped);
  }
  const auto status = static_cast<NTSTATUS>(static_cast<ULONG>(LoadAcquire(&lpOverlapped->Internal)));
  *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  return NT_SUCCESS(status) ? TRUE : Fail(ErrorFromStatus(status), FALSE);
}

BOOL WINAPI CancelIo(HANDLE hFile) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  if (std::shared_ptr<Object> pipe = session->Find(hFile); pipe != nullptr && pipe->kind == Kind::Pipe) {
    CancelPipe(*pipe, true, nullptr);
    return TRUE;
  }
  std::shared_ptr<File> file = session->Find<File>(hFile, Kind::File);
  if (file == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  const NTSTATUS status =
      session->Link().CancelIo(file->kernel, win32emu::MachineLink::CancelScope::CallingThread, nullptr);
  return NT_SUCCESS(status) || status == STATUS_NOT_FOUND ? TRUE : Fail(ErrorFromStatus(status), FALSE);
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  if (std::shared_ptr<Object> pipe = session->Find(hFile); pipe != nullptr && pipe->kind == Kind::Pipe)
    return CancelPipe(*pipe, false, lpOverlapped) ? TRUE : Fail(ERROR_NOT_FOUND, FALSE);
  std::shared_ptr<File> file = session->Find<File>(hFile, Kind::File);
  if (file == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  const NTSTATUS status =
      session->Link().CancelIo(file->kernel,
                               lpOverlapped != nullptr ? win32emu::MachineLink::CancelScope::RequestKey
                                                       : win32emu::MachineLink::CancelScope::AllThreads,
                               lpOverlapped);
  return NT_SUCCESS(status) ? TRUE : Fail(ErrorFromStatus(status), FALSE);
}

}  // extern "C"
