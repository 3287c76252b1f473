// URBs on a device's PDO: control requests run at once against the device model; configuration
// and interface selection fill in handles and pipe information as USBD does; isochronous
// requests go to the schedule.
#include <cstring>

#include "bus_internal.h"
#include "ntemu/trace.h"

#ifndef URB_FUNCTION_GET_STATUS_FROM_INTERFACE
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#endif
#ifndef URB_FUNCTION_GET_STATUS_FROM_ENDPOINT
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#endif

namespace ruvo::usb {

namespace {

// The get-status request: the same prefix as the descriptor request, then the recipient's index.
struct UrbGetStatus {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Index;
  USHORT Reserved2;
};
static_assert(sizeof(UrbGetStatus) == 136, "get-status request");

struct UrbFrameNumber {
  _URB_HEADER Hdr;
  ULONG FrameNumber;
};

constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;
constexpr USBD_STATUS kInvalidConfigurationHandle = USBD_STATUS_INVALID_PARAMETER;

struct EndpointInfo {
  uint8_t address;
  uint8_t attributes;
  uint16_t maxPacket;
  uint8_t interval;
};

struct InterfaceInfo {
  uint8_t cls = 0, subClass = 0, protocol = 0;
  std::vector<EndpointInfo> endpoints;
};

// The alternate setting's interface descriptor and the endpoints that follow it.
std::optional<InterfaceInfo> FindInterface(const std::vector<uint8_t>& config, uint8_t number, uint8_t alternate) {
  std::optional<InterfaceInfo> found;
  for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2 && at + config[at] <= config.size();
       at += config[at]) {
    const uint8_t* d = &config[at];
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
      if (found) {
        break;
      }
      if (d[2] == number && d[3] == alternate) {
        found = InterfaceInfo{d[5], d[6], d[7], {}};
      }
    } else if (found && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7) {
      found->endpoints.push_back({d[2], d[3], static_cast<uint16_t>(d[4] | d[5] << 8), d[6]});
    }
  }
  return found;
}

std::unique_ptr<Pipe> MakePipe(AttachedDevice& device, const EndpointInfo& endpoint) {
  auto pipe = std::make_unique<Pipe>();
  pipe->device = &device;
  pipe->endpoint = endpoint.address;
  pipe->maxPacket = static_cast<uint16_t>((endpoint.maxPacket & 0x7FF) * (1 + ((endpoint.maxPacket >> 11) & 3)));
  pipe->interval = endpoint.interval;
  pipe->type = static_cast<USBD_PIPE_TYPE>(endpoint.attributes & USB_ENDPOINT_TYPE_MASK);
  const uint8_t exponent = static_cast<uint8_t>(std::clamp<int>(endpoint.interval, 1, 16) - 1);
  pipe->spacing = (pipe->type == UsbdPipeTypeIsochronous || pipe->type == UsbdPipeTypeInterrupt) ? 1u << exponent : 1u;
  return pipe;
}

}  // namespace

Pipe* UsbBus::Impl::FindPipe(AttachedDevice& device, USBD_PIPE_HANDLE handle) {
  for (auto& [number, interface] : device.interfaces) {
    for (auto& pipe : interface->pipes) {
      if (pipe.get() == handle) {
        return pipe.get();
      }
    }
  }
  return nullptr;
}

void UsbBus::Impl::ClearInterfaces(AttachedDevice& device, std::vector<Completion>& ended) {
  EndDeviceRequests(device, USBD_STATUS_CANCELED, STATUS_CANCELLED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, ended);
  device.interfaces.clear();
}

