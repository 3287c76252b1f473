// The PnP manager's worker threads and its lines in the debug log.
#include <cstdarg>
#include <cstdio>

#include "pnp_internal.h"

namespace ntemu::detail {
namespace {
std::mutex g_outstandingLock;
std::condition_variable g_outstandingChanged;
size_t g_outstanding = 0;  // posted and not yet finished, on every queue
}  // namespace

void WorkQueue::WaitAllIdle() {
  std::unique_lock<std::mutex> guard(g_outstandingLock);
  g_outstandingChanged.wait(guard, [] { return g_outstanding == 0; });
}

WorkQueue::WorkQueue(std::string name) : name_(std::move(name)), thread_([this] { Loop(); }) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WorkQueue::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(g_outstandingLock);
    ++g_outstanding;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(work));
  }
  changed_.notify_all();
}

void WorkQueue::RunAndWait(const std::function<void()>& work) {
  if (OnWorker()) {
    work();
    return;
  }
  auto done = std::make_shared<bool>(false);
  Post([this, &work, done] {
    work();
    std::lock_guard<std::mutex> guard(lock_);
    *done = true;
  });
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return *done; });
}

void WorkQueue::WaitIdle() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return queue_.empty() && !running_; });
}

bool WorkQueue::OnWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

void WorkQueue::Loop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty())
      return;  // stop requested and drained
    auto work = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    guard.unlock();
    work();
    guard.lock();
    running_ = false;
    changed_.notify_all();
    {
      std::lock_guard<std::mutex> outstanding(g_outstandingLock);
      --g_outstanding;
    }
    g_outstandingChanged.notify_all();
  }
}

std::string Narrow(const std::u16string& text) { return ToUtf8(text); }

void PnpLog(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Component 0 is the system's own in the debug log.
  DbgPrintEx(0, DPFLTR_INFO_LEVEL, "%s\n", line);
}

const char* PnpMinorName(UCHAR minor) {
  static const char* const names[] = {"START_DEVICE",
                                      "QUERY_REMOVE_DEVICE",
                                      "REMOVE_DEVICE",
                                      "CANCEL_REMOVE_DEVICE",
                                      "STOP_DEVICE",
                                      "QUERY_STOP_DEVICE",
                                      "CANCEL_STOP_DEVICE",
                                      "QUERY_DEVICE_RELATIONS",
                                      "QUERY_INTERFACE",
                                      "QUERY_CAPABILITIES",
                                      "QUERY_RESOURCES",
                                      "QUERY_RESOURCE_REQUIREMENTS",
                                      "QUERY_DEVICE_TEXT",
                                      "FILTER_RESOURCE_REQUIREMENTS",
                                      "0x0E",
                                      "READ_CONFIG",
                                      "WRITE_CONFIG",
                                      "EJECT",
                                      "SET_LOCK",
                                      "QUERY_ID",
                                      "QUERY_PNP_DEVICE_STATE",
                                      "QUERY_BUS_INFORMATION",
                                      "DEVICE_USAGE_NOTIFICATION",
                                      "SURPRISE_REMOVAL"};
  return minor < sizeof names / sizeof names[0] ? names[minor] : "PNP minor";
}

}  // namespace ntemu::detail
