// The USB driver through CreateFileW and DeviceIoControl: a command waited for, requests left
// pending (NOTIFY_WAIT stays queued until a NOTIFY_SIGNAL or a period) reported through an event,
// GetOverlappedResult and a completion port, the ways a queued request is cancelled, and the
// errors of a missing device and of bad handles.
#include <functional>
#include <thread>

#include "win32_fixture.h"

namespace win32test {
namespace {

constexpr DWORD kRecord = sizeof(ControlRequest);
constexpr ULONG_PTR kKey = 0x5EED;

class DeviceIo : public Win32Machine {
 protected:
  void SetUp() override {
    Win32Machine::SetUp();
    device_ = OpenInterface(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device_, INVALID_HANDLE_VALUE) << GetLastError();
    port_ = CreateIoCompletionPort(device_, nullptr, kKey, 0);
    ASSERT_NE(port_, nullptr);
  }

  // An overlapped IOCTL_RUVO_NOTIFY; answers what DeviceIoControl answered and its error.
  struct Issued {
    ControlRequest record{};
    OVERLAPPED overlapped{};
    BOOL result = FALSE;
    DWORD error = 0;
  };
  void Notify(Issued& issued, ULONG command, HANDLE device = nullptr) {
    issued.record = Command(0, command);
    issued.result = DeviceIoControl(device != nullptr ? device : device_, IOCTL_RUVO_NOTIFY, &issued.record, kRecord,
                                    &issued.record, kRecord, nullptr, &issued.overlapped);
    issued.error = GetLastError();
  }
  // One packet from the port, without waiting.
  struct Dequeued {
    BOOL result;
    DWORD error, bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
  };
  Dequeued Dequeue() {
    Dequeued d{};
    d.result = GetQueuedCompletionStatus(port_, &d.bytes, &d.key, &d.overlapped, 0);
    d.error = d.result ? 0 : GetLastError();
    return d;
  }

  HANDLE device_ = nullptr;
  HANDLE port_ = nullptr;
};

// Waited for without an OVERLAPPED, on a handle opened for waited or for overlapped requests
// alike (the device access layer sends its commands so on its overlapped handles).
TEST_F(DeviceIo, VersionCommandWaitedForAnswersTheRecord) {
  for (const DWORD flags : {DWORD{0}, DWORD{FILE_FLAG_OVERLAPPED}}) {
    HANDLE device = OpenInterface(flags);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    ControlRequest request = Command(REQ_CLASS_INFO, INFO_GET_VERSION);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_RUVO_CONTROL, &request, kRecord, &request, kRecord, &bytes, nullptr))
        << GetLastError() << " flags " << flags;
    EXPECT_EQ(bytes, kRecord);
    EXPECT_EQ(request.mapFlag, 1u) << "major version";
    EXPECT_EQ(request.clientPointer, 1u) << "minor version";
    EXPECT_TRUE(CloseHandle(device));
  }
}

// What the driver answers at once, on a handle opened for overlapped requests: success is
// reported as a finished request (event, port), a failure only to the caller.
struct ImmediateCase {
  const char* name;
  ULONG code;
  ULONG requestClass;
  DWORD length;
  BOOL expected;
  DWORD error;
};

class Immediate : public DeviceIo, public ::testing::WithParamInterface<ImmediateCase> {};

