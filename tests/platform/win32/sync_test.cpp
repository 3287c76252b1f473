// Events, waits and time-outs in machine time, threads (exit codes, priorities, termination),
// completion ports without a device, and the machine's clocks.
#include <atomic>

#include "mmsystem.h"
#include "ntemu/kernel.h"
#include "win32_fixture.h"

namespace win32test {
namespace {

// The tests below run on the machine that Win32Machine sets up.
class Sync : public Win32Machine {};

// One wait on two events: each event's reset kind and starting state, whether all must be
// signalled, the answer expected from a zero time-out, and whether event 0 is still signalled
// after the wait.
struct WaitCase {
  const char* name;
  bool manualReset[2];
  bool signalled[2];
  BOOL waitAll;
  DWORD expected;
  bool firstStaysSignalled;
};

class Waits : public Sync, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(Waits, AnswerTheObjectThatEndedTheWaitAndTakeOnlyWhatEndedIt) {
  const WaitCase& c = GetParam();
  HANDLE events[2];
  for (int i = 0; i < 2; ++i) {
    events[i] = CreateEventW(nullptr, c.manualReset[i], c.signalled[i], nullptr);
    ASSERT_NE(events[i], nullptr);
  }
  // With a zero time-out the wait answers at once. For example, in "all" both auto-reset events
  // are set, so wait-all answers WAIT_OBJECT_0 and resets both.
  EXPECT_EQ(WaitForMultipleObjects(2, events, c.waitAll, 0), c.expected);
  // Shows whether the wait consumed event 0. "all_not_yet" times out and leaves the auto-reset
  // event 0 set, and "any_manual_stays" does not reset a manual event.
  EXPECT_EQ(WaitForSingleObject(events[0], 0), c.firstStaysSignalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Waits,
    ::testing::Values(WaitCase{"any_second", {false, false}, {false, true}, FALSE, WAIT_OBJECT_0 + 1, false},
                      WaitCase{"any_lowest_index", {false, false}, {true, true}, FALSE, WAIT_OBJECT_0, false},
                      WaitCase{"any_manual_stays", {true, false}, {true, false}, FALSE, WAIT_OBJECT_0, true},
                      WaitCase{"all_not_yet", {false, false}, {true, false}, TRUE, WAIT_TIMEOUT, true},
                      WaitCase{"all", {false, false}, {true, true}, TRUE, WAIT_OBJECT_0, false},
                      WaitCase{"none", {false, false}, {false, false}, FALSE, WAIT_TIMEOUT, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Sync, WaitsRefuseWhatTheyCannotWaitFor) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  const HANDLE twice[2] = {event, event};
  // The same handle twice in a wait-all is refused as a parameter error.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  const HANDLE withPort[2] = {event, port};
  // A completion port cannot be waited on, so the whole wait fails with ERROR_INVALID_HANDLE.
  EXPECT_EQ(WaitForMultipleObjects(2, withPort, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A handle count of zero is refused as well.
  EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Only unnamed events can be created; asking for a name fails with ERROR_NOT_SUPPORTED.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Named"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(Sync, TimeOutsCountMachineTime) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ClockRunning clock(Machine().Clock());
  const DWORD before = timeGetTime();
  EXPECT_EQ(WaitForSingleObject(event, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  // timeGetTime reads machine time, so at least the 20 ms time-out has passed on it.
  EXPECT_GE(timeGetTime() - before, 20u);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  // Preset to a non-null value, so the check below shows that the timed-out dequeue sets it to
  // null.
  LPOVERLAPPED overlapped = reinterpret_cast<LPOVERLAPPED>(&key);
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 20));
  // A timed-out dequeue fails and leaves WAIT_TIMEOUT as the last error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(overlapped, nullptr);
  const DWORD beforeSleep = timeGetTime();
  Sleep(20);
  EXPECT_GE(timeGetTime() - beforeSleep, 20u);
}

TEST_F(Sync, ClocksAreTheMachines) {
  LARGE_INTEGER frequency{}, first{}, second{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // 10,000,000 counts a second is one count per 100 ns, so the 5 ms advance below is 50,000
  // counts.
  EXPECT_EQ(frequency.QuadPart, 10000000);
  ASSERT_TRUE(QueryPerformanceCounter(&first));
  const DWORD ms = timeGetTime();
  Machine().Clock().Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(QueryPerformanceCounter(&second));
  EXPECT_EQ(second.QuadPart - first.QuadPart, 50000) << "the manual clock moved 5 ms, nothing else";
  EXPECT_EQ(timeGetTime() - ms, 5u);
  // The kernel's counter reads the same clock, which is now 50,000 counts past first.
  EXPECT_EQ(first.QuadPart, KeQueryPerformanceCounter(nullptr).QuadPart - 50000);
}

TEST_F(Sync, PortHandsOutPostedPacketsInOrderAndReleasesWaitersWhenClosed) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  OVERLAPPED a{}, b{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 7, 1, &a));
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 9, 2, &b));
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
  // Packets come out in the order posted, each with its byte count, key and OVERLAPPED pointer.
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE));
  EXPECT_EQ(bytes, 7u);
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(overlapped, &a);
  // b is already queued, so even a zero time-out gets it.
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 0));
  EXPECT_EQ(overlapped, &b);

  std::atomic<DWORD> error{0};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    DWORD n = 0;
    ULONG_PTR k = 0;
    LPOVERLAPPED o = nullptr;
    waiting = true;
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &n, &k, &o, INFINITE));
    error = GetLastError();
  });
  // waiting is set just before the call, so the thread is at most about to wait. The 20 ms sleep
  // gives it time to be inside the wait when the port is closed.
  while (!waiting.load())
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its wait
  EXPECT_TRUE(CloseHandle(port));
  waiter.join();
  // Closing the port ends the pending wait, which fails with ERROR_ABANDONED_WAIT_0.
  EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
  EXPECT_FALSE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The pointer-sized parameter comes back truncated to a DWORD, so 42 passes through unchanged.
