// The in-process link: each call is a system call of the program's ntemu::Process on the calling
// thread.
#include "win32emu/in_process_link.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "ntemu/debuglog.h"
#include "ntemu/pnp.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"

namespace win32emu {
namespace {

// Every method that reaches the kernel answers with this status once End has cleared process_, and
// DeviceIoControl also hands it to the completion.
constexpr NTSTATUS kProcessEnded = RUVO_NTSTATUS(0xC000010A);  // STATUS_PROCESS_IS_TERMINATING

// This user name is used when the caller passes an empty one. It is the login name of the real
// user id, or "uid" plus the number when getpwuid finds no entry, so uid 1000 gives "uid1000".
std::string HostLoginName() {
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  return "uid" + std::to_string(getuid());
}

// The program's listeners of machine events. The kernel's notices reach them under `lock`, so
// that a listener is never called once Unsubscribe has returned.
struct EventListeners {
  std::mutex lock;
  std::map<uint64_t, MachineLink::MachineEventListener> listeners;
  // Each subscription takes the next value, so no two live subscriptions share an id, and an
  // erased id is not handed out again while the counter grows.
  uint64_t next = 1;

  // Listeners are called in id order with lock held. A listener must therefore not call
  // SubscribeMachineEvents or UnsubscribeMachineEvents itself, since that would lock the same
  // non-recursive mutex again.
  void Deliver(const MachineLink::MachineEvent& event) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [id, listener] : listeners)
      listener(event);
  }
};

class InProcessLink final : public MachineLink {
 public:
  // The kernel process is created here, so the link holds one from construction until End. An
  // empty userName falls back to the host login name.
  InProcessLink(ntemu::Kernel& kernel, const std::string& processName, const std::string& userName)
      : kernel_(kernel),
        name_(processName),
        user_(userName.empty() ? HostLoginName() : userName),
        process_(&kernel.CreateProcess(processName)) {}
  // End returns at once when it has already run, so an explicit End followed by destruction
  // rundowns the process only once.
  ~InProcessLink() override { End(); }

  std::string ProcessName() const override { return name_; }
  std::string UserName() const override { return user_; }

  // Each kernel call loads process_ once into a local and treats null as an ended process.
  NTSTATUS OpenDevice(const std::u16string& ntPath, ACCESS_MASK access, HANDLE* handle) override {
    ntemu::Process* process = process_.load();
    return process == nullptr ? kProcessEnded : process->OpenDevice(ntPath, handle, access);
  }
  NTSTATUS Close(HANDLE handle) override {
    ntemu::Process* process = process_.load();
    return process == nullptr ? kProcessEnded : process->Close(handle);
  }
  // On an ended process the completion still runs at once with kProcessEnded and zero bytes, so a
  // caller blocked on `done` is released. Otherwise `done` and requestKey go to the kernel in its
  // own argument order.
  NTSTATUS DeviceIoControl(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, const void* requestKey, Completion done) override {
    ntemu::Process* process = process_.load();
    if (process == nullptr) {
      done(kProcessEnded, 0);
      return kProcessEnded;
    }
    return process->DeviceIoControlAsync(device, code, input, inputLength, output, outputLength, std::move(done),
                                         requestKey);
  }
  NTSTATUS CancelIo(HANDLE device, CancelScope scope, const void* requestKey) override {
    ntemu::Process* process = process_.load();
    if (process == nullptr)
      return kProcessEnded;
    using Scope = ntemu::Process::CancelScope;
    // Only RequestKey passes requestKey on. AllThreads breaks out of the switch, so any scope
    // value outside the three cases also cancels for all threads.
    switch (scope) {
      case CancelScope::CallingThread:
        return process->CancelIo(device, Scope::CallingThread);
      case CancelScope::RequestKey:
        return process->CancelIo(device, Scope::RequestKey, requestKey);
      case CancelScope::AllThreads:
        break;
    }
    return process->CancelIo(device, Scope::AllThreads);
  }

  NTSTATUS CreateEvent(bool manualReset, bool initialState, HANDLE* handle) override {
    ntemu::Process* process = process_.load();
    return process == nullptr ? kProcessEnded : process->CreateEvent(manualReset, initialState, handle);
  }
  NTSTATUS SetEvent(HANDLE event) override {
    ntemu::Process* process = process_.load();
    return process == nullptr ? kProcessEnded : process->SetEvent(event);
  }
  NTSTATUS ResetEvent(HANDLE event) override {
    ntemu::Process* process = process_.load();
    return process == nullptr ? kProcessEnded : process->ResetEvent(event);
  }
  NTSTATUS WaitForEvents(const HANDLE* events, ULONG count, bool waitAll, std::optional<Duration> timeout,
                         HANDLE alert) override {
    ntemu::Process* process = process_.load();
    return process == nullptr ? kProcessEnded : process->WaitForEvents(events, count, waitAll, timeout, alert);
  }

