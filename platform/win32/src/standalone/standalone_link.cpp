// The standalone link: events and waits of the program's own on a host clock, a registry in
// memory, and nothing of a machine.
#include "win32emu/standalone_link.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "nt/status.h"

namespace win32emu {
namespace {

// Returned by every call that checks ended_ after End has run.
constexpr NTSTATUS kProcessEnded = RUVO_NTSTATUS(0xC000010A);  // STATUS_PROCESS_IS_TERMINATING
constexpr LONGLONG kCounterFrequency = 10'000'000;             // as the kernel's counter

// Falls back to "uid" and the numeric id, e.g. "uid1000", when there is no passwd entry or name.
std::string HostLoginName() {
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  return "uid" + std::to_string(getuid());
}

class StandaloneLink final : public MachineLink {
 public:
  // An empty userName takes the host login name instead.
  StandaloneLink(const std::string& processName, const std::string& userName)
      : name_(processName), user_(userName.empty() ? HostLoginName() : userName) {}

  std::string ProcessName() const override { return name_; }
  std::string UserName() const override { return user_; }

  NTSTATUS OpenDevice(const std::u16string& ntPath, ACCESS_MASK access, HANDLE* handle) override {
    UNREFERENCED_PARAMETER(ntPath);
    UNREFERENCED_PARAMETER(access);
    UNREFERENCED_PARAMETER(handle);
    return Ended() ? kProcessEnded : STATUS_OBJECT_NAME_NOT_FOUND;  // no devices
  }
  NTSTATUS Close(HANDLE handle) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_)
      return kProcessEnded;
    // Only events live in events_, so any other handle, or one already closed, gives
    // STATUS_INVALID_HANDLE; waiters blocked on it are not woken here.
    return events_.erase(Key(handle)) == 1 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
  }
  NTSTATUS DeviceIoControl(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, const void* requestKey, Completion done) override {
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(code);
    UNREFERENCED_PARAMETER(input);
    UNREFERENCED_PARAMETER(inputLength);
    UNREFERENCED_PARAMETER(output);
    UNREFERENCED_PARAMETER(outputLength);
    UNREFERENCED_PARAMETER(requestKey);
    // The completion runs synchronously, before the call returns, with the same status as the
    // return value.
    done(STATUS_INVALID_HANDLE, 0);
    return STATUS_INVALID_HANDLE;
  }
  NTSTATUS CancelIo(HANDLE device, CancelScope scope, const void* requestKey) override {
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(scope);
    UNREFERENCED_PARAMETER(requestKey);
    return STATUS_INVALID_HANDLE;
  }

