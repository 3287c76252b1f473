// Window classes, hidden windows and the threads' message queues.
//
// A queue belongs to a thread (made on its first call that needs one) and holds posted messages,
// sent messages (from SendMessageW on another thread, and the system's notices) and the quit
// flag. Sent messages go to their window procedures on the queue's own thread, inside
// GetMessageW, PeekMessageW or a SendMessageW that waits for its answer. Each queue has an event
// file that is readable while anything waits in it (win32emu/message_queue.h).
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>

#include "objects.h"
#include "win32emu/message_queue.h"
#include "window_internal.h"

namespace win32emu::detail {
namespace {

// Post refuses further messages with ERROR_NOT_ENOUGH_QUOTA once this many are queued; sent
// messages and the quit flag are not counted.
constexpr size_t kPostedLimit = 10000;  // posted messages a queue holds, as Windows' default quota
// As a filter in GetMessageW or PeekMessageW, this value takes only messages whose hwnd is null,
// that is, thread messages.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

class MessageQueue;

// The answer a SendMessageW to another thread waits for; set under the sender's queue lock.
struct SendReply {
  // Weak, because the sender's queue may be retired while the receiver works; FinishReply then has
  // nobody to tell.
  std::weak_ptr<MessageQueue> sender;
  // Read by the waiting SendMessageW loop under the sender's queue lock.
  bool finished = false;
  LRESULT result = 0;
};

struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // When non-empty, DeliverSent passes a pointer to these bytes in place of lParam; the pointer is
  // valid only during the procedure call.
  std::vector<uint8_t> payload;
  std::shared_ptr<SendReply> reply;  // null: nobody waits
};

class MessageQueue {
 public:
  // The eventfd starts at 0 and is non-blocking. If it cannot be made, Stop is called.
  explicit MessageQueue(DWORD owner) : thread(owner), fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd < 0)
      Stop("a message queue cannot make its event file");
  }
  ~MessageQueue() { close(fd); }

  // Under `lock`, after every change: the event file is readable exactly while something waits.
  void Changed() {
    const bool waiting = !posted.empty() || !sent.empty() || quit;
    uint64_t value = 1;
    // The counter is written only on the change from nothing waiting to something waiting, so it
    // never exceeds 1. Example: two posts in a row make one write, because the second sees
    // `readable` already set. One read then empties it.
    if (waiting && !readable) {
      // Reads and writes interrupted by a signal are retried until they complete or fail
      // otherwise.
      while (write(fd, &value, sizeof value) < 0 && errno == EINTR) {
      }
    } else if (!waiting && readable) {
      while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
      }
    }
    readable = waiting;
    // Every change wakes all waiters. GetMessageW and SendMessageW recheck their own condition
    // after waking.
    changed.notify_all();
  }

  const DWORD thread;
  const int fd;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<MSG> posted;
  std::deque<SentMessage> sent;
  bool quit = false;
  int quitCode = 0;
  // Once set, Post, SendNotice and SendMessageW refuse this queue.
  bool gone = false;  // its thread ended, or the program detached
  // Mirrors whether the eventfd counter is nonzero.
  bool readable = false;
};

struct WindowClass {
  std::u16string key;  // the name, upper case
  HINSTANCE instance;
  WNDPROC proc;
  ATOM atom;
};

// A window's messages go to the queue of the thread that created it, kept here.
struct Window {
  HWND handle;
  ATOM atom;
  WNDPROC proc;
  DWORD thread;
  bool messageOnly;
  std::shared_ptr<MessageQueue> queue;
};

struct Windowing {
  std::mutex lock;
  uint64_t generation = 1;  // a new one at every Detach
  std::map<DWORD, std::shared_ptr<MessageQueue>> queues;
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::vector<WindowClass> classes;
  // Window handles step by 2, so the first is 0x10010 and the next 0x10012. Handles are never
  // reused within a generation.
  ULONG_PTR nextWindow = 0x10010;
  // Atoms only increase; one that is unregistered is not handed out again.
  ATOM nextAtom = 0xC000;
};

Windowing& State() {
  static Windowing* state = new Windowing();  // outlives every thread's queue
  return *state;
}

