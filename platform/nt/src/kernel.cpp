// Boot and shutdown of the kernel instance, driver loading and processes.
#include "file.h"
#include "internal.h"
#include "pnp_internal.h"
#include "registry_internal.h"
#include "trace_internal.h"

namespace ntemu::detail {
std::unique_ptr<Process> NewProcess(const std::string& name, std::unique_ptr<AddressSpace> space = nullptr);
void EndProcess(Process& process);
}  // namespace ntemu::detail

using namespace ntemu::detail;

namespace ntemu {

namespace {
Kernel* g_current = nullptr;
MachineClock* g_clock = nullptr;
}  // namespace

struct Kernel::Impl {
  KernelOptions options;
  std::unique_ptr<MachineClock> clock;
  std::vector<std::unique_ptr<Process>> processes;
  std::vector<PDRIVER_OBJECT> drivers;
  std::mutex lock;
};

Kernel::Kernel() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Kernel> Kernel::Boot(const KernelOptions& options) {
  if (g_current != nullptr)
    VerifierFail("a second kernel booted while one runs", AddressText(g_current));
  std::unique_ptr<Kernel> kernel(new Kernel());
  kernel->impl_->options = options;
  TraceReadEnvironment();
  DebugLogReset();
  SetDebugLogEcho(options.echoDebugLog);
  PoolInit(options.nonPagedPoolBytes);
  ObjectsInit();
  NamespaceInit();
  IoInit();
  FileInit();
  RegistryInit();
  kernel->impl_->clock = std::make_unique<MachineClock>(options.clock);
  g_clock = kernel->impl_->clock.get();
  g_current = kernel.get();
  SystemTimeInit();
  PnpBoot();
  return kernel;
}

Kernel* Kernel::Current() { return g_current; }

Kernel::~Kernel() {
  while (!impl_->processes.empty())
    DestroyProcess(*impl_->processes.back());
  PnpShutdown();
  IoShutdownCheck();
  PnpFinalize();
  g_clock = nullptr;
  impl_->clock.reset();
  for (PDRIVER_OBJECT driver : impl_->drivers)
    FreeDriverObject(driver);
  impl_->drivers.clear();
  DeviceInterfacesShutdown();
  RegistryShutdown();
  ObjectsShutdown();
  NamespaceShutdown();
  IoShutdown();
  PoolShutdown();
  g_current = nullptr;
}

MachineClock& Kernel::Clock() { return *impl_->clock; }

PDRIVER_OBJECT Kernel::LoadDriver(const std::u16string& name, PDRIVER_INITIALIZE entry, NTSTATUS* status) {
  PDRIVER_OBJECT driver = NewDriverObject(name);
  driver->DriverInit = entry;
  AttachDriverImage(driver);
  const std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
  UNICODE_STRING registryPath;
  registryPath.Buffer = const_cast<PWCH>(path.c_str());
  registryPath.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
  registryPath.MaximumLength = static_cast<USHORT>(registryPath.Length + sizeof(WCHAR));
  NTSTATUS result;
  {
    DriverScope scope(driver);
    ContextScope context(SystemProcessObject(), KernelMode);
    result = entry(driver, &registryPath);
  }
  if (status != nullptr)
    *status = result;
  if (!NT_SUCCESS(result)) {
    FreeDriverObject(driver);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->drivers.push_back(driver);
  return driver;
}

void Kernel::UnloadDriver(PDRIVER_OBJECT driver) {
  // Windows keeps a driver loaded while a work item it queued references its device object.
  WaitForWorkItemsOf(driver);
  {
    DriverScope scope(driver);
    ContextScope context(SystemProcessObject(), KernelMode);
    if (driver->DriverUnload != nullptr)
      driver->DriverUnload(driver);
  }
  if (driver->DeviceObject != nullptr && VerifierEnabled()) {
    VerifierFail(
        "device objects still present at driver unload",
        "driver " + ToUtf8(FromUnicodeString(&driver->DriverName)) + " device " + AddressText(driver->DeviceObject));
  }
  CheckDriverPool(driver);
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    std::erase(impl_->drivers, driver);
  }
  FreeDriverObject(driver);
}

Process& Kernel::CreateProcess(const std::string& name) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->processes.push_back(NewProcess(name));
  return *impl_->processes.back();
}

Process& Kernel::CreateProcess(const std::string& name, std::unique_ptr<AddressSpace> space) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->processes.push_back(NewProcess(name, std::move(space)));
  return *impl_->processes.back();
}

void Kernel::DestroyProcess(Process& process) {
  EndProcess(process);
  std::lock_guard<std::mutex> guard(impl_->lock);
  std::erase_if(impl_->processes, [&](const std::unique_ptr<Process>& p) { return p.get() == &process; });
}

PEPROCESS Kernel::SystemProcess() { return SystemProcessObject(); }

size_t UserRequestsInFlight() { return CountUserRequestsInFlight(); }

}  // namespace ntemu

namespace ntemu::detail {
MachineClock* Clock() { return g_clock; }
}  // namespace ntemu::detail
