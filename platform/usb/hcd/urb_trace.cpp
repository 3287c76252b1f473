// The usb channel of the request trace (ntemu/trace.h): a line for each URB the host controller
// receives and for each it completes, with the function's name, so that a driver's transfers can
// be followed next to the IRPs that carry them.
#include <cstdio>

#include "bus_internal.h"
#include "ntemu/trace.h"

namespace ruvo::usb {

namespace {

const char* UrbFunctionName(USHORT function) {
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return "URB_FUNCTION_SELECT_CONFIGURATION";
    case URB_FUNCTION_SELECT_INTERFACE:
      return "URB_FUNCTION_SELECT_INTERFACE";
    case URB_FUNCTION_ABORT_PIPE:
      return "URB_FUNCTION_ABORT_PIPE";
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      return "URB_FUNCTION_GET_CURRENT_FRAME_NUMBER";
    case URB_FUNCTION_CONTROL_TRANSFER:
      return "URB_FUNCTION_CONTROL_TRANSFER";
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER";
    case URB_FUNCTION_ISOCH_TRANSFER:
      return "URB_FUNCTION_ISOCH_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      return "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
      return "URB_FUNCTION_GET_STATUS_FROM_DEVICE";
    case 0x0014:
      return "URB_FUNCTION_GET_STATUS_FROM_INTERFACE";
    case 0x0015:
      return "URB_FUNCTION_GET_STATUS_FROM_ENDPOINT";
    case URB_FUNCTION_VENDOR_DEVICE:
      return "URB_FUNCTION_VENDOR_DEVICE";
    case URB_FUNCTION_VENDOR_INTERFACE:
      return "URB_FUNCTION_VENDOR_INTERFACE";
    case URB_FUNCTION_VENDOR_ENDPOINT:
      return "URB_FUNCTION_VENDOR_ENDPOINT";
    case URB_FUNCTION_CLASS_DEVICE:
      return "URB_FUNCTION_CLASS_DEVICE";
    case URB_FUNCTION_CLASS_INTERFACE:
      return "URB_FUNCTION_CLASS_INTERFACE";
    case URB_FUNCTION_CLASS_ENDPOINT:
      return "URB_FUNCTION_CLASS_ENDPOINT";
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
      return "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL";
    default:
      return "URB_FUNCTION_?";
  }
}

const char* UsbdStatusName(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_SUCCESS:
      return "USBD_STATUS_SUCCESS";
    case USBD_STATUS_STALL_PID:
      return "USBD_STATUS_STALL_PID";
    case USBD_STATUS_DEV_NOT_RESPONDING:
      return "USBD_STATUS_DEV_NOT_RESPONDING";
    case USBD_STATUS_INVALID_URB_FUNCTION:
      return "USBD_STATUS_INVALID_URB_FUNCTION";
    case USBD_STATUS_INVALID_PIPE_HANDLE:
      return "USBD_STATUS_INVALID_PIPE_HANDLE";
    case USBD_STATUS_BAD_START_FRAME:
      return "USBD_STATUS_BAD_START_FRAME";
    case USBD_STATUS_ISOCH_REQUEST_FAILED:
      return "USBD_STATUS_ISOCH_REQUEST_FAILED";
    case USBD_STATUS_DEVICE_GONE:
      return "USBD_STATUS_DEVICE_GONE";
    case USBD_STATUS_CANCELED:
      return "USBD_STATUS_CANCELED";
    default:
      return "USBD_STATUS";  // followed by the number
  }
}

bool CarriesData(USHORT function) {
  switch (function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case 0x0014:
    case 0x0015:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool UrbNamesPipe(USHORT function) {
  return function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
         function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_ABORT_PIPE ||
         function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
}

void TraceUrbReceived(PIRP irp, PURB urb, int endpoint) {
  const USHORT function = urb->UrbHeader.Function;
  char what[80] = "";
  if (function == URB_FUNCTION_ISOCH_TRANSFER) {
    std::snprintf(what, sizeof what, " packets %lu length %lu",
                  static_cast<unsigned long>(urb->UrbIsochronousTransfer.NumberOfPackets),
                  static_cast<unsigned long>(urb->UrbIsochronousTransfer.TransferBufferLength));
  } else if (CarriesData(function)) {
    // Every transfer request has its length at the same place.
    std::snprintf(what, sizeof what, " length %lu",
                  static_cast<unsigned long>(urb->UrbControlTransfer.TransferBufferLength));
  }
  char pipe[24] = "";
  if (endpoint >= 0)
    std::snprintf(pipe, sizeof pipe, " ep 0x%02X", static_cast<unsigned>(endpoint));
  ntemu::TracePrint(ntemu::TraceChannel::Usb, "submit IRP %p URB %p %s%s%s", static_cast<void*>(irp),
                    static_cast<void*>(urb), UrbFunctionName(function), pipe, what);
}

void TraceUrbCompleted(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
      stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    return;
  }
  auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
  if (urb == nullptr)
    return;
  const USHORT function = urb->UrbHeader.Function;
  unsigned long bytes = 0;
  char packets[48] = "";
  if (function == URB_FUNCTION_ISOCH_TRANSFER) {
    const auto& iso = urb->UrbIsochronousTransfer;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
      bytes += iso.IsoPacket[i].Length;
    std::snprintf(packets, sizeof packets, " packets %lu errors %lu", static_cast<unsigned long>(iso.NumberOfPackets),
                  static_cast<unsigned long>(iso.ErrorCount));
  } else if (CarriesData(function)) {
    bytes = urb->UrbControlTransfer.TransferBufferLength;
  }
  ntemu::TracePrint(ntemu::TraceChannel::Usb, "done IRP %p URB %p %s %s (0x%08X) bytes %lu%s", static_cast<void*>(irp),
                    static_cast<void*>(urb), UrbFunctionName(function), UsbdStatusName(urb->UrbHeader.Status),
                    static_cast<unsigned>(urb->UrbHeader.Status), bytes, packets);
}

}  // namespace ruvo::usb
