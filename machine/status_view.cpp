#include "status_view.h"

#include "control_request.h"
#include "ntemu/kernel.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"
#include "ruvokelm.h"

namespace ruvo::machine {
namespace {

NTSTATUS MapStatus(ntemu::Process& process, HANDLE handle, uint32_t mapFlag, uint64_t* address) {
  ControlRequest request{};
  request.requestClass = REQ_CLASS_DEVICE;
  request.command = DEVICE_MAP_STATUS;
  request.mapFlag = mapFlag;
  ULONG_PTR information = 0;
  const NTSTATUS status = process.DeviceIoControl(handle, IOCTL_RUVO_CONTROL, &request, sizeof request, &request,
                                                  sizeof request, &information);
  *address = request.statusAddress;
  return status;
}

}  // namespace

std::unique_ptr<StatusView> StatusView::Open(ntemu::Kernel& kernel, std::string* error) {
  const auto links = ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE);
  if (links.empty()) {
    *error = "the USB driver's device interface is not enabled";
    return nullptr;
  }
  std::unique_ptr<StatusView> view(new StatusView(kernel, kernel.CreateProcess("status-view")));
  HANDLE handle = nullptr;
  NTSTATUS status = view->process_.OpenDevice(links.front(), &handle);
  if (!NT_SUCCESS(status)) {
    *error = "the driver's device interface did not open (status " + std::to_string(status) + ")";
    return nullptr;
  }
  view->handle_ = handle;
  uint64_t address = 0;
  status = MapStatus(view->process_, handle, 1, &address);
  if (!NT_SUCCESS(status) || address == 0) {
    *error = "the driver did not map its status block (status " + std::to_string(status) + ")";
    return nullptr;
  }
  view->block_ = reinterpret_cast<const volatile StatusBlock*>(static_cast<uintptr_t>(address));
  return view;
}

StatusView::~StatusView() {
  if (handle_ != nullptr) {
    if (block_ != nullptr) {
      uint64_t unused = 0;
      MapStatus(process_, handle_, 0, &unused);
    }
    process_.Close(handle_);
  }
  kernel_.DestroyProcess(process_);
}

}  // namespace ruvo::machine