  NTSTATUS CreateEvent(bool manualReset, bool initialState, HANDLE* handle) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_)
      return kProcessEnded;
    // Handles run 4, 8, 12 and so on, so none is null; the counter is read and advanced under
    // lock_.
    const ULONG_PTR key = nextHandle_;
    nextHandle_ += 4;
    events_[key] = Event{manualReset, initialState};
    *handle = reinterpret_cast<HANDLE>(key);
    return STATUS_SUCCESS;
  }
  NTSTATUS SetEvent(HANDLE event) override { return Signal(event, true); }
  NTSTATUS ResetEvent(HANDLE event) override { return Signal(event, false); }

  NTSTATUS WaitForEvents(const HANDLE* events, ULONG count, bool waitAll, std::optional<Duration> timeout,
                         HANDLE alert) override {
    const bool timed = timeout.has_value();
    // The deadline is fixed once, so spurious wakes or repeated passes never stretch the time-out.
    const Clock::time_point deadline = timed ? Clock::now() + *timeout : Clock::time_point{};
    std::unique_lock<std::mutex> guard(lock_);
    // Each pass looks the handles up again under the lock, because Close or End may have removed
    // events while this thread slept.
    for (;;) {
      if (ended_)
        return kProcessEnded;
      Event* alertEvent = nullptr;
      // The alert event is checked before the waited ones, so an alert wins even when a waited
      // event is also signalled.
      if (alert != nullptr && (alertEvent = Find(alert)) == nullptr)
        return STATUS_INVALID_HANDLE;
      if (alertEvent != nullptr && alertEvent->signalled)
        return STATUS_ALERTED;
      std::vector<Event*> waited;
      for (ULONG i = 0; i < count; ++i) {
        Event* event = Find(events[i]);
        if (event == nullptr)
          return STATUS_INVALID_HANDLE;
        waited.push_back(event);
      }
      if (const std::optional<NTSTATUS> done = TryTake(waited, waitAll))
        return *done;
      if (timed) {
        // A time-out still gets one last TryTake, so an event signalled right at the deadline is
        // taken rather than lost; a wake before the deadline loops back.
        if (changed_.wait_until(guard, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
          if (const std::optional<NTSTATUS> done = TryTake(waited, waitAll))
            return *done;
          return STATUS_TIMEOUT;
        }
      } else {
        // With no handles and no time-out, only the alert event or End can end this wait.
        changed_.wait(guard);
      }
    }
  }

  std::vector<std::u16string> EnabledDeviceInterfaces(const GUID& interfaceClass) override {
    UNREFERENCED_PARAMETER(interfaceClass);
    return {};
  }
  uint64_t SubscribeMachineEvents(MachineEventListener listener) override {
    UNREFERENCED_PARAMETER(listener);
    // Returns 1, 2 and so on as ids; the atomic counter lets this run without lock_, and the
    // listener is never called.
    return ++subscriptions_;  // nothing ever happens
  }
  void UnsubscribeMachineEvents(uint64_t subscription) override { UNREFERENCED_PARAMETER(subscription); }

  ruvo::registry::Result CreateKey(const std::string& path, bool isVolatile, bool* created) override {
    return registry_->CreateKey(path, isVolatile, created);
  }
  bool KeyExists(const std::string& path) override { return registry_->KeyExists(path); }
  std::vector<std::string> SubKeys(const std::string& path) override { return registry_->SubKeys(path); }
  std::optional<ruvo::registry::Value> GetValue(const std::string& path, const std::string& name) override {
    return registry_->GetValue(path, name);
  }
  ruvo::registry::Result SetValue(const std::string& path, const std::string& name, uint32_t type,
                                  const std::vector<uint8_t>& data) override {
    return registry_->SetValue(path, name, type, data);
  }
  ruvo::registry::Result DeleteValue(const std::string& path, const std::string& name) override {
    return registry_->DeleteValue(path, name);
  }

  Duration Now() override { return std::chrono::duration_cast<Duration>(Clock::now() - start_); }
  LONGLONG PerformanceCounter(LONGLONG* frequency) override {
    if (frequency != nullptr)
      *frequency = kCounterFrequency;
    // The divisor is 1'000'000'000 / 10'000'000 = 100; when Duration counts nanoseconds, 1 s since
    // start gives 10'000'000 ticks, matching the reported frequency.
    return Now().count() / (1'000'000'000 / kCounterFrequency);
  }

  // Without a debugger or a machine's log, debug output goes nowhere, as on Windows.
  void DebugOutput(const std::string& text) override { UNREFERENCED_PARAMETER(text); }

  // Marks the link ended, drops every event and wakes all waiters, which then return kProcessEnded
  // on their next pass.
  void End() override {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
    events_.clear();
    changed_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Event {
    bool manualReset;
    bool signalled;
  };

  static ULONG_PTR Key(HANDLE handle) { return reinterpret_cast<ULONG_PTR>(handle); }
  // Takes lock_ itself, so callers must not already hold it.
  bool Ended() {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_;
  }
  Event* Find(HANDLE handle) {
    auto it = events_.find(Key(handle));
    return it == events_.end() ? nullptr : &it->second;
  }
  // Setting notifies waiters; resetting does not, since it can never satisfy a wait.
  NTSTATUS Signal(HANDLE handle, bool signalled) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_)
      return kProcessEnded;
    Event* event = Find(handle);
    if (event == nullptr)
      return STATUS_INVALID_HANDLE;
    event->signalled = signalled;
    if (signalled)
      changed_.notify_all();
    return STATUS_SUCCESS;
  }
  // The wait's outcome if it is satisfied now; an auto-reset event that ends it is reset.
  static std::optional<NTSTATUS> TryTake(const std::vector<Event*>& waited, bool waitAll) {
    if (waited.empty())
      return std::nullopt;  // a delay: only the time-out ends it
    // Wait-all takes nothing unless every event is signalled; then each auto-reset one among them
    // is reset and the result is STATUS_WAIT_0.
    if (waitAll) {
      for (const Event* event : waited) {
        if (!event->signalled)
          return std::nullopt;
      }
      for (Event* event : waited) {
        if (!event->manualReset)
          event->signalled = false;
      }
      return STATUS_WAIT_0;
    }
    // Wait-any takes the first signalled event in handle order: with the second of three
    // signalled, the result is STATUS_WAIT_0 + 1.
    for (size_t i = 0; i < waited.size(); ++i) {
      if (waited[i]->signalled) {
        if (!waited[i]->manualReset)
          waited[i]->signalled = false;
        return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
      }
    }
    return std::nullopt;
  }

  const std::string name_;
  const std::string user_;
  const Clock::time_point start_ = Clock::now();
  // Each link owns its own registry store, created with it and destroyed with it.
  const std::unique_ptr<ruvo::registry::Store> registry_ = ruvo::registry::Store::InMemory();
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<ULONG_PTR, Event> events_;
  // Starts at 4 and grows by 4 per event; numbers of closed handles are not reused.
  ULONG_PTR nextHandle_ = 4;
  bool ended_ = false;
  std::atomic<uint64_t> subscriptions_{0};
};

}  // namespace

// Returns a fresh link; nothing here connects to any machine.
std::unique_ptr<MachineLink> ConnectStandalone(const std::string& processName, const std::string& userName) {
  return std::make_unique<StandaloneLink>(processName, userName);
}

}  // namespace win32emu
