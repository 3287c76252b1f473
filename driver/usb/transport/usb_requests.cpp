// Synchronous USB requests: built here, sent down to the physical device object, waited for.
#include "transport/usb_requests.h"

#include "usbdlib.h"
#include "usbioctl.h"

#define QEN_DESCRIPTOR_READS      3u  // the first read and two retries
#define QEN_MAX_INTERFACE_NUMBERS 256u

// Every synchronous request here goes through this. It builds an internal IOCTL IRP, sends it to
// usbTarget and, when the call pends, waits for the event the I/O manager sets as the IRP
// completes. Because it waits, callers run at PASSIVE_LEVEL.
NTSTATUS submitUrb(StreamEngine* engine, PURB urb) {
  PAGED_CODE();
  KEVENT done;
  IO_STATUS_BLOCK iosb;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, engine->usbTarget, nullptr, 0, nullptr, 0,
                                           TRUE, &done, &iosb);
  if (irp == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The URB travels in Argument1 of the stack location the next driver sees; the IRP itself has no
  // buffers.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IoCallDriver(engine->usbTarget, irp);
  // A pending return says nothing about the outcome, so the status is taken from iosb once the
  // event is set; otherwise the value IoCallDriver returned is the result.
  if (status == STATUS_PENDING) {
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr) == STATUS_TIMEOUT) {
      QenPrint("STATUS_TIMEOUT A time-out occurred \n");
    }
    status = iosb.Status;
  }
  return status;
}

// The buffer is zero-filled so fields the build macros leave alone start at zero; callers free it
// with the same tag.
static PURB AllocateUrb(ULONG bytes) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QEN_TAG_URB));
  if (urb != nullptr) {
    RtlZeroMemory(urb, bytes);
  }
  return urb;
}

// A read counts only when exactly `length` bytes came back and byte 1, the type field, matches the
// type asked for; a length below two is never accepted.
static BOOLEAN DescriptorAnswers(const UCHAR* buffer, ULONG length, UCHAR type, ULONG answered) {
  return answered == length && length >= 2 && buffer[1] == type;
}

// One URB serves up to QEN_DESCRIPTOR_READS attempts. The buffer is zeroed before each attempt so
// nothing from an earlier short answer can pass as the next one. When no attempt answers, the
// result is STATUS_DEVICE_DATA_ERROR, whatever submitUrb returned; the URB is freed on every path.
NTSTATUS readDescriptor(StreamEngine* engine, UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length) {
  PAGED_CODE();
  PURB urb = AllocateUrb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  if (urb == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = STATUS_DEVICE_DATA_ERROR;
  for (ULONG attempt = 0; attempt < QEN_DESCRIPTOR_READS; ++attempt) {
    RtlZeroMemory(buffer, length);
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, languageId, buffer,
                                 nullptr, length, nullptr);
    const NTSTATUS sent = submitUrb(engine, urb);
    if (NT_SUCCESS(sent) && DescriptorAnswers(static_cast<UCHAR*>(buffer), length, type,
                                              urb->UrbControlDescriptorRequest.TransferBufferLength)) {
      status = STATUS_SUCCESS;
      break;
    }
  }
  ExFreePoolWithTag(urb, QEN_TAG_URB);
  return status;
}

// Manufacturer and product strings: nothing depends on their content, but a device that cannot
// deliver them is not one the engine can trust.
static NTSTATUS ReadStringDescriptor(StreamEngine* engine, UCHAR index) {
  UCHAR head[4];
  NTSTATUS status = readDescriptor(engine, USB_STRING_DESCRIPTOR_TYPE, index, 0, head, sizeof(head));
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Byte 0 is the descriptor's own length, so the second read asks for exactly that many bytes,
  // never fewer than the 4 already read. For example, head[0] = 18 reads 18 bytes, while head[0] =
  // 2 still reads 4.
  const ULONG length = head[0] < 4 ? 4 : head[0];
  auto* text = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, QEN_TAG_URB));
  if (text == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = readDescriptor(engine, USB_STRING_DESCRIPTOR_TYPE, index, 0, text, length);
  // The text is freed unread; only the status of the full read matters.
  ExFreePoolWithTag(text, QEN_TAG_URB);
  return status;
}