DWORD WINAPI ReturnParameter(LPVOID parameter) { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(parameter)); }

// The parameter is an event that nothing ever sets.
DWORD WINAPI WaitForEver(LPVOID parameter) {
  WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
  return 1;  // never: the thread is terminated in the wait
}

TEST_F(Sync, ThreadHandleIsSignalledAtTheEndWithTheExitCode) {
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(42), 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  // The new thread has its own nonzero id.
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST_F(Sync, TerminatedThreadStopsInItsWaitWithTheGivenCode) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 64 * 1024, WaitForEver, never, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  // Until the thread ends, its exit code reads STILL_ACTIVE and its handle stays unsignalled.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(TerminateThread(thread, 77));
  const HANDLE both[2] = {never, thread};
  // never is never set, so only the terminated thread can end the wait, as index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 77u);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST_F(Sync, PrioritiesAreRememberedAndCheckedAsWindowsDoes) {
  struct Case {
    int priority;
    BOOL accepted;
  };
  // 5 and -3 lie outside the accepted levels and are refused; the last case restores
  // THREAD_PRIORITY_NORMAL for later tests.
  for (const Case c :
       {Case{THREAD_PRIORITY_TIME_CRITICAL, TRUE}, Case{THREAD_PRIORITY_HIGHEST, TRUE},
        Case{THREAD_PRIORITY_IDLE, TRUE}, Case{5, FALSE}, Case{-3, FALSE}, Case{THREAD_PRIORITY_NORMAL, TRUE}}) {
    // Read before each case, so a refused value must leave the previous priority in place.
    const int before = GetThreadPriority(GetCurrentThread());
    EXPECT_EQ(SetThreadPriority(GetCurrentThread(), c.priority), c.accepted) << c.priority;
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), c.accepted ? c.priority : before) << c.priority;
  }
  // This value is not a thread handle, so the call fails with THREAD_PRIORITY_ERROR_RETURN.
  EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(0x7770)), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  // 0x1234 is not one of the priority classes, so it is refused.
  EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x1234));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Restores the normal class that the process started with.
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
}

}  // namespace
}  // namespace win32test
