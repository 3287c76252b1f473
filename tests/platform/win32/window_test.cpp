// Hidden windows and the threads' message queues: what a window procedure receives and when,
// posted and sent messages, WM_QUIT, and the queue's readable descriptor.
#include <poll.h>

#include <atomic>
#include <thread>

#include "standalone_fixture.h"
#include "win32emu/message_queue.h"

namespace win32test {
namespace {

struct Received {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

std::vector<Received>* g_log = nullptr;  // the procedure runs on the window's thread

LRESULT CALLBACK LoggingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  g_log->push_back({hwnd, message, wParam,
                    message == WM_CREATE || message == WM_NCCREATE
                        ? reinterpret_cast<LPARAM>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams)
                        : lParam});
  if (message == WM_USER + 7)
    return 0x5EED;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class Windows : public Standalone {
 protected:
  void SetUp() override {
    Standalone::SetUp();
    g_log = &log_;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = LoggingProc;
    windowClass.lpszClassName = u"RuvoTestWindow";
    atom_ = RegisterClassExW(&windowClass);
    ASSERT_NE(atom_, 0) << GetLastError();
  }
  void TearDown() override {
    g_log = nullptr;
    Standalone::TearDown();
  }
  HWND Create(HWND parent = HWND_MESSAGE, LPVOID param = nullptr) {
    return CreateWindowExW(0, u"RuvoTestWindow", u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, param);
  }
  std::vector<UINT> Messages() const {
    std::vector<UINT> messages;
    for (const Received& r : log_)
      messages.push_back(r.message);
    return messages;
  }
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  std::vector<Received> log_;
  ATOM atom_ = 0;
};

TEST_F(Windows, CreationAndDestructionReachTheProcedureWithTheCreationParameter) {
  int parameter = 0;
  HWND window = Create(nullptr, &parameter);
  ASSERT_NE(window, nullptr) << GetLastError();
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(log_[1].lParam, reinterpret_cast<LPARAM>(&parameter));
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Windows, PostedMessagesComeInOrderThenWmQuitEndsTheLoop) {
  HWND window = Create();
  ASSERT_NE(window, nullptr);
  log_.clear();
  ASSERT_TRUE(PostMessageW(window, WM_USER + 1, 11, 12));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 21, 22));  // no window: not dispatched
  ASSERT_TRUE(PostMessageW(window, WM_USER + 2, 31, 32));
  PostQuitMessage(42);
  ASSERT_TRUE(PostMessageW(window, WM_USER + 3, 41, 42));  // posted after the quit, still before it
  MSG msg{};
  std::vector<UINT> threadMessages;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    if (msg.hwnd == nullptr)
      threadMessages.push_back(msg.message);
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(got, FALSE);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 42u);
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3}));
  EXPECT_EQ(log_[1].wParam, 31u);
  EXPECT_EQ(threadMessages, (std::vector<UINT>{WM_APP}));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "the quit was taken";
}

TEST_F(Windows, FiltersLeaveOtherMessagesWaiting) {
  HWND window = Create();
  ASSERT_TRUE(PostMessageW(window, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 2, 0, 0));
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE)) << "thread messages only";
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 2));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, window, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 1, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, window);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Windows, SendMessageRunsTheProcedureOnTheWindowsThread) {
  HWND window = Create();
  log_.clear();
  EXPECT_EQ(SendMessageW(window, WM_USER + 7, 1, 2), 0x5EED) << "same thread: called at once";
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_USER + 7}));
  std::atomic<LRESULT> answer{0};
  std::thread other([&] {
    win32emu::MessageQueueReadableFd();  // this thread has a queue of its own
    answer = SendMessageW(window, WM_USER + 7, 3, 4);
  });
  // The sent message waits for this thread to look at its queue.
  pollfd p{win32emu::MessageQueueReadableFd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(log_.size(), 1u);
  MSG msg{};
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "sent messages are not retrieved";
  other.join();
  EXPECT_EQ(answer.load(), 0x5EED);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1].wParam, 3u);
}

TEST_F(Windows, TheQueueDescriptorIsReadableWhileAMessageWaits) {
  const int fd = win32emu::MessageQueueReadableFd();
  EXPECT_FALSE(Readable(fd));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0));
  EXPECT_TRUE(Readable(fd));
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(Readable(fd)) << "still waiting";
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(Readable(fd));
  PostQuitMessage(0);
  EXPECT_TRUE(Readable(fd));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(Readable(fd));
  // A message from another thread wakes a loop waiting on the descriptor.
  const DWORD self = GetCurrentThreadId();
  std::thread poster([self] { PostThreadMessageW(self, WM_APP + 1, 0, 0); });
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  poster.join();
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 1));
}

TEST_F(Windows, CallsOutsideWhatIsThereFail) {
  HWND window = Create();
  WNDCLASSEXW again{};
  again.cbSize = sizeof again;
  again.lpfnWndProc = LoggingProc;
  again.lpszClassName = u"ruvotestwindow";  // names compare without case
  WNDCLASSEXW small = again;
  small.cbSize = sizeof small - 1;
  const DWORD noQueue = 0xFFFFFFF0u;  // no thread of the program has that id
  struct Case {
    const char* name;
    std::function<BOOL()> call;
    DWORD error;
  };
  const Case cases[] = {
      {"class registered twice", [&] { return static_cast<BOOL>(RegisterClassExW(&again)); },
       ERROR_CLASS_ALREADY_EXISTS},
      {"class record of another size", [&] { return static_cast<BOOL>(RegisterClassExW(&small)); },
       ERROR_INVALID_PARAMETER},
      {"class with a window", [&] { return UnregisterClassW(u"RuvoTestWindow", nullptr); }, ERROR_CLASS_HAS_WINDOWS},
      {"unknown class", [&] { return UnregisterClassW(u"NoSuchClass", nullptr); }, ERROR_CLASS_DOES_NOT_EXIST},
      {"window of an unknown class",
       [&] {
         return CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr) !=
                nullptr;
       },
       ERROR_CANNOT_FIND_WND_CLASS},
      {"visible window",
       [&] {
         return CreateWindowExW(0, u"RuvoTestWindow", u"", WS_VISIBLE, 0, 0, 9, 9, nullptr, nullptr, nullptr,
                                nullptr) != nullptr;
       },
       ERROR_NOT_SUPPORTED},
      {"post to no window", [&] { return PostMessageW(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0); },
       ERROR_INVALID_WINDOW_HANDLE},
      {"post to a thread without a queue", [&] { return PostThreadMessageW(noQueue, WM_USER, 0, 0); },
       ERROR_INVALID_THREAD_ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_TRUE(UnregisterClassW(u"RuvoTestWindow", nullptr));
  EXPECT_EQ(Create(), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

}  // namespace
}  // namespace win32test