  // This call and the registry calls below go to machine-wide state, not to process_, so they
  // still answer after End.
  std::vector<std::u16string> EnabledDeviceInterfaces(const GUID& interfaceClass) override {
    return ntemu::EnabledDeviceInterfaces(interfaceClass);
  }
  // The whole call runs under events_->lock. This way only the first subscriber installs the
  // kernel hooks, and hooked_ is read and written under that lock alone.
  uint64_t SubscribeMachineEvents(MachineEventListener listener) override {
    std::lock_guard<std::mutex> guard(events_->lock);
    if (!hooked_) {
      // The kernel's own notices, taken once the program first listens.
      std::shared_ptr<EventListeners> events = events_;
      interfaceHook_ = ntemu::SubscribeDeviceInterfaces([events](const ntemu::DeviceInterfaceChange& change) {
        events->Deliver({change.arrival ? MachineEvent::Kind::InterfaceArrival : MachineEvent::Kind::InterfaceRemoval,
                         change.interfaceClass, change.symbolicLink});
      });
      powerHook_ = ntemu::pnp::SubscribeSystemPower([events](ntemu::pnp::SystemPowerEvent power) {
        // Suspending and SleepFailed map to their own kinds, and any other power event is reported
        // as Resumed. A power event carries no interface class or link.
        MachineEvent::Kind kind = MachineEvent::Kind::Resumed;
        if (power == ntemu::pnp::SystemPowerEvent::Suspending)
          kind = MachineEvent::Kind::Suspending;
        else if (power == ntemu::pnp::SystemPowerEvent::SleepFailed)
          kind = MachineEvent::Kind::SleepFailed;
        events->Deliver({kind, GUID{}, {}});
      });
      hooked_ = true;
    }
    const uint64_t id = events_->next++;
    events_->listeners.emplace(id, std::move(listener));
    return id;
  }
  // Erasing an id that is unknown or already removed does nothing.
  void UnsubscribeMachineEvents(uint64_t subscription) override {
    std::lock_guard<std::mutex> guard(events_->lock);
    events_->listeners.erase(subscription);
  }

  ruvo::registry::Result CreateKey(const std::string& path, bool isVolatile, bool* created) override {
    return ntemu::Registry().CreateKey(path, isVolatile, created);
  }
  bool KeyExists(const std::string& path) override { return ntemu::Registry().KeyExists(path); }
  std::vector<std::string> SubKeys(const std::string& path) override { return ntemu::Registry().SubKeys(path); }
  std::optional<ruvo::registry::Value> GetValue(const std::string& path, const std::string& name) override {
    return ntemu::Registry().GetValue(path, name);
  }
  ruvo::registry::Result SetValue(const std::string& path, const std::string& name, uint32_t type,
                                  const std::vector<uint8_t>& data) override {
    return ntemu::Registry().SetValue(path, name, type, data);
  }
  ruvo::registry::Result DeleteValue(const std::string& path, const std::string& name) override {
    return ntemu::Registry().DeleteValue(path, name);
  }

  // Time and the performance counter come from the emulated kernel, not from the host clock.
  Duration Now() override { return kernel_.Clock().Now(); }
  LONGLONG PerformanceCounter(LONGLONG* frequency) override {
    LARGE_INTEGER perSecond;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&perSecond);
    // frequency may be null; the counter is returned either way.
    if (frequency != nullptr)
      *frequency = perSecond.QuadPart;
    return counter.QuadPart;
  }

  void DebugOutput(const std::string& text) override { ntemu::AppendUserDebugOutput(name_, text); }

  void End() override {
    // The process stays reachable while it runs down: completions of the requests the rundown
    // cancels still reach the program (and may set its events) until DestroyProcess returns.
    ntemu::Process* process = process_.load();
    // exchange makes End run once: a second caller sees true and returns, as does any call after
    // process_ was cleared.
    if (process == nullptr || ending_.exchange(true))
      return;
    {
      // Listeners are dropped and the hooks removed before the process is destroyed, so no machine
      // event reaches the program during rundown.
      std::lock_guard<std::mutex> guard(events_->lock);
      events_->listeners.clear();
      if (hooked_) {
        ntemu::UnsubscribeDeviceInterfaces(interfaceHook_);
        ntemu::pnp::UnsubscribeSystemPower(powerHook_);
        hooked_ = false;
      }
    }
    kernel_.DestroyProcess(*process);
    // From here on every kernel-reaching method answers kProcessEnded.
    process_.store(nullptr);
  }

 private:
  ntemu::Kernel& kernel_;
  const std::string name_;
  const std::string user_;
  // This is atomic because End may clear it while other threads are calling through the link.
  std::atomic<ntemu::Process*> process_;
  std::atomic<bool> ending_{false};
  std::shared_ptr<EventListeners> events_ = std::make_shared<EventListeners>();
  bool hooked_ = false;  // under events_->lock
  // Subscription ids returned by the kernel; they mean something only while hooked_ is true.
  uint64_t interfaceHook_ = 0;
  uint64_t powerHook_ = 0;
};

}  // namespace

// The caller owns the returned link and, through it, its kernel process. kernel must outlive the
// link, since the link keeps a reference to it.
std::unique_ptr<MachineLink> ConnectInProcess(ntemu::Kernel& kernel, const std::string& processName,
                                              const std::string& userName) {
  return std::make_unique<InProcessLink>(kernel, processName, userName);
}

}  // namespace win32emu