USBD_STATUS UsbBus::Impl::ControlTransfer(AttachedDevice& device, const device::SetupPacket& setup, PVOID buffer,
                                          ULONG* length) {
  ++counters.controlRequests;
  if (device.suspended) {
    // Nothing reaches a device on a suspended port.
    ++counters.controlFailures;
    ++counters.refusedSuspended;
    *length = 0;
    return USBD_STATUS_DEV_NOT_RESPONDING;
  }
  const uint64_t id = nextCaptureId++;
  const bool in = (setup.bmRequestType & 0x80) != 0;
  std::span<uint8_t> data(static_cast<uint8_t*>(buffer), buffer != nullptr ? *length : 0);
  CaptureControl(id, 'S', device.address, setup, in ? std::span<const uint8_t>() : data, USBD_STATUS_PENDING);
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  ULONG bytes = 0;
  std::optional<USBD_STATUS> fault;
  if (controlFault) {
    fault = controlFault(setup);
  }
  if (fault) {
    status = *fault;
  } else {
    const device::ControlResult result = device.model->Control(setup, data);
    if (result.completed()) {
      bytes = std::min<ULONG>(result.bytes, static_cast<ULONG>(data.size()));
    } else {
      status = USBD_STATUS_STALL_PID;
    }
  }
  if (USBD_ERROR(status)) {
    ++counters.controlFailures;
  }
  *length = bytes;
  CaptureControl(id, 'C', device.address, setup, in ? data.first(bytes) : std::span<uint8_t>(), status);
  return status;
}