// Reads the device descriptor into the engine, then reads the configuration descriptor twice: its
// fixed header to learn wTotalLength, then the whole block into a buffer of that size. The string
// reads only run when both descriptor reads succeeded.
NTSTATUS QenReadDeviceDescriptors(StreamEngine* engine) {
  PAGED_CODE();
  NTSTATUS status = readDescriptor(engine, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &engine->deviceDescriptor,
                                   sizeof(USB_DEVICE_DESCRIPTOR));
  if (!NT_SUCCESS(status)) {
    return status;
  }
  USB_CONFIGURATION_DESCRIPTOR head;
  status = readDescriptor(engine, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, sizeof(head));
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // A total below the header's size could not even hold the header that later code reads through
  // configDescriptor.
  if (head.wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  // The engine owns this buffer even when a later step here fails; QenDeconfigureDevice frees it.
  engine->configDescriptor =
      static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPoolNx, head.wTotalLength, QEN_TAG_URB));
  if (engine->configDescriptor == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = readDescriptor(engine, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, engine->configDescriptor, head.wTotalLength);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The parser walks the length the descriptor states: it must be the length that was read.
  if (engine->configDescriptor->wTotalLength != head.wTotalLength) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  // Both string indexes come from the device descriptor; the product string is read only after the
  // manufacturer string succeeded.
  status = ReadStringDescriptor(engine, engine->deviceDescriptor.iManufacturer);
  if (NT_SUCCESS(status)) {
    status = ReadStringDescriptor(engine, engine->deviceDescriptor.iProduct);
  }
  return status;
}

// Rebuilds the flat pipe table from the stored interface copies, in order. Its entries point into
// those copies, so it must be rebuilt whenever a copy is replaced or freed. Pipes beyond
// QEN_MAX_PIPES are left out.
static VOID CollectPipes(StreamEngine* engine) {
  engine->pipeCount = 0;
  for (ULONG i = 0; i < engine->interfaceCount; ++i) {
    PUSBD_INTERFACE_INFORMATION info = engine->interfaceInfo[i];
    if (info == nullptr) {
      continue;
    }
    for (ULONG p = 0; p < info->NumberOfPipes && engine->pipeCount < QEN_MAX_PIPES; ++p) {
      engine->pipes[engine->pipeCount++] = &info->Pipes[p];
    }
  }
}

// Copies Length bytes, the variable Pipes array included, so the copy outlives the URB it was
// taken from.
static PUSBD_INTERFACE_INFORMATION CopyInterface(const USBD_INTERFACE_INFORMATION* answer) {
  auto* copy =
      static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPoolNx, answer->Length, QEN_TAG_URB));
  if (copy != nullptr) {
    RtlCopyMemory(copy, answer, answer->Length);
  }
  return copy;
}

// A second call finds the table gone and returns at once; the counts are reset so CollectPipes and
// StoredInterface see nothing.
static VOID FreeInterfaceCopies(StreamEngine* engine) {
  if (engine->interfaceInfo == nullptr) {
    return;
  }
  for (ULONG i = 0; i < engine->interfaceCount; ++i) {
    if (engine->interfaceInfo[i] != nullptr) {
      ExFreePoolWithTag(engine->interfaceInfo[i], QEN_TAG_URB);
    }
  }
  ExFreePoolWithTag(engine->interfaceInfo, QEN_TAG_URB);
  engine->interfaceInfo = nullptr;
  engine->interfaceCount = 0;
  engine->pipeCount = 0;
}

// Alternate setting 0 of interface numbers 0, 1, 2, ... until bNumInterfaces have been found.
static ULONG ListInterfaces(PUSB_CONFIGURATION_DESCRIPTOR config, USBD_INTERFACE_LIST_ENTRY* list) {
  ULONG found = 0;
  // Interface numbers may have gaps, so numbers are probed rather than counted. For example,
  // bNumInterfaces = 2 with interfaces 0 and 2 stops after probing number 2.
  for (ULONG number = 0; number < QEN_MAX_INTERFACE_NUMBERS && found < config->bNumInterfaces; ++number) {
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        USBD_ParseConfigurationDescriptorEx(config, config, static_cast<LONG>(number), 0, -1, -1, -1);
    if (descriptor != nullptr) {
      list[found].InterfaceDescriptor = descriptor;
      list[found].Interface = nullptr;
      ++found;
    }
  }
  // A null descriptor ends the list, which needs bNumInterfaces + 1 entries;
  // QenSelectConfiguration allocates that many.
  list[found].InterfaceDescriptor = nullptr;
  return found;
}

