/*
 * Every call goes through one path. Open picks the first enabled interface link of the driver,
 * gives the client a process of its own on the kernel and opens the link in that process. Each
 * request then travels through Command, which stamps the class and command into the record and
 * sends that record as both input and output of one IOCTL_RUVO_CONTROL. The settings calls carry
 * only an address in the client's process, not the record itself. The destructor undoes Open in
 * reverse: the handle first, then the process.
 */
#include "control_client.h"

#include "ntemu/kernel.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"
#include "ntemu/trace.h"
#include "ruvokelm.h"

namespace ruvo::machine {

std::unique_ptr<ControlClient> ControlClient::Open(ntemu::Kernel& kernel, const std::string& processName,
                                                   std::string* error) {
  const auto links = ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE);
  if (links.empty()) {
    *error = "the USB driver's device interface is not enabled";
    return nullptr;
  }
  std::unique_ptr<ControlClient> client(new ControlClient(kernel, kernel.CreateProcess(processName)));
  const NTSTATUS status = client->process_.OpenDevice(links.front(), &client->handle_);
  if (!NT_SUCCESS(status)) {
    // Cleared so the destructor, which runs as `client` leaves scope on this return, skips Close
    // on a handle that never opened but still destroys the process.
    client->handle_ = nullptr;
    *error = "the driver's device interface did not open (status " + ntemu::TraceStatusName(status) + ")";
    return nullptr;
  }
  return client;
}

ControlClient::~ControlClient() {
  if (handle_ != nullptr) {
    process_.Close(handle_);
  }
  kernel_.DestroyProcess(process_);
}

NTSTATUS ControlClient::Command(uint32_t requestClass, uint32_t command, ControlRequest& request) {
  request.requestClass = requestClass;
  request.command = command;
  ULONG_PTR information = 0;
  return process_.DeviceIoControl(handle_, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                  &information);
}

NTSTATUS ControlClient::GetSettings(MixerSettings* settings) {
  ControlRequest request{};
  request.clientPointer = reinterpret_cast<ULONG_PTR>(settings);
  return Command(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, request);
}

NTSTATUS ControlClient::SetSettings(const MixerSettings& settings) {
  ControlRequest request{};
  request.clientPointer = reinterpret_cast<ULONG_PTR>(&settings);
  return Command(REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS, request);
}

NTSTATUS ControlClient::SetBufferSize(uint32_t frames) {
  ControlRequest request{};
  request.value = frames;
  request.direction = RUVO_DIRECTION_PLAYBACK;  // 1 would be refused while a channel runs
  return Command(REQ_CLASS_DEVICE, DEVICE_SET_BUFFER_SIZE, request);
}

}  // namespace ruvo::machine
