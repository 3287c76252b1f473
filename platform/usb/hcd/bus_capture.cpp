// The bus's traffic as usbmon events: every control transfer and isochronous request, at its
// submission and at its completion, in machine time.
#include <cerrno>

#include "bus_internal.h"

namespace ruvo::usb {

int32_t ErrnoFromUsbd(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_SUCCESS:
      return 0;
    case USBD_STATUS_PENDING:
      return -EINPROGRESS;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED:
      return -EPIPE;
    case USBD_STATUS_DEV_NOT_RESPONDING:
    case USBD_STATUS_XACT_ERROR:
    case USBD_STATUS_CRC:
      return -EPROTO;
    case USBD_STATUS_CANCELED:
      return -ENOENT;
    case USBD_STATUS_DEVICE_GONE:
      return -ESHUTDOWN;
    case USBD_STATUS_ISO_NOT_ACCESSED_BY_HW:
    case USBD_STATUS_ISOCH_REQUEST_FAILED:
      return -EXDEV;
    case USBD_STATUS_DATA_OVERRUN:
      return -EOVERFLOW;
    default:
      return -EIO;
  }
}

void UsbBus::Impl::CaptureControl(uint64_t id, char type, uint8_t address, const device::SetupPacket& setup,
                                  std::span<const uint8_t> data, USBD_STATUS status) {
  std::lock_guard<std::mutex> guard(captureLock);
  if (!capture) {
    return;
  }
  CaptureEvent event;
  event.requestId = id;
  event.type = type;
  event.transfer = CaptureTransfer::kControl;
  event.endpoint = setup.bmRequestType & 0x80;
  event.deviceAddress = address;
  if (type == 'S') {
    event.setup = std::array<uint8_t, 8>{setup.bmRequestType,
                                         setup.bRequest,
                                         static_cast<uint8_t>(setup.wValue),
                                         static_cast<uint8_t>(setup.wValue >> 8),
                                         static_cast<uint8_t>(setup.wIndex),
                                         static_cast<uint8_t>(setup.wIndex >> 8),
                                         static_cast<uint8_t>(setup.wLength),
                                         static_cast<uint8_t>(setup.wLength >> 8)};
  }
  event.timeNs = NowNs();
  event.status = type == 'S' ? -EINPROGRESS : ErrnoFromUsbd(status);
  event.requestLength = setup.wLength;
  event.data = data;
  capture->Write(event);
}

void UsbBus::Impl::CaptureIso(const IsoRequest& request, char type) {
  std::lock_guard<std::mutex> guard(captureLock);
  if (!capture) {
    return;
  }
  const auto& iso = request.urb->UrbIsochronousTransfer;
  const bool in = USB_ENDPOINT_DIRECTION_IN(request.pipe->endpoint);
  const auto* buffer = static_cast<const uint8_t*>(UrbBuffer(iso.TransferBuffer, iso.TransferBufferMDL));
  CaptureEvent event;
  event.requestId = request.captureId;
  event.type = type;
  event.transfer = CaptureTransfer::kIsochronous;
  event.endpoint = request.pipe->endpoint;
  event.deviceAddress = request.pipe->device->address;
  event.timeNs = NowNs();
  event.status = type == 'S' ? -EINPROGRESS : ErrnoFromUsbd(iso.Hdr.Status);
  event.interval = static_cast<int32_t>(request.pipe->spacing);
  event.startFrame = static_cast<int32_t>(request.firstFrame);
  uint32_t span = 0;
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    const auto& packet = iso.IsoPacket[i];
    const ULONG end = i + 1 < iso.NumberOfPackets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
    const uint32_t length = type == 'S' ? end - packet.Offset : packet.Length;
    event.isoPackets.push_back({type == 'S' ? -EXDEV : ErrnoFromUsbd(packet.Status), packet.Offset, length});
    span = std::max(span, packet.Offset + length);
  }
  event.requestLength = in && type == 'C' ? span : iso.TransferBufferLength;
  event.isoErrorCount = static_cast<int32_t>(type == 'C' ? iso.ErrorCount : 0);
  // OUT data travels with the submission, IN data with the completion.
  if (buffer != nullptr && (in == (type == 'C'))) {
    event.data = std::span<const uint8_t>(buffer, span);
  }
  capture->Write(event);
}

}  // namespace ruvo::usb