static NTSTATUS KeepInterfaces(StreamEngine* engine, const USBD_INTERFACE_LIST_ENTRY* list, ULONG count) {
  // At least one slot, so zero interfaces never means a zero-byte allocation.
  const ULONG tableBytes = (count == 0 ? 1 : count) * sizeof(PUSBD_INTERFACE_INFORMATION);
  engine->interfaceInfo =
      static_cast<PUSBD_INTERFACE_INFORMATION*>(ExAllocatePoolWithTag(NonPagedPoolNx, tableBytes, QEN_TAG_URB));
  if (engine->interfaceInfo == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zeroed so FreeInterfaceCopies skips the slots left unfilled when a copy fails part way.
  RtlZeroMemory(engine->interfaceInfo, tableBytes);
  engine->interfaceCount = count;
  for (ULONG i = 0; i < count; ++i) {
    // Interface points inside the configuration URB, which is freed right after this returns, so
    // each answer is copied now.
    engine->interfaceInfo[i] = CopyInterface(list[i].Interface);
    if (engine->interfaceInfo[i] == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  CollectPipes(engine);
  return STATUS_SUCCESS;
}

NTSTATUS QenSelectConfiguration(StreamEngine* engine) {
  PAGED_CODE();
  PUSB_CONFIGURATION_DESCRIPTOR config = engine->configDescriptor;
  // One entry more than the interface count, for the terminator ListInterfaces writes.
  const ULONG listBytes = (config->bNumInterfaces + 1u) * sizeof(USBD_INTERFACE_LIST_ENTRY);
  auto* list = static_cast<USBD_INTERFACE_LIST_ENTRY*>(ExAllocatePoolWithTag(NonPagedPoolNx, listBytes, QEN_TAG_URB));
  if (list == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  const ULONG found = ListInterfaces(config, list);
  // This call fills each list entry's Interface pointer with a place inside the returned URB; the
  // select-configuration answer lands there.
  PURB urb = USBD_CreateConfigurationRequestEx(config, list);
  if (urb == nullptr) {
    goto cleanup;
  }
  status = submitUrb(engine, urb);
  if (!NT_SUCCESS(status)) {
    goto cleanup;
  }
  // selectInterface and QenDeconfigureDevice test this handle to know whether the device is
  // configured.
  engine->configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
  status = KeepInterfaces(engine, list, found);

cleanup:
  if (urb != nullptr) {
    // This URB comes from the USBD library rather than AllocateUrb, hence the untagged free.
    ExFreePool(urb);
  }
  ExFreePoolWithTag(list, QEN_TAG_URB);
  return status;
}

// Returns the slot's address so selectInterface can swap the copy in place; the result is null
// when no stored copy carries that number.
static PUSBD_INTERFACE_INFORMATION* StoredInterface(StreamEngine* engine, UCHAR interfaceNumber) {
  for (ULONG i = 0; i < engine->interfaceCount; ++i) {
    if (engine->interfaceInfo[i] != nullptr && engine->interfaceInfo[i]->InterfaceNumber == interfaceNumber) {
      return &engine->interfaceInfo[i];
    }
  }
  return nullptr;
}

// What stays of an interface whose selection failed: its number and setting, no pipes.
static PUSBD_INTERFACE_INFORMATION EmptyInterface(USHORT length, UCHAR interfaceNumber, UCHAR alternateSetting) {
  // The failed URB's Length may be shorter than the structure. The buffer is made at least
  // structure-sized, while Length keeps the URB's value.
  const ULONG bytes = length < sizeof(USBD_INTERFACE_INFORMATION) ? sizeof(USBD_INTERFACE_INFORMATION) : length;
  auto* info = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QEN_TAG_URB));
  if (info != nullptr) {
    RtlZeroMemory(info, bytes);
    info->Length = length;
    info->InterfaceNumber = interfaceNumber;
    info->AlternateSetting = alternateSetting;
  }
  return info;
}

NTSTATUS selectInterface(StreamEngine* engine, UCHAR interfaceNumber, UCHAR alternateSetting) {
  PAGED_CODE();
  // The handle is null before QenSelectConfiguration succeeds and after QenDeconfigureDevice.
  if (engine->configHandle == nullptr) {
    return STATUS_DEVICE_DOES_NOT_EXIST;
  }
  PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
      engine->configDescriptor, engine->configDescriptor, interfaceNumber, alternateSetting, -1, -1, -1);
  PUSBD_INTERFACE_INFORMATION* stored = StoredInterface(engine, interfaceNumber);
  // Nothing is sent unless the descriptor for this alternate setting exists and a copy of the
  // interface is stored.
  if (descriptor == nullptr || stored == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG urbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(descriptor->bNumEndpoints);
  // A request for an interface without endpoints is shorter than the structure; the buffer is
  // kept whole so the bus may read the structure's fixed part.
  PURB urb =
      AllocateUrb(urbBytes < sizeof(struct _URB_SELECT_INTERFACE) ? sizeof(struct _URB_SELECT_INTERFACE) : urbBytes);
  if (urb == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The request is built with the exact urbBytes, even when the allocation is larger.
  UsbBuildSelectInterfaceRequest(urb, urbBytes, engine->configHandle, interfaceNumber, alternateSetting);
  for (ULONG p = 0; p < descriptor->bNumEndpoints; ++p) {
    // Each pipe is allowed requests up to the size of the transfer buffer.
    urb->UrbSelectInterface.Interface.Pipes[p].MaximumTransferSize = QEN_TRANSFER_BUFFER_BYTES;
  }
  const NTSTATUS status = submitUrb(engine, urb);
  // After a failure the interface keeps only its number and setting, so CollectPipes drops its
  // pipes and ClassifyPipes cannot pick them. If the replacement cannot be allocated, the old copy
  // and its pipes stay.
  PUSBD_INTERFACE_INFORMATION replacement =
      NT_SUCCESS(status) ? CopyInterface(&urb->UrbSelectInterface.Interface)
                         : EmptyInterface(urb->UrbSelectInterface.Interface.Length, interfaceNumber, alternateSetting);
  ExFreePoolWithTag(urb, QEN_TAG_URB);
  if (replacement != nullptr) {
    ExFreePoolWithTag(*stored, QEN_TAG_URB);
    *stored = replacement;
  }
  // Table entries that pointed into the freed copy are replaced here.
  CollectPipes(engine);
  return status;
}

// Resets the pipe and clears any stall before a stream starts on it; the call waits for the
// result.
NTSTATUS QenResetPipe(StreamEngine* engine, PUSBD_PIPE_INFORMATION pipe) {
  PAGED_CODE();
  PURB urb = AllocateUrb(sizeof(struct _URB_PIPE_REQUEST));
  if (urb == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
  const NTSTATUS status = submitUrb(engine, urb);
  ExFreePoolWithTag(urb, QEN_TAG_URB);
  return status;
}

// Selecting a null configuration leaves the device unconfigured. The request's result is ignored
// and configHandle is cleared anyway, so selectInterface refuses afterwards. Each step checks its
// own state, so a repeated call does nothing more.
VOID QenDeconfigureDevice(StreamEngine* engine) {
  PAGED_CODE();
  if (engine->configHandle != nullptr) {
    PURB urb = AllocateUrb(sizeof(struct _URB_SELECT_CONFIGURATION));
    if (urb != nullptr) {
      UsbBuildSelectConfigurationRequest(urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
      submitUrb(engine, urb);
      ExFreePoolWithTag(urb, QEN_TAG_URB);
    }
    engine->configHandle = nullptr;
  }
  FreeInterfaceCopies(engine);
  if (engine->configDescriptor != nullptr) {
    ExFreePoolWithTag(engine->configDescriptor, QEN_TAG_URB);
    engine->configDescriptor = nullptr;
  }
}

// Sends a host-to-device class request to an interface: `value` and `index` fill wValue and
// wIndex, and `length` bytes from `data` form the data stage.
NTSTATUS QenSendClassSetCur(StreamEngine* engine, USHORT value, USHORT index, PVOID data, ULONG length) {
  PAGED_CODE();
  PURB urb = AllocateUrb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  if (urb == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The data stage lives in non-paged pool with the request, as the bus may touch it at any level.
  auto* payload = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, QEN_TAG_URB));
  if (payload == nullptr) {
    ExFreePoolWithTag(urb, QEN_TAG_URB);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The caller's bytes are copied, so `data` may live anywhere the caller likes; the copy is freed
  // only after submitUrb has waited for completion.
  RtlCopyMemory(payload, data, length);
  UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_OUT, 0, 0x01, value, index, payload, nullptr, length, nullptr);
  const NTSTATUS status = submitUrb(engine, urb);
  ExFreePoolWithTag(payload, QEN_TAG_URB);
  ExFreePoolWithTag(urb, QEN_TAG_URB);
  return status;
}