// Marks the reply done under the sender's lock and wakes the sender. If the sender's queue no
// longer exists, nothing happens.
void FinishReply(const std::shared_ptr<SendReply>& reply, LRESULT result) {
  if (std::shared_ptr<MessageQueue> sender = reply->sender.lock()) {
    std::lock_guard<std::mutex> guard(sender->lock);
    reply->finished = true;
    reply->result = result;
    sender->changed.notify_all();
  }
}

// The queue ends: senders waiting on it get 0, as when a window's thread ends.
void RetireQueue(const std::shared_ptr<MessageQueue>& queue) {
  // Unanswered sends are moved out under the lock and answered after it is released. FinishReply
  // locks the sender's queue, so this avoids holding two queue locks at once.
  std::deque<SentMessage> unanswered;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->gone = true;
    unanswered.swap(queue->sent);
    queue->posted.clear();
    // Wakes anyone waiting on this queue so they see that it is gone.
    queue->Changed();
  }
  for (SentMessage& message : unanswered) {
    if (message.reply != nullptr)
      FinishReply(message.reply, 0);
  }
}

// Per-thread holder of the thread's queue. Its destructor runs at thread exit, unregisters the
// queue and retires it.
struct ThreadQueue {
  std::shared_ptr<MessageQueue> queue;
  uint64_t generation = 0;
  ~ThreadQueue() {
    if (queue == nullptr)
      return;
    {
      std::lock_guard<std::mutex> guard(State().lock);
      auto it = State().queues.find(queue->thread);
      // Only this queue's own entry is erased, so an entry registered later under the same id
      // stays.
      if (it != State().queues.end() && it->second == queue)
        State().queues.erase(it);
    }
    // Retired outside the State lock, since RetireQueue takes queue locks and FinishReply takes
    // sender locks.
    RetireQueue(queue);
  }
};
thread_local ThreadQueue t_queue;

std::shared_ptr<MessageQueue> QueueOfThisThread() {
  const DWORD self = CurrentThreadState()->id;
  std::lock_guard<std::mutex> guard(State().lock);
  // A fresh queue is made on first use, or when EndWindowing started a new generation.
  // EndWindowing has already retired the old queue.
  if (t_queue.queue == nullptr || t_queue.generation != State().generation) {
    t_queue.queue = std::make_shared<MessageQueue>(self);
    t_queue.generation = State().generation;
    // Registering under the thread id is what lets PostThreadMessageW reach this queue.
    State().queues[self] = t_queue.queue;
  }
  return t_queue.queue;
}

std::shared_ptr<Window> FindWindow(HWND hwnd) {
  std::lock_guard<std::mutex> guard(State().lock);
  auto it = State().windows.find(hwnd);
  return it == State().windows.end() ? nullptr : it->second;
}

DWORD Timestamp() {
  // The session clock in milliseconds, truncated to 32 bits, so it wraps.
  const auto now = CurrentSession()->Link().Now();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Hands every sent message waiting in the calling thread's queue to its window procedure.
void DeliverSent(const std::shared_ptr<MessageQueue>& queue) {
  // Takes one message at a time under the lock and runs the procedure without it, so the procedure
  // can post or send into this same queue.
  for (;;) {
    SentMessage message;
    {
      std::lock_guard<std::mutex> guard(queue->lock);
      if (queue->sent.empty())
        return;
      message = std::move(queue->sent.front());
      queue->sent.pop_front();
      queue->Changed();
    }
    LRESULT result = 0;
    // If the window was destroyed meanwhile, the result stays 0 but the reply is still finished,
    // so the sender does not wait forever.
    if (std::shared_ptr<Window> window = FindWindow(message.hwnd); window != nullptr) {
      const LPARAM lParam = message.payload.empty() ? message.lParam : reinterpret_cast<LPARAM>(message.payload.data());
      result = window->proc(message.hwnd, message.message, message.wParam, lParam);
    }
    if (message.reply != nullptr)
      FinishReply(message.reply, result);
  }
}

bool Matches(const MSG& message, HWND hwnd, UINT first, UINT last) {
  // A null filter takes every message; a window filter takes only that window's messages.
  if (hwnd == kThreadMessagesOnly) {
    if (message.hwnd != nullptr)
      return false;
  } else if (hwnd != nullptr && message.hwnd != hwnd) {
    return false;
  }
  // Bounds 0 and 0 take every message. Otherwise the range is inclusive at both ends.
  return (first == 0 && last == 0) || (message.message >= first && message.message <= last);
}

// A posted message that passes the filter, else WM_QUIT when it was asked for (whatever the
// filter); under the queue's lock.
bool TakePosted(MessageQueue& queue, MSG* out, HWND hwnd, UINT first, UINT last, bool remove) {
  // Scans oldest first, so matching messages come out in the order they were posted.
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    if (Matches(*it, hwnd, first, last)) {
      *out = *it;
      if (remove) {
        queue.posted.erase(it);
        queue.Changed();
      }
      return true;
    }
  }
  // The quit flag is reported only when no posted message matches, so matching posted messages
  // drain before WM_QUIT.
  if (!queue.quit)
    return false;
  *out = MSG{};
  out->message = WM_QUIT;
  out->wParam = static_cast<WPARAM>(queue.quitCode);
  if (remove) {
    // Only a removing take clears the flag; a peek leaves it for the next call.
    queue.quit = false;
    queue.Changed();
  }
  return true;
}