USBD_STATUS UsbBus::Impl::FillInterface(AttachedDevice& device, PUSBD_INTERFACE_INFORMATION info, ULONG room,
                                        bool setInterface) {
  const auto found = FindInterface(device.configDescriptor, info->InterfaceNumber, info->AlternateSetting);
  if (!found) {
    return USBD_STATUS_INTERFACE_NOT_FOUND;
  }
  const size_t needed = GET_USBD_INTERFACE_SIZE(found->endpoints.size());
  if (info->Length < needed || room < needed) {
    return USBD_STATUS_BUFFER_TOO_SMALL;
  }
  if (setInterface) {
    ULONG none = 0;
    const USBD_STATUS status = ControlTransfer(
        device, {0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0}, nullptr, &none);
    if (status != USBD_STATUS_SUCCESS) {
      return status;
    }
  }
  auto interface = std::make_unique<Interface>();
  interface->number = info->InterfaceNumber;
  interface->alternate = info->AlternateSetting;
  info->Class = found->cls;
  info->SubClass = found->subClass;
  info->Protocol = found->protocol;
  info->NumberOfPipes = static_cast<ULONG>(found->endpoints.size());
  for (size_t i = 0; i < found->endpoints.size(); ++i) {
    auto pipe = MakePipe(device, found->endpoints[i]);
    USBD_PIPE_INFORMATION& out = info->Pipes[i];
    out.MaximumPacketSize = pipe->maxPacket;
    out.EndpointAddress = pipe->endpoint;
    out.Interval = pipe->interval;
    out.PipeType = pipe->type;
    out.PipeHandle = pipe.get();
    if (out.MaximumTransferSize == 0) {
      out.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
    interface->pipes.push_back(std::move(pipe));
  }
  info->InterfaceHandle = interface.get();
  device.interfaces[interface->number] = std::move(interface);
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbBus::Impl::SelectConfiguration(AttachedDevice& device, PURB urb, std::vector<Completion>& ended) {
  auto& request = urb->UrbSelectConfiguration;
  ClearInterfaces(device, ended);
  const uint8_t value =
      request.ConfigurationDescriptor != nullptr ? request.ConfigurationDescriptor->bConfigurationValue : 0;
  if (value != 0 && (device.configDescriptor.size() < 9 || value != device.configDescriptor[5])) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  ULONG none = 0;
  if (ControlTransfer(device, {0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, nullptr, &none) !=
      USBD_STATUS_SUCCESS) {
    device.configValue = 0;
    return USBD_STATUS_SET_CONFIG_FAILED;
  }
  device.configValue = value;
  if (value == 0) {
    return USBD_STATUS_SUCCESS;  // deconfigured
  }
  auto* at = reinterpret_cast<PUCHAR>(&request.Interface);
  const auto* end = reinterpret_cast<PUCHAR>(urb) + request.Hdr.Length;
  const size_t header = sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION);
  for (unsigned count = 0; count < device.configDescriptor[4] && at + header <= end; ++count) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
    if (info->Length < header) {
      return USBD_STATUS_INVALID_PARAMETER;
    }
    const USBD_STATUS status = FillInterface(device, info, static_cast<ULONG>(end - at), info->AlternateSetting != 0);
    if (status != USBD_STATUS_SUCCESS) {
      return status;
    }
    at += info->Length;
  }
  request.ConfigurationHandle = &device.configToken;
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbBus::Impl::SelectInterface(AttachedDevice& device, PURB urb, std::vector<Completion>& ended) {
  auto& request = urb->UrbSelectInterface;
  if (device.configValue == 0 || request.ConfigurationHandle != &device.configToken) {
    return kInvalidConfigurationHandle;
  }
  const ULONG offset = offsetof(_URB_SELECT_INTERFACE, Interface);
  if (request.Hdr.Length < offset + sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION)) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  auto old = device.interfaces.find(request.Interface.InterfaceNumber);
  if (old != device.interfaces.end()) {
    for (auto& pipe : old->second->pipes) {
      EndRequests(*pipe, USBD_STATUS_CANCELED, STATUS_CANCELLED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, ended);
    }
  }
  std::unique_ptr<Interface> previous;
  if (old != device.interfaces.end()) {
    previous = std::move(old->second);
    device.interfaces.erase(old);
  }
  const USBD_STATUS status = FillInterface(device, &request.Interface, request.Hdr.Length - offset, true);
  if (status != USBD_STATUS_SUCCESS && previous) {
    device.interfaces[previous->number] = std::move(previous);  // the old setting stays in force
  }
  return status;
}

NTSTATUS UsbBus::Impl::ExecuteUrb(AttachedDevice& device, PURB urb, std::vector<Completion>& ended) {
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  const USHORT function = urb->UrbHeader.Function;
  if (!device.present) {
    status = USBD_STATUS_DEVICE_GONE;
  } else {
    switch (function) {
      case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& r = urb->UrbControlDescriptorRequest;
        ULONG length = r.TransferBufferLength;
        const device::SetupPacket setup{0x80, USB_REQUEST_GET_DESCRIPTOR,
                                        static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                                        static_cast<uint16_t>(length)};
        status = ControlTransfer(device, setup, UrbBuffer(r.TransferBuffer, r.TransferBufferMDL), &length);
        r.TransferBufferLength = length;
        break;
      }
      case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
      case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
      case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
        auto& r = *reinterpret_cast<UrbGetStatus*>(urb);
        const uint8_t recipient = function == URB_FUNCTION_GET_STATUS_FROM_DEVICE      ? kRecipientDevice
                                  : function == URB_FUNCTION_GET_STATUS_FROM_INTERFACE ? kRecipientInterface
                                                                                       : kRecipientEndpoint;
        ULONG length = r.TransferBufferLength;
        status = ControlTransfer(
            device,
            {static_cast<uint8_t>(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, r.Index, static_cast<uint16_t>(length)},
            UrbBuffer(r.TransferBuffer, r.TransferBufferMDL), &length);
        r.TransferBufferLength = length;
        break;
      }
      case URB_FUNCTION_CLASS_DEVICE:
      case URB_FUNCTION_CLASS_INTERFACE:
      case URB_FUNCTION_CLASS_ENDPOINT:
      case URB_FUNCTION_VENDOR_DEVICE:
      case URB_FUNCTION_VENDOR_INTERFACE:
      case URB_FUNCTION_VENDOR_ENDPOINT: {
        auto& r = urb->UrbControlVendorClassRequest;
        const bool vendor = function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_VENDOR_ENDPOINT;
        const uint8_t recipient =
            static_cast<uint8_t>(vendor ? function - URB_FUNCTION_VENDOR_DEVICE : function - URB_FUNCTION_CLASS_DEVICE);
        const uint8_t direction = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00;
        ULONG length = r.TransferBufferLength;
        const device::SetupPacket setup{
            static_cast<uint8_t>(direction | (vendor ? 0x40 : 0x20) | recipient | r.RequestTypeReservedBits), r.Request,
            r.Value, r.Index, static_cast<uint16_t>(length)};
        status = ControlTransfer(device, setup, UrbBuffer(r.TransferBuffer, r.TransferBufferMDL), &length);
        r.TransferBufferLength = length;
        break;
      }
      case URB_FUNCTION_CONTROL_TRANSFER: {
        auto& r = urb->UrbControlTransfer;
        const UCHAR* s = r.SetupPacket;
        ULONG length = r.TransferBufferLength;
        const device::SetupPacket setup{s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8),
                                        static_cast<uint16_t>(s[4] | s[5] << 8), static_cast<uint16_t>(length)};
        status = ControlTransfer(device, setup, UrbBuffer(r.TransferBuffer, r.TransferBufferMDL), &length);
        r.TransferBufferLength = length;
        break;
      }
      case URB_FUNCTION_SELECT_CONFIGURATION:
        status = SelectConfiguration(device, urb, ended);
        break;
      case URB_FUNCTION_SELECT_INTERFACE:
        status = SelectInterface(device, urb, ended);
        break;
      case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
        Pipe* pipe = FindPipe(device, urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
          status = USBD_STATUS_INVALID_PIPE_HANDLE;
        } else if (pipe->type == UsbdPipeTypeIsochronous) {
          pipe->streaming = false;  // isochronous endpoints never halt: only the schedule restarts
        } else {
          ULONG none = 0;
          status = ControlTransfer(device, {0x02, USB_REQUEST_CLEAR_FEATURE, 0, pipe->endpoint, 0}, nullptr, &none);
        }
        break;
      }
      case URB_FUNCTION_ABORT_PIPE: {
        Pipe* pipe = FindPipe(device, urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
          status = USBD_STATUS_INVALID_PIPE_HANDLE;
        } else {
          EndRequests(*pipe, USBD_STATUS_CANCELED, STATUS_CANCELLED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, ended);
        }
        break;
      }
      case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        reinterpret_cast<UrbFrameNumber*>(urb)->FrameNumber = static_cast<ULONG>(FirstFreeFrame() / 8);
        break;
      default:
        status = USBD_STATUS_INVALID_URB_FUNCTION;
        break;
    }
  }
  urb->UrbHeader.Status = status;
  return NtStatusFromUsbd(status);
}