TEST_P(Immediate, SuccessIsQueuedToThePortAFailureIsNot) {
  const ImmediateCase& c = GetParam();
  ControlRequest request = Command(c.requestClass, INFO_GET_VERSION);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;
  EXPECT_EQ(DeviceIoControl(device_, c.code, &request, c.length, &request, c.length, &bytes, &overlapped), c.expected);
  if (!c.expected) {
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Dequeue().error, static_cast<DWORD>(WAIT_TIMEOUT)) << "nothing queued";
  } else {
    EXPECT_EQ(bytes, kRecord);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    const Dequeued d = Dequeue();
    EXPECT_TRUE(d.result);
    EXPECT_EQ(d.overlapped, &overlapped);
    EXPECT_EQ(d.bytes, kRecord);
  }
  CloseHandle(overlapped.hEvent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Immediate,
    ::testing::Values(
        ImmediateCase{"version", IOCTL_RUVO_CONTROL, REQ_CLASS_INFO, kRecord, TRUE, 0},
        ImmediateCase{"unknown_class", IOCTL_RUVO_CONTROL, 9, kRecord, FALSE, ERROR_INVALID_PARAMETER},
        ImmediateCase{"short_record", IOCTL_RUVO_CONTROL, REQ_CLASS_INFO, 8, FALSE, ERROR_INSUFFICIENT_BUFFER},
        ImmediateCase{"unknown_code", RuvoControlCode(0x123), REQ_CLASS_INFO, kRecord, FALSE, ERROR_INVALID_FUNCTION}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DeviceIo, PendingWaitIsReportedThroughEventResultAndPort) {
  Issued wait;
  wait.overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // reset by the issue
  Notify(wait, NOTIFY_WAIT);
  ASSERT_FALSE(wait.result);
  ASSERT_EQ(wait.error, static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(HasOverlappedIoCompleted(&wait.overlapped));
  EXPECT_EQ(WaitForSingleObject(wait.overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(device_, &wait.overlapped, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  EXPECT_EQ(Dequeue().error, static_cast<DWORD>(WAIT_TIMEOUT));

  // The driver completes the oldest wait when a signal arrives (and keeps the signal queued).
  Issued signal;
  Notify(signal, NOTIFY_SIGNAL);
  EXPECT_EQ(signal.error, static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(wait.overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(device_, &wait.overlapped, &bytes, TRUE));
  EXPECT_EQ(bytes, kRecord);
  EXPECT_EQ(wait.record.missedCount, 1u);
  const Dequeued d = Dequeue();
  EXPECT_TRUE(d.result);
  EXPECT_EQ(d.key, kKey);
  EXPECT_EQ(d.overlapped, &wait.overlapped);
  EXPECT_EQ(d.bytes, kRecord);
  EXPECT_TRUE(CancelIoEx(device_, &signal.overlapped));
  EXPECT_FALSE(Dequeue().result);
  CloseHandle(wait.overlapped.hEvent);
}

// The ways a queued request ends as cancelled: it leaves the port with FALSE, its OVERLAPPED and
// ERROR_OPERATION_ABORTED.
struct CancelCase {
  const char* name;
  std::function<void(HANDLE device, OVERLAPPED* overlapped)> cancel;
  bool cancelled;
};

class Cancel : public DeviceIo, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancel, QueuedWaitEndsAsTheWayOfCancellingSays) {
  const CancelCase& c = GetParam();
  Issued wait;
  Notify(wait, NOTIFY_WAIT);
  ASSERT_EQ(wait.error, static_cast<DWORD>(ERROR_IO_PENDING));
  c.cancel(device_, &wait.overlapped);
  const Dequeued d = Dequeue();
  if (!c.cancelled) {
    EXPECT_EQ(d.error, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(HasOverlappedIoCompleted(&wait.overlapped));
    EXPECT_TRUE(CancelIoEx(device_, nullptr));
    return;
  }
  EXPECT_FALSE(d.result);
  EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(d.overlapped, &wait.overlapped);
  EXPECT_EQ(d.key, kKey);
  DWORD bytes = 1;
  EXPECT_FALSE(GetOverlappedResult(device_, &wait.overlapped, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Cancel,
    ::testing::Values(
        CancelCase{"CancelIo", [](HANDLE device, OVERLAPPED*) { EXPECT_TRUE(CancelIo(device)); }, true},
        CancelCase{"CancelIo_on_another_thread",
                   [](HANDLE device, OVERLAPPED*) { std::thread([device] { CancelIo(device); }).join(); }, false},
        CancelCase{"CancelIoEx_all", [](HANDLE device, OVERLAPPED*) { EXPECT_TRUE(CancelIoEx(device, nullptr)); },
                   true},
        CancelCase{"CancelIoEx_on_another_thread",
                   [](HANDLE device, OVERLAPPED* o) { std::thread([device, o] { CancelIoEx(device, o); }).join(); },
                   true},
        CancelCase{"CancelIoEx_other_request",
                   [](HANDLE device, OVERLAPPED*) {
                     OVERLAPPED other{};
                     EXPECT_FALSE(CancelIoEx(device, &other));
                     EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
                   },
                   false},
        CancelCase{"CloseHandle", [](HANDLE device, OVERLAPPED*) { EXPECT_TRUE(CloseHandle(device)); }, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DeviceIo, MissingDeviceAndBadHandlesFailWithTheirErrors) {
  struct OpenCase {
    const char16_t* path;
    DWORD error;
  };
  for (const OpenCase c :
       {OpenCase{u"\\\\?\\USB#VID_0000&PID_0000#0001#{b3ef9474-7407-4116-952c-ff9210af1474}", ERROR_FILE_NOT_FOUND},
        OpenCase{u"C:\\ruvo.txt", ERROR_PATH_NOT_FOUND}}) {
    EXPECT_EQ(CreateFileW(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ControlRequest request = Command(REQ_CLASS_INFO, INFO_GET_VERSION);
  DWORD bytes = 0;
  for (HANDLE bad : {reinterpret_cast<HANDLE>(0x7770), INVALID_HANDLE_VALUE, event, port_}) {
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(bad, IOCTL_RUVO_CONTROL, &request, kRecord, &request, kRecord, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceIo, UnpluggedDeviceRefusesRequestsAndClosingEndsWhatWasQueued) {
  Issued wait;
  Notify(wait, NOTIFY_WAIT);
  ASSERT_EQ(wait.error, static_cast<DWORD>(ERROR_IO_PENDING));
  Machine().Unplug();
  ControlRequest request = Command(REQ_CLASS_INFO, INFO_GET_VERSION);
  OVERLAPPED overlapped{};
  EXPECT_FALSE(
      DeviceIoControl(device_, IOCTL_RUVO_CONTROL, &request, kRecord, &request, kRecord, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION)) << "STATUS_INVALID_DEVICE_REQUEST";
  EXPECT_TRUE(CloseHandle(device_));
  const Dequeued d = Dequeue();
  EXPECT_FALSE(d.result);
  EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(d.overlapped, &wait.overlapped);
}

}  // namespace
}  // namespace win32test