bool Post(const std::shared_ptr<MessageQueue>& queue, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
          DWORD* error) {
  MSG posted{};
  posted.hwnd = hwnd;
  posted.message = message;
  posted.wParam = wParam;
  posted.lParam = lParam;
  // The timestamp is taken before locking, since it calls into the session's link.
  posted.time = Timestamp();
  std::lock_guard<std::mutex> guard(queue->lock);
  // The error depends on the target: a window gives ERROR_INVALID_WINDOW_HANDLE, a thread message
  // gives ERROR_INVALID_THREAD_ID.
  if (queue->gone) {
    *error = hwnd != nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID;
    return false;
  }
  if (queue->posted.size() >= kPostedLimit) {
    *error = ERROR_NOT_ENOUGH_QUOTA;
    return false;
  }
  queue->posted.push_back(posted);
  queue->Changed();
  return true;
}

// A class by name (upper-case compare) or atom (MAKEINTATOM); the one of `instance` first.
const WindowClass* FindClass(LPCWSTR name, HINSTANCE instance) {
  // Callers hold the State lock. A class of the exact instance wins; otherwise the first class
  // with that name is returned.
  const WindowClass* any = nullptr;
  for (const WindowClass& c : State().classes) {
    const bool named = IS_INTRESOURCE(name) ? c.atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name))
                                            : c.key == Upcase(std::u16string(name));
    if (!named)
      continue;
    if (c.instance == instance)
      return &c;
    // Keeps the first name match seen, in case no instance matches.
    any = any != nullptr ? any : &c;
  }
  return any;
}

}  // namespace

// Queues a notice with no reply, so the caller never waits. The window's thread handles it the
// next time it delivers sent messages. Returns false if the window or its queue is gone.
bool SendNotice(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, std::vector<uint8_t> payload) {
  std::shared_ptr<Window> window = FindWindow(hwnd);
  if (window == nullptr)
    return false;
  std::lock_guard<std::mutex> guard(window->queue->lock);
  if (window->queue->gone)
    return false;
  window->queue->sent.push_back({hwnd, message, wParam, lParam, std::move(payload), nullptr});
  window->queue->Changed();
  return true;
}

// Message-only windows are left out, so a broadcast from PostMessageW skips them.
std::vector<HWND> TopLevelWindows() {
  std::lock_guard<std::mutex> guard(State().lock);
  std::vector<HWND> windows;
  for (const auto& [hwnd, window] : State().windows) {
    if (!window->messageOnly)
      windows.push_back(hwnd);
  }
  return windows;
}

bool IsWindowOfProgram(HWND hwnd) { return FindWindow(hwnd) != nullptr; }

// Raising the generation makes each thread's next QueueOfThisThread build a fresh queue. The old
// queues are retired outside the State lock.
void EndWindowing() {
  std::map<DWORD, std::shared_ptr<MessageQueue>> queues;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    ++State().generation;
    queues.swap(State().queues);
    State().windows.clear();
    State().classes.clear();
  }
  for (auto& [thread, queue] : queues)
    RetireQueue(queue);
}

}  // namespace win32emu::detail

