// PcDispatchIrp: what the port class does with each request on an adapter device. A create names
// a subdevice by its reference string (a filter) or, relative to a filter, asks for a pin
// instance: the create's name is KSSTRING_Pin, a backslash and the KSPIN_CONNECT with its data
// format. Device controls on a filter or a pin are kernel-streaming property and event requests.
#include "internal.h"

namespace pcemu {

namespace {

// Rounds up to the next multiple of 8: 13 gives 16, 16 stays 16, 17 gives 24.
size_t Align8(size_t value) { return (value + 7) & ~size_t{7}; }

// Compares lengths first, then each UTF-16 unit after upcasing, with no other normalization.
bool SameNameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size())
    return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (RtlUpcaseUnicodeChar(a[k]) != RtlUpcaseUnicodeChar(b[k]))
      return false;
  }
  return true;
}

// FileName.Length counts bytes, so it is halved to get characters. A null buffer gives an empty
// name.
std::u16string NameOf(PFILE_OBJECT file) {
  return std::u16string(file->FileName.Buffer != nullptr ? file->FileName.Buffer : u"",
                        file->FileName.Length / sizeof(WCHAR));
}

void CountOpen(Device& device, int delta) {
  std::lock_guard<std::mutex> guard(device.lock);
  device.openFiles += delta;
}

// The name must be a backslash followed by a subdevice's reference string, matched ignoring case,
// so "\Wave" finds an enabled subdevice named "wave". The port is AddRef'd while device.lock is
// held so it outlives the lock; CloseFilter's ReleasePort balances that reference.
NTSTATUS OpenFilter(Device& device, PIRP irp, PFILE_OBJECT file) {
  const std::u16string name = NameOf(file);
  if (name.size() < 2 || name[0] != u'\\')
    return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  Port* port = nullptr;
  {
    std::lock_guard<std::mutex> guard(device.lock);
    for (const auto& subdevice : device.subdevices) {
      if (subdevice.enabled && SameNameIgnoringCase(subdevice.name, name.substr(1))) {
        port = subdevice.port;
        port->AsIPort()->AddRef();
        break;
      }
    }
  }
  if (port == nullptr)
    return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  auto* filter = new Filter;
  filter->device = &device;
  filter->port = port;
  // One instance counter per pin of the port's filter description, each starting at 0, which
  // CheckConnect and ClosePin index by pin id.
  filter->pinInstances.assign(port->Filter().pins.size(), 0);
  port->FilterOpened();
  file->FsContext = filter;
  CountOpen(device, 1);
  return CompleteIrp(irp, STATUS_SUCCESS);
}

// The pin create's parameters: KSPIN_CONNECT, then the data format (and its attribute list).
NTSTATUS ParseConnect(PFILE_OBJECT file, KSPIN_CONNECT* connect, std::vector<UCHAR>* format) {
  const std::u16string prefix = std::u16string(KSSTRING_Pin) + u"\\";
  const std::u16string name = NameOf(file);
  if (name.size() < prefix.size() || !SameNameIgnoringCase(name.substr(0, prefix.size()), prefix))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  // What follows the prefix in the name is binary data, not text: it is read as raw bytes, and
  // length is in bytes.
  const auto* bytes = reinterpret_cast<const UCHAR*>(file->FileName.Buffer + prefix.size());
  const size_t length = file->FileName.Length - prefix.size() * sizeof(WCHAR);
  // Must hold at least the connect structure and a format header before either is copied out.
  if (length < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
    return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(connect, bytes, sizeof *connect);
  const UCHAR* formatBytes = bytes + sizeof *connect;
  const size_t formatLength = length - sizeof *connect;
  KSDATAFORMAT header;
  RtlCopyMemory(&header, formatBytes, sizeof header);
  // FormatSize must cover its own header and fit within the bytes after the KSPIN_CONNECT.
  if (header.FormatSize < sizeof header || header.FormatSize > formatLength)
    return STATUS_INVALID_PARAMETER;
  size_t total = header.FormatSize;
  // The attribute list starts at the next 8-byte boundary after the format, and its Size includes
  // its own header. For example, FormatSize 0x44 gives listAt 0x48, and a list of Size 0x1C makes
  // total 0x64.
  if (header.Flags & KSDATAFORMAT_ATTRIBUTES) {
    const size_t listAt = Align8(header.FormatSize);
    KSMULTIPLE_ITEM list{};
    if (listAt + sizeof list > formatLength)
      return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&list, formatBytes + listAt, sizeof list);
    if (list.Size < sizeof list || listAt + list.Size > formatLength)
      return STATUS_INVALID_PARAMETER;
    total = listAt + list.Size;
  }
  // Keeps a copy of the format bytes, which OpenPin hands to CreatePin.
  format->assign(formatBytes, formatBytes + total);
  return STATUS_SUCCESS;
}

