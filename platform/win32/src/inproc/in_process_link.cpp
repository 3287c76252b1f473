// The in-process link: each call is a system call of the program's ntemu::Process on the calling
// thread.
#include "win32emu/in_process_link.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>

#include "ntemu/debuglog.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"

namespace win32emu {
namespace {

constexpr NTSTATUS kProcessEnded = RUVO_NTSTATUS(0xC000010A);  // STATUS_PROCESS_IS_TERMINATING

std::string HostLoginName() {
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  return "uid" + std::to_string(getuid());
}

class InProcessLink final : public MachineLink {
 public:
  InProcessLink(ntemu::Kernel& kernel, const std::string& processName, const std::string& userName)
      : kernel_(kernel),
        name_(processName),
        user_(userName.empty() ? HostLoginName() : userName),
        process_(&kernel.CreateProcess(processName)) {}
  ~InProcessLink() override { End(); }

  std::string ProcessName() const override { return name_; }
  std::string UserName() const override { return user_; }

  NTSTATUS OpenDevice(const std::u16string& ntPath, ACCESS_MASK access, HANDLE* handle) override {
    ntemu::Process* process = process_.load();
    return process == nullptr ? kProcessEnded : process->OpenDevice(ntPath, handle, access);
  }
  NTSTATUS Close(HANDLE handle) override {
    ntemu::Process* process = process_.load();
    return process == nullptr ? kProcessEnded : process->Close(handle);
  }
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

  std::vector<std::u16string> EnabledDeviceInterfaces(const GUID& interfaceClass) override {
    return ntemu::EnabledDeviceInterfaces(interfaceClass);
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

  Duration Now() override { return kernel_.Clock().Now(); }
  LONGLONG PerformanceCounter(LONGLONG* frequency) override {
    LARGE_INTEGER perSecond;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&perSecond);
    if (frequency != nullptr)
      *frequency = perSecond.QuadPart;
    return counter.QuadPart;
  }

  void DebugOutput(const std::string& text) override { ntemu::AppendUserDebugOutput(name_, text); }

  void End() override {
    // The process stays reachable while it runs down: completions of the requests the rundown
    // cancels still reach the program (and may set its events) until DestroyProcess returns.
    ntemu::Process* process = process_.load();
    if (process == nullptr || ending_.exchange(true))
      return;
    kernel_.DestroyProcess(*process);
    process_.store(nullptr);
  }

 private:
  ntemu::Kernel& kernel_;
  const std::string name_;
  const std::string user_;
  std::atomic<ntemu::Process*> process_;
  std::atomic<bool> ending_{false};
};

}  // namespace

std::unique_ptr<MachineLink> ConnectInProcess(ntemu::Kernel& kernel, const std::string& processName,
                                              const std::string& userName) {
  return std::make_unique<InProcessLink>(kernel, processName, userName);
}

}  // namespace win32emu