namespace win32emu {

// Creates the calling thread's queue if needed. The descriptor stays the same until EndWindowing
// causes the queue to be replaced.
int MessageQueueReadableFd() {
  detail::Checkpoint();
  detail::CurrentSession();
  return detail::QueueOfThisThread()->fd;
}

}  // namespace win32emu

using namespace win32emu::detail;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
  Checkpoint();
  CurrentSession();
  // Integer-atom names and empty names are refused, as are structures of the wrong size.
  if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) || lpwcx->lpfnWndProc == nullptr ||
      lpwcx->lpszClassName == nullptr || IS_INTRESOURCE(lpwcx->lpszClassName) || *lpwcx->lpszClassName == 0) {
    return Fail(ERROR_INVALID_PARAMETER, static_cast<ATOM>(0));
  }
  std::lock_guard<std::mutex> guard(State().lock);
  const std::u16string key = Upcase(lpwcx->lpszClassName);
  // A name may be registered once per instance; the same name under another instance is allowed.
  for (const WindowClass& c : State().classes) {
    if (c.key == key && c.instance == lpwcx->hInstance)
      return Fail(ERROR_CLASS_ALREADY_EXISTS, static_cast<ATOM>(0));
  }
  const ATOM atom = State().nextAtom++;
  State().classes.push_back({key, lpwcx->hInstance, lpwcx->lpfnWndProc, atom});
  return atom;
}