// An empty list on the descriptor stands for the fallback list: the standard streaming interfaces
// or the any-instance medium. The Flags of the identifiers are not compared.
bool IdentifierOffered(const KSIDENTIFIER& wanted, ULONG count, const KSIDENTIFIER* offered,
                       const KSIDENTIFIER* fallbacks, ULONG fallbackCount) {
  if (count == 0) {
    offered = fallbacks;
    count = fallbackCount;
  }
  for (ULONG k = 0; k < count; ++k) {
    if (IsEqualGUID(offered[k].Set, wanted.Set) && offered[k].Id == wanted.Id)
      return true;
  }
  return false;
}

// Runs under the port lock so that OpenPin's count check and increment happen together. The checks
// run in this order: communication, PinToHandle, interface and medium, format, instance limits;
// the first failure decides the status.
NTSTATUS CheckConnect(Filter& filter, PinInfo& pin, ULONG pinId, const KSPIN_CONNECT& connect,
                      const std::vector<UCHAR>& format) {
  const KSPIN_DESCRIPTOR& ks = pin.descriptor.KsPinDescriptor;
  if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH)
    return STATUS_INVALID_DEVICE_REQUEST;  // a bridge pin has no instances
  if (connect.PinToHandle != nullptr)
    return STATUS_INVALID_PARAMETER;
  const KSIDENTIFIER interfaces[] = {{{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}},
                                     {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_LOOPED_STREAMING, 0}}}};
  const KSIDENTIFIER mediums[] = {{{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}}};
  if (!IdentifierOffered(connect.Interface, ks.InterfacesCount, ks.Interfaces, interfaces, 2) ||
      !IdentifierOffered(connect.Medium, ks.MediumsCount, ks.Mediums, mediums, 1))
    return STATUS_NO_MATCH;
  const auto& dataFormat = *reinterpret_cast<const KSDATAFORMAT*>(format.data());
  bool matched = false;
  // Any one of the pin's ranges is enough; once matched is true, the || skips further comparisons.
  for (const KSDATARANGE* range : RangesOf(pin))
    matched = matched || FormatMatchesRange(dataFormat, *range);
  if (!matched)
    return STATUS_NO_MATCH;
  // Counts are compared before OpenPin increments them. With MaxFilterInstanceCount 1 and one
  // instance already open, a second create gets STATUS_INSUFFICIENT_RESOURCES.
  if (filter.pinInstances[pinId] >= pin.descriptor.MaxFilterInstanceCount ||
      pin.globalInstances >= pin.descriptor.MaxGlobalInstanceCount)
    return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}

// The instance counts are reserved under the lock before CreatePin, which runs without it, and are
// given back if CreatePin fails. Two creates at once therefore cannot both pass the limit.
NTSTATUS OpenPin(Device& device, PIRP irp, PFILE_OBJECT file, Filter& filter) {
  KSPIN_CONNECT connect{};
  std::vector<UCHAR> format;
  NTSTATUS status = ParseConnect(file, &connect, &format);
  if (!NT_SUCCESS(status))
    return CompleteIrp(irp, status);
  Port& port = *filter.port;
  if (connect.PinId >= port.Filter().pins.size())
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  PinInfo& pin = port.Filter().pins[connect.PinId];
  {
    std::lock_guard<std::mutex> guard(port.Lock());
    status = CheckConnect(filter, pin, connect.PinId, connect, format);
    if (NT_SUCCESS(status)) {
      ++filter.pinInstances[connect.PinId];
      ++pin.globalInstances;
    }
  }
  if (!NT_SUCCESS(status))
    return CompleteIrp(irp, status);
  Pin* created = nullptr;
  status = port.CreatePin(filter, connect.PinId, std::move(format), &created);
  if (!NT_SUCCESS(status)) {
    std::lock_guard<std::mutex> guard(port.Lock());
    --filter.pinInstances[connect.PinId];
    --pin.globalInstances;
    return CompleteIrp(irp, status);
  }
  // FsContext now holds the Pin, which HeaderOf later recognizes by its Pin kind.
  file->FsContext = created;
  CountOpen(device, 1);
  return CompleteIrp(irp, STATUS_SUCCESS);
}

// Events are disabled before the stream closes, because their handlers are given the miniport
// stream as the minor target. The counts are given back under the port lock, mirroring OpenPin.
void ClosePin(Device& device, Pin* pin) {
  Port& port = *pin->filter->port;
  DisableEvents(pin->events, port, pin->stream->MiniportStream());
  pin->stream->Close();
  {
    std::lock_guard<std::mutex> guard(port.Lock());
    --pin->filter->pinInstances[pin->pinId];
    --port.Filter().pins[pin->pinId].globalInstances;
  }
  delete pin;
  CountOpen(device, -1);
}

// FilterClosed runs before ReleasePort, which may drop the reference that OpenFilter took.
void CloseFilter(Device& device, Filter* filter) {
  DisableEvents(filter->events, *filter->port, nullptr);
  filter->port->FilterClosed();
  ReleasePort(filter->port);
  delete filter;
  CountOpen(device, -1);
}

}  // namespace