NTSTATUS UsbBus::Impl::DispatchInternal(AttachedDevice& device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (urb != nullptr && ntemu::TraceOn(ntemu::TraceChannel::Usb)) [[unlikely]] {
      int endpoint = UrbNamesPipe(urb->UrbHeader.Function) ? -1 : 0;  // the others go to the default pipe
      if (endpoint < 0) {
        std::lock_guard<std::mutex> guard(lock);
        if (const Pipe* pipe = FindPipe(device, urb->UrbPipeRequest.PipeHandle))
          endpoint = pipe->endpoint;
      }
      TraceUrbReceived(irp, urb, endpoint);
    }
    if (urb == nullptr) {
      status = STATUS_INVALID_PARAMETER;
    } else if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
      return SubmitIso(device, irp, urb);
    } else {
      std::vector<Completion> ended;
      {
        std::lock_guard<std::mutex> guard(lock);
        CatchUp();
        status = ExecuteUrb(device, urb, ended);
      }
      CompleteAll(ended);
    }
  } else if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
    auto* portStatus = static_cast<PULONG>(stack->Parameters.Others.Argument1);
    std::lock_guard<std::mutex> guard(lock);
    if (portStatus != nullptr) {
      *portStatus = device.present ? 0x3 : 0x0;  // enabled | connected
    }
    status = STATUS_SUCCESS;
  } else if (code == IOCTL_INTERNAL_USB_RESET_PORT) {
    std::lock_guard<std::mutex> guard(lock);
    status = device.present ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  if (ntemu::TraceOn(ntemu::TraceChannel::Usb)) [[unlikely]]
    TraceUrbCompleted(irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace ruvo::usb