// Copies the fields into the extended form and leaves all checking to RegisterClassExW.
ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
  if (lpWndClass == nullptr)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<ATOM>(0));
  WNDCLASSEXW ex{};
  ex.cbSize = sizeof ex;
  ex.style = lpWndClass->style;
  ex.lpfnWndProc = lpWndClass->lpfnWndProc;
  ex.cbClsExtra = lpWndClass->cbClsExtra;
  ex.cbWndExtra = lpWndClass->cbWndExtra;
  ex.hInstance = lpWndClass->hInstance;
  ex.hIcon = lpWndClass->hIcon;
  ex.hCursor = lpWndClass->hCursor;
  ex.hbrBackground = lpWndClass->hbrBackground;
  ex.lpszMenuName = lpWndClass->lpszMenuName;
  ex.lpszClassName = lpWndClass->lpszClassName;
  return RegisterClassExW(&ex);
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
  Checkpoint();
  CurrentSession();
  if (lpClassName == nullptr)
    return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
  std::lock_guard<std::mutex> guard(State().lock);
  const WindowClass* found = FindClass(lpClassName, hInstance);
  // FindClass may return another instance's class of that name, so the instance must match exactly
  // here.
  if (found == nullptr || found->instance != hInstance)
    return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
  // Refused while any window still uses the class's atom.
  for (const auto& [hwnd, window] : State().windows) {
    if (window->atom == found->atom)
      return Fail(ERROR_CLASS_HAS_WINDOWS, FALSE);
  }
  // `found` points into `classes`, so its index is the pointer difference. The erase invalidates
  // `found`, so it is the last use.
  State().classes.erase(State().classes.begin() + (found - State().classes.data()));
  return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
  Checkpoint();
  CurrentSession();
  // HWND_MESSAGE as parent makes a message-only window.
  const bool messageOnly = hWndParent == HWND_MESSAGE;
  // Any other parent fails: one of the program's windows gives ERROR_NOT_SUPPORTED, an unknown
  // handle gives ERROR_INVALID_WINDOW_HANDLE.
  if (hWndParent != nullptr && !messageOnly)
    return Fail(IsWindowOfProgram(hWndParent) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_WINDOW_HANDLE,
                static_cast<HWND>(nullptr));
  // Windows that would be seen are not provided.
  if ((dwStyle & (WS_VISIBLE | WS_CHILD)) != 0)
    return Fail(ERROR_NOT_SUPPORTED, static_cast<HWND>(nullptr));
  if (lpClassName == nullptr)
    return Fail(ERROR_CANNOT_FIND_WND_CLASS, static_cast<HWND>(nullptr));
  // Taken before the State lock, because QueueOfThisThread locks State itself and std::mutex
  // cannot be locked twice by one thread.
  std::shared_ptr<MessageQueue> queue = QueueOfThisThread();
  auto window = std::make_shared<Window>();
  {
    std::lock_guard<std::mutex> guard(State().lock);
    const WindowClass* windowClass = FindClass(lpClassName, hInstance);
    if (windowClass == nullptr)
      return Fail(ERROR_CANNOT_FIND_WND_CLASS, static_cast<HWND>(nullptr));
    window->handle = reinterpret_cast<HWND>(State().nextWindow);
    State().nextWindow += 2;
    window->atom = windowClass->atom;
    window->proc = windowClass->proc;
    window->thread = queue->thread;
    window->messageOnly = messageOnly;
    window->queue = queue;
    // Registered before WM_NCCREATE, so the procedure can already use its handle with the other
    // functions.
    State().windows[window->handle] = window;
  }
  CREATESTRUCTW create{
      lpParam,      hInstance,   hMenu,    hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
      lpWindowName, lpClassName, dwExStyle};
  const LPARAM createParam = reinterpret_cast<LPARAM>(&create);
  // Evaluation short-circuits, so WM_CREATE is not sent when WM_NCCREATE returned FALSE. Either
  // failure sends the destroy messages through DestroyWindow and returns null.
  if (window->proc(window->handle, WM_NCCREATE, 0, createParam) == FALSE ||
      window->proc(window->handle, WM_CREATE, 0, createParam) == -1) {
    DestroyWindow(window->handle);
    return nullptr;
  }
  return window->handle;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  Checkpoint();
  CurrentSession();
  std::shared_ptr<Window> window = FindWindow(hWnd);
  if (window == nullptr)
    return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // Only the creating thread may destroy a window.
  if (window->thread != CurrentThreadState()->id)
    return Fail(ERROR_ACCESS_DENIED, FALSE);
  // The procedure gets both messages while the handle still resolves.
  window->proc(hWnd, WM_DESTROY, 0, 0);
  window->proc(hWnd, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> guard(State().lock);
    State().windows.erase(hWnd);
  }
  // What waits for the window in its queue goes with it.
  std::lock_guard<std::mutex> guard(window->queue->lock);
  auto& posted = window->queue->posted;
  // Only posted messages are dropped. Sent ones stay queued, and DeliverSent answers them with 0
  // once the window is gone.
  posted.erase(std::remove_if(posted.begin(), posted.end(), [hWnd](const MSG& m) { return m.hwnd == hWnd; }),
               posted.end());
  window->queue->Changed();
  return TRUE;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  Checkpoint();
  UNREFERENCED_PARAMETER(wParam);
  UNREFERENCED_PARAMETER(lParam);
  switch (Msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      // A window that does not handle WM_CLOSE itself is destroyed.
      DestroyWindow(hWnd);
      return 0;
    case WM_DEVICECHANGE:  // grants what a query asks
    case WM_POWERBROADCAST:
      return TRUE;
    default:
      return 0;
  }
}