// DataRanges is a flat array in which a range flagged KSDATARANGE_ATTRIBUTES is followed by its
// attribute list. The list entry is skipped, so [R0 (flagged), L0, R1] gives [R0, R1].
std::vector<const KSDATARANGE*> RangesOf(const PinInfo& pin) {
  std::vector<const KSDATARANGE*> ranges;
  const KSPIN_DESCRIPTOR& ks = pin.descriptor.KsPinDescriptor;
  for (ULONG k = 0; k < ks.DataRangesCount; ++k) {
    ranges.push_back(ks.DataRanges[k]);
    if (ks.DataRanges[k]->Flags & KSDATARANGE_ATTRIBUTES)
      ++k;  // the range's attribute list takes the next entry
  }
  return ranges;
}

// rangeIndex counts ranges as RangesOf yields them. With [R0 (flagged), L0, R1], index 0 gives L0
// and index 1 gives null. A flagged range in the last slot also gives null.
const KSATTRIBUTE_LIST* AttributesOf(const PinInfo& pin, ULONG rangeIndex) {
  const KSPIN_DESCRIPTOR& ks = pin.descriptor.KsPinDescriptor;
  ULONG index = 0;
  for (ULONG k = 0; k < ks.DataRangesCount; ++k, ++index) {
    const bool hasAttributes = (ks.DataRanges[k]->Flags & KSDATARANGE_ATTRIBUTES) != 0 && k + 1 < ks.DataRangesCount;
    if (index == rangeIndex)
      return hasAttributes ? reinterpret_cast<const KSATTRIBUTE_LIST*>(ks.DataRanges[k + 1]) : nullptr;
    if (hasAttributes)
      ++k;
  }
  return nullptr;
}

// An all-zero GUID on either side acts as a wildcard; otherwise the GUIDs must be equal.
bool GuidMatches(const GUID& range, const GUID& format) {
  return IsEqualGUID(range, GUID{}) || IsEqualGUID(format, GUID{}) || IsEqualGUID(range, format);
}

bool FormatMatchesRange(const KSDATAFORMAT& format, const KSDATARANGE& range) {
  return GuidMatches(range.MajorFormat, format.MajorFormat) && GuidMatches(range.SubFormat, format.SubFormat) &&
         GuidMatches(range.Specifier, format.Specifier);
}

// With no related port object the create opens a filter. A related filter makes it a pin create,
// and a related pin is refused.
NTSTATUS DispatchCreate(Device& device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (device.state != DeviceState::Started)
    return CompleteIrp(irp, STATUS_DEVICE_NOT_READY);
  FileObjectHeader* related = HeaderOf(file->RelatedFileObject);
  if (related == nullptr)
    return OpenFilter(device, irp, file);
  if (related->kind != ObjectKind::Filter)
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  return OpenPin(device, irp, file, *reinterpret_cast<Filter*>(related));
}

// FsContext is cleared before teardown so that no later lookup on this file finds the freed
// object. A file without a port object still closes with success.
NTSTATUS DispatchClose(Device& device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  FileObjectHeader* object = HeaderOf(file);
  if (object != nullptr) {
    file->FsContext = nullptr;
    if (object->kind == ObjectKind::Pin)
      ClosePin(device, reinterpret_cast<Pin*>(object));
    else
      CloseFilter(device, reinterpret_cast<Filter*>(object));
  }
  return CompleteIrp(irp, STATUS_SUCCESS);
}

// Only files that hold a filter or a pin accept device controls. Property, enable-event and
// disable-event requests each go to their own handler.
NTSTATUS DispatchDeviceControl(Device& device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  FileObjectHeader* object = HeaderOf(stack->FileObject);
  if (object == nullptr)
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
      return DispatchProperty(device, irp, object);
    case IOCTL_KS_ENABLE_EVENT:
      return DispatchEnableEvent(device, irp, object);
    case IOCTL_KS_DISABLE_EVENT:
      return DispatchDisableEvent(device, irp, object);
    default:
      return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace pcemu

using namespace pcemu;

// Cleanup completes at once with success. System-control requests are passed down unchanged,
// without touching this stack location.
extern "C" NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Device* device = DeviceOf(DeviceObject);
  if (device == nullptr)
    return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
  CheckPortClassExtension(DeviceObject);
  switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_PNP:
      return DispatchPnp(*device, Irp);
    case IRP_MJ_POWER:
      return DispatchPower(*device, Irp);
    case IRP_MJ_CREATE:
      return DispatchCreate(*device, Irp);
    case IRP_MJ_CLOSE:
      return DispatchClose(*device, Irp);
    case IRP_MJ_CLEANUP:
      return CompleteIrp(Irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
      return DispatchDeviceControl(*device, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
      IoSkipCurrentIrpStackLocation(Irp);
      return IoCallDriver(device->lower, Irp);
    default:
      return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}
