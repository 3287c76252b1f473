#include "usbdlib.h"

namespace {

constexpr ULONG kUsbdTag = RUVO_POOL_TAG('U', 'S', 'B', 'D');

// A descriptor is usable only when its length byte is sane and it lies wholly inside the buffer;
// a device that reports nonsense must not make the parser read past the configuration.
bool DescriptorFits(PUCHAR position, PUCHAR end) {
  if (position + sizeof(USB_COMMON_DESCRIPTOR) > end) {
    return false;
  }
  const UCHAR length = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(position)->bLength;
  return length >= sizeof(USB_COMMON_DESCRIPTOR) && position + length <= end;
}

bool Matches(LONG wanted, UCHAR actual) { return wanted == -1 || wanted == actual; }

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType) {
  PUCHAR position = static_cast<PUCHAR>(StartPosition);
  PUCHAR end = static_cast<PUCHAR>(DescriptorBuffer) + TotalLength;
  if (position < static_cast<PUCHAR>(DescriptorBuffer)) {
    return nullptr;
  }
  while (DescriptorFits(position, end)) {
    auto* descriptor = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(position);
    if (descriptor->bDescriptorType == DescriptorType) {
      return descriptor;
    }
    position += descriptor->bLength;
  }
  return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol) {
  PVOID position = StartPosition;
  for (;;) {
    auto* found = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(USBD_ParseDescriptors(
        ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength, position, USB_INTERFACE_DESCRIPTOR_TYPE));
    if (found == nullptr) {
      return nullptr;
    }
    if (found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) && Matches(InterfaceNumber, found->bInterfaceNumber) &&
        Matches(AlternateSetting, found->bAlternateSetting) && Matches(InterfaceClass, found->bInterfaceClass) &&
        Matches(InterfaceSubClass, found->bInterfaceSubClass) &&
        Matches(InterfaceProtocol, found->bInterfaceProtocol)) {
      return found;
    }
    position = reinterpret_cast<PUCHAR>(found) + found->bLength;
  }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  SIZE_T size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
    size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
  }
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
  if (urb == nullptr) {
    return nullptr;
  }
  RtlZeroMemory(urb, size);

  auto* interface = &urb->UrbSelectConfiguration.Interface;
  for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
    const PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
    interface->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
    interface->InterfaceNumber = descriptor->bInterfaceNumber;
    interface->AlternateSetting = descriptor->bAlternateSetting;
    interface->NumberOfPipes = descriptor->bNumEndpoints;
    for (ULONG pipe = 0; pipe < interface->NumberOfPipes; ++pipe) {
      interface->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      interface->Pipes[pipe].PipeFlags = 0;
    }
    entry->Interface = interface;
    interface = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(interface) + interface->Length);
  }
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
  return urb;
}