// Returns -1 on bad arguments, 0 when WM_QUIT is taken, and nonzero for any other message.
BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  Checkpoint();
  CurrentSession();
  if (lpMsg == nullptr)
    return Fail(ERROR_NOACCESS, -1);
  if (hWnd != nullptr && hWnd != kThreadMessagesOnly && !IsWindowOfProgram(hWnd))
    return Fail(ERROR_INVALID_WINDOW_HANDLE, -1);
  std::shared_ptr<MessageQueue> queue = QueueOfThisThread();
  for (;;) {
    DeliverSent(queue);
    std::unique_lock<std::mutex> guard(queue->lock);
    // A send that arrived after DeliverSent returned is served before anything posted is taken.
    if (!queue->sent.empty())
      continue;
    if (TakePosted(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true))
      return lpMsg->message != WM_QUIT;
    // The check and the wait happen under the same lock, so a Changed in between cannot be missed.
    // Spurious wakeups just loop again.
    queue->changed.wait(guard);
  }
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  Checkpoint();
  CurrentSession();
  if (lpMsg == nullptr)
    return Fail(ERROR_NOACCESS, FALSE);
  if (hWnd != nullptr && hWnd != kThreadMessagesOnly && !IsWindowOfProgram(hWnd))
    return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  std::shared_ptr<MessageQueue> queue = QueueOfThisThread();
  // Sent messages are delivered here too, but this call never blocks.
  DeliverSent(queue);
  std::lock_guard<std::mutex> guard(queue->lock);
  return TakePosted(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
  Checkpoint();
  // No keyboard reaches the stand-in, so no character messages follow; key messages still count
  // as translated, as Windows answers for them.
  if (lpMsg == nullptr)
    return FALSE;
  switch (lpMsg->message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  Checkpoint();
  CurrentSession();
  // A thread message has no window to dispatch to, so the result is 0.
  if (lpMsg == nullptr || lpMsg->hwnd == nullptr)
    return 0;
  std::shared_ptr<Window> window = FindWindow(lpMsg->hwnd);
  if (window == nullptr)
    return Fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<LRESULT>(0));
  return window->proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  Checkpoint();
  CurrentSession();
  DWORD error = ERROR_SUCCESS;
  // A null window posts a thread message to the caller's own queue.
  if (hWnd == nullptr)
    return Post(QueueOfThisThread(), nullptr, Msg, wParam, lParam, &error) ? TRUE : Fail(error, FALSE);
  // A broadcast ignores failures for individual windows and always reports TRUE.
  if (hWnd == HWND_BROADCAST) {
    for (HWND target : TopLevelWindows()) {
      // Looked up again, because a window may have been destroyed since the list was taken.
      if (std::shared_ptr<Window> window = FindWindow(target))
        Post(window->queue, target, Msg, wParam, lParam, &error);
    }
    return TRUE;
  }
  std::shared_ptr<Window> window = FindWindow(hWnd);
  if (window == nullptr)
    return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  return Post(window->queue, hWnd, Msg, wParam, lParam, &error) ? TRUE : Fail(error, FALSE);
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  Checkpoint();
  CurrentSession();
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().queues.find(idThread);
    if (it != State().queues.end())
      queue = it->second;
  }
  if (queue == nullptr)
    return Fail(ERROR_INVALID_THREAD_ID, FALSE);
  DWORD error = ERROR_SUCCESS;
  return Post(queue, nullptr, Msg, wParam, lParam, &error) ? TRUE : Fail(error, FALSE);
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  Checkpoint();
  CurrentSession();
  std::shared_ptr<Window> window = FindWindow(hWnd);
  if (window == nullptr)
    return Fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<LRESULT>(0));
  // On the window's own thread the procedure is called directly, with no queue involved.
  if (window->thread == CurrentThreadState()->id)
    return window->proc(hWnd, Msg, wParam, lParam);
  // Another thread's window: its thread runs the procedure when it next looks at its queue; this
  // one waits, handing on what is sent to it meanwhile.
  std::shared_ptr<MessageQueue> own = QueueOfThisThread();
  auto reply = std::make_shared<SendReply>();
  reply->sender = own;
  {
    std::lock_guard<std::mutex> guard(window->queue->lock);
    // A retired target answers 0, and no error is set.
    if (window->queue->gone)
      return 0;
    window->queue->sent.push_back({hWnd, Msg, wParam, lParam, {}, reply});
    window->queue->Changed();
  }
  for (;;) {
    // While waiting, this thread serves sends addressed to it, so two threads sending to each
    // other do not deadlock.
    DeliverSent(own);
    std::unique_lock<std::mutex> guard(own->lock);
    // `finished` is read under the same lock FinishReply takes, so its wakeup cannot be lost.
    if (reply->finished)
      return reply->result;
    if (!own->sent.empty())
      continue;
    own->changed.wait(guard);
  }
}

VOID WINAPI PostQuitMessage(int nExitCode) {
  Checkpoint();
  CurrentSession();
  std::shared_ptr<MessageQueue> queue = QueueOfThisThread();
  std::lock_guard<std::mutex> guard(queue->lock);
  // Quit is a flag rather than a posted message, so it escapes the posted limit; a second call
  // just replaces the code.
  queue->quit = true;
  queue->quitCode = nExitCode;
  queue->Changed();
}

}  // extern "C"
