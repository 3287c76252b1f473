// The filter properties the port answers itself, from the copy of the miniport's description:
// pin counts, instances, data flow, communication, data ranges, data intersection (the miniport's
// first, then the port's own), category, name, physical connection, signal-processing modes; and
// the topology's categories, nodes and connections.
#include <algorithm>

#include "internal.h"
#include "ntemu/registry.h"

namespace pcemu {

namespace {

// Rounds up to a multiple of 8: 9 gives 16.
size_t Align8(size_t value) { return (value + 7) & ~size_t{7}; }

// The property must carry a pin id, or it is answered STATUS_INVALID_BUFFER_SIZE. An id past the
// pin count gives STATUS_INVALID_PARAMETER.
PinInfo* PinOf(PropertyCall& call, NTSTATUS* status) {
  if (!call.HasPinId()) {
    *status = STATUS_INVALID_BUFFER_SIZE;
    return nullptr;
  }
  auto& pins = call.port->Filter().pins;
  if (call.PinId() >= pins.size()) {
    *status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  return &pins[call.PinId()];
}

// The value is written only if CheckValueSize accepts the caller's buffer; its status is returned
// either way.
NTSTATUS AnswerUlong(PropertyCall& call, ULONG value) {
  const NTSTATUS status = CheckValueSize(call, sizeof(ULONG));
  if (NT_SUCCESS(status))
    *static_cast<ULONG*>(call.value) = value;
  return status;
}

NTSTATUS AnswerBytes(PropertyCall& call, const void* bytes, ULONG size) {
  const NTSTATUS status = CheckValueSize(call, size);
  if (NT_SUCCESS(status))
    RtlCopyMemory(call.value, bytes, size);
  return status;
}

NTSTATUS PinCount(PropertyCall& call) { return AnswerUlong(call, static_cast<ULONG>(call.port->Filter().pins.size())); }

// GLOBALCINSTANCES reports the limit and count across all filters; CINSTANCES reports those of the
// calling filter.
NTSTATUS PinInstances(PropertyCall& call) {
  NTSTATUS status = STATUS_SUCCESS;
  PinInfo* pin = PinOf(call, &status);
  if (pin == nullptr)
    return status;
  KSPIN_CINSTANCES instances{};
  if (call.property.Id == KSPROPERTY_PIN_GLOBALCINSTANCES) {
    instances.PossibleCount = pin->descriptor.MaxGlobalInstanceCount;
    instances.CurrentCount = pin->globalInstances;
  } else {
    instances.PossibleCount = pin->descriptor.MaxFilterInstanceCount;
    instances.CurrentCount = call.filter->pinInstances[call.PinId()];
  }
  return AnswerBytes(call, &instances, sizeof instances);
}

// The default branch serves NECESSARYINSTANCES, the only other id kFilterItems sends here.
NTSTATUS PinUlong(PropertyCall& call) {
  NTSTATUS status = STATUS_SUCCESS;
  PinInfo* pin = PinOf(call, &status);
  if (pin == nullptr)
    return status;
  switch (call.property.Id) {
    case KSPROPERTY_PIN_DATAFLOW:
      return AnswerUlong(call, pin->descriptor.KsPinDescriptor.DataFlow);
    case KSPROPERTY_PIN_COMMUNICATION:
      return AnswerUlong(call, pin->descriptor.KsPinDescriptor.Communication);
    default:  // KSPROPERTY_PIN_NECESSARYINSTANCES
      return AnswerUlong(call, pin->descriptor.MinFilterInstanceCount);
  }
}

// The ranges one after another at 8-byte boundaries, a range's attribute list (a KSMULTIPLE_ITEM
// of KSATTRIBUTEs) right after it.
NTSTATUS PinRanges(PropertyCall& call) {
  // Example: the KSMULTIPLE_ITEM header takes 8 bytes, a range of FormatSize 0x40 goes at 8, and
  // its list header at 0x48. One attribute of Size 0x14 then sits at 0x50, so the list's Size is
  // 0x64 - 0x48 = 0x1C.
  NTSTATUS status = STATUS_SUCCESS;
  PinInfo* pin = PinOf(call, &status);
  if (pin == nullptr)
    return status;
  // Room for the outer KSMULTIPLE_ITEM is reserved now and filled once the total size is known.
  std::vector<UCHAR> bytes(sizeof(KSMULTIPLE_ITEM));
  const auto ranges = RangesOf(*pin);
  for (ULONG k = 0; k < ranges.size(); ++k) {
    const auto* range = reinterpret_cast<const UCHAR*>(ranges[k]);
    bytes.resize(Align8(bytes.size()));
    bytes.insert(bytes.end(), range, range + ranges[k]->FormatSize);
    const KSATTRIBUTE_LIST* attributes = AttributesOf(*pin, k);
    if (attributes == nullptr)
      continue;
    bytes.resize(Align8(bytes.size()));
    const size_t header = bytes.size();
    bytes.resize(header + sizeof(KSMULTIPLE_ITEM));
    for (ULONG a = 0; a < attributes->Count; ++a) {
      const auto* attribute = reinterpret_cast<const UCHAR*>(attributes->Attributes[a]);
      bytes.resize(Align8(bytes.size()));
      bytes.insert(bytes.end(), attribute, attribute + attributes->Attributes[a]->Size);
    }
    // The list's Size counts from its own header, including padding between attributes.
    KSMULTIPLE_ITEM list{static_cast<ULONG>(bytes.size() - header), attributes->Count};
    RtlCopyMemory(bytes.data() + header, &list, sizeof list);
  }
  // Count is the number of ranges; attribute lists are not counted.
  KSMULTIPLE_ITEM all{static_cast<ULONG>(bytes.size()), static_cast<ULONG>(ranges.size())};
  RtlCopyMemory(bytes.data(), &all, sizeof all);
  return AnswerBytes(call, bytes.data(), static_cast<ULONG>(bytes.size()));
}

// Without the miniport's answer: the most the client's and the pin's audio ranges both allow.
NTSTATUS DefaultIntersection(PropertyCall& call, const KSDATARANGE& client, const KSDATARANGE& range) {
  // Used only for WAVEFORMATEX ranges that are at least a KSDATARANGE_AUDIO on both sides.
  // Example: client maxima 8 channels, 24 bits, 192000 Hz against pin maxima 2, 16, 48000 give 2
  // channels, 16 bits, 48000 Hz. That makes nBlockAlign 4 and nAvgBytesPerSec 192000.
  if (!IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
      client.FormatSize < sizeof(KSDATARANGE_AUDIO) || range.FormatSize < sizeof(KSDATARANGE_AUDIO))
    return STATUS_NO_MATCH;
  const auto& a = reinterpret_cast<const KSDATARANGE_AUDIO&>(client);
  const auto& b = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
  const ULONG channels = std::min(a.MaximumChannels, b.MaximumChannels);
  const ULONG bits = std::min(a.MaximumBitsPerSample, b.MaximumBitsPerSample);
  const ULONG rate = std::min(a.MaximumSampleFrequency, b.MaximumSampleFrequency);
  // There is no match if no channel is left, or if the smaller maximum falls below the larger
  // minimum of bits or rate.
  if (channels == 0 || bits < std::max(a.MinimumBitsPerSample, b.MinimumBitsPerSample) ||
      rate < std::max(a.MinimumSampleFrequency, b.MinimumSampleFrequency))
    return STATUS_NO_MATCH;
  const NTSTATUS status = CheckValueSize(call, sizeof(KSDATAFORMAT_WAVEFORMATEX));
  if (!NT_SUCCESS(status))
    return status;
  auto* format = static_cast<KSDATAFORMAT_WAVEFORMATEX*>(call.value);
  // The pin's range header is copied, then its size and flags are replaced to describe a
  // KSDATAFORMAT_WAVEFORMATEX with no attributes.
  format->DataFormat = range;
  format->DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
  format->DataFormat.Flags = 0;
  // A wildcard subformat on the pin's range takes the client's subformat.
  format->DataFormat.SubFormat =
      IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD) ? client.SubFormat : range.SubFormat;
  WAVEFORMATEX& wave = format->WaveFormatEx;
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = static_cast<WORD>(channels);
  wave.nSamplesPerSec = rate;
  wave.wBitsPerSample = static_cast<WORD>(bits);
  wave.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
  wave.cbSize = 0;
  format->DataFormat.SampleSize = wave.nBlockAlign;
  return STATUS_SUCCESS;
}

// The input after the KSP_PIN: a KSMULTIPLE_ITEM of the client's ranges, each at an 8-byte
// boundary. The first pair of client range and pin range that intersects answers.
NTSTATUS PinIntersection(PropertyCall& call) {
  NTSTATUS status = STATUS_SUCCESS;
  PinInfo* pin = PinOf(call, &status);
  if (pin == nullptr)
    return status;
  // The client's list follows the KSP_PIN, and its Size includes its own header. Every later
  // offset must stay below listAt + list.Size.
  const size_t listAt = sizeof(KSP_PIN);
  if (call.input.size() < listAt + sizeof(KSMULTIPLE_ITEM))
    return STATUS_INVALID_BUFFER_SIZE;
  KSMULTIPLE_ITEM list;
  RtlCopyMemory(&list, call.input.data() + listAt, sizeof list);
  if (list.Size < sizeof list || listAt + list.Size > call.input.size())
    return STATUS_INVALID_BUFFER_SIZE;
  auto* miniport = call.port->Miniport();
  size_t at = listAt + sizeof list;
  for (ULONG k = 0; k < list.Count; ++k) {
    at = Align8(at);
    if (at + sizeof(KSDATARANGE) > listAt + list.Size)
      return STATUS_INVALID_BUFFER_SIZE;
    auto* client = reinterpret_cast<KSDATARANGE*>(call.input.data() + at);
    if (client->FormatSize < sizeof(KSDATARANGE) || at + client->FormatSize > listAt + list.Size)
      return STATUS_INVALID_BUFFER_SIZE;
    for (const KSDATARANGE* range : RangesOf(*pin)) {
      if (!FormatMatchesRange(*client, *range))
        continue;
      ULONG resultSize = 0;
      // The miniport answers first. STATUS_NOT_IMPLEMENTED falls back to the default intersection.
      // Any status other than STATUS_NO_MATCH, success or error, ends the search.
      status = miniport->DataRangeIntersection(call.PinId(), client, const_cast<PKSDATARANGE>(range), call.valueLength,
                                               call.value, &resultSize);
      if (status == STATUS_NOT_IMPLEMENTED)
        status = DefaultIntersection(call, *client, *range);
      else
        call.valueSize = resultSize;
      if (status != STATUS_NO_MATCH)
        return status;
    }
    // The next client range starts after this one's FormatSize and, if it has one, after its
    // attribute list.
    at += client->FormatSize;
    if (client->Flags & KSDATARANGE_ATTRIBUTES) {  // the range's attribute list follows it
      at = Align8(at);
      KSMULTIPLE_ITEM attributes{};
      if (at + sizeof attributes > listAt + list.Size)
        return STATUS_INVALID_BUFFER_SIZE;
      RtlCopyMemory(&attributes, call.input.data() + at, sizeof attributes);
      at += attributes.Size;
    }
  }
  return STATUS_NO_MATCH;
}

NTSTATUS PinInterfacesOrMediums(PropertyCall& call) {
  NTSTATUS status = STATUS_SUCCESS;
  PinInfo* pin = PinOf(call, &status);
  if (pin == nullptr)
    return status;
  const KSPIN_DESCRIPTOR& ks = pin->descriptor.KsPinDescriptor;
  const bool interfaces = call.property.Id == KSPROPERTY_PIN_INTERFACES;
  const KSIDENTIFIER fallback = interfaces
                                    ? KSIDENTIFIER{{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}}
                                    : KSIDENTIFIER{{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};
  const ULONG count = interfaces ? ks.InterfacesCount : ks.MediumsCount;
  const KSIDENTIFIER* items = interfaces ? ks.Interfaces : ks.Mediums;
  // An empty list on the descriptor is answered with the single standard default, the same one
  // CheckConnect accepts.
  if (count == 0)
    return AnswerMultipleItem(call, &fallback, 1, sizeof fallback);
  return AnswerMultipleItem(call, items, count, sizeof(KSIDENTIFIER));
}

NTSTATUS PinCategory(PropertyCall& call) {
  NTSTATUS status = STATUS_SUCCESS;
  PinInfo* pin = PinOf(call, &status);
  if (pin == nullptr)
    return status;
  if (!pin->hasCategory)
    return STATUS_NOT_FOUND;
  return AnswerBytes(call, &pin->category, sizeof(GUID));
}

// A pin's name: the display name the installation registered for its name GUID, else for its
// category, among the media categories.
NTSTATUS PinName(PropertyCall& call) {
  // The name GUID is tried before the category. A value is used only if it is a non-empty REG_SZ,
  // and a UTF-16 terminator is added if the data lacks one.
  NTSTATUS status = STATUS_SUCCESS;
  PinInfo* pin = PinOf(call, &status);
  if (pin == nullptr)
    return status;
  auto& store = ntemu::Registry();
  const std::string root = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\";
  for (const auto& [present, guid] : {std::pair{pin->hasName, pin->name}, std::pair{pin->hasCategory, pin->category}}) {
    if (!present)
      continue;
    const auto value = store.GetValue(root + ntemu::GuidText(guid), "Name");
    if (!value || value->type != REG_SZ || value->data.empty())
      continue;
    std::vector<UCHAR> text(value->data.begin(), value->data.end());
    if (text.size() < 2 || text[text.size() - 1] != 0 || text[text.size() - 2] != 0)
      text.insert(text.end(), {0, 0});
    return AnswerBytes(call, text.data(), static_cast<ULONG>(text.size()));
  }
  return STATUS_NOT_FOUND;
}

// Searches the device's recorded connections, under the device lock, for one with this port and
// pin at either end. The first one whose other subdevice is found answers with that subdevice's
// link and the pin at the other end.
NTSTATUS PinPhysicalConnection(PropertyCall& call) {
  NTSTATUS status = STATUS_SUCCESS;
  if (PinOf(call, &status) == nullptr)
    return status;
  Device& device = *call.filter->device;
  std::u16string link;
  ULONG otherPin = 0;
  {
    std::lock_guard<std::mutex> guard(device.lock);
    for (const auto& c : device.connections) {
      const bool fromHere = c.from == call.port && c.fromPin == call.PinId();
      const bool toHere = c.to == call.port && c.toPin == call.PinId();
      if (!fromHere && !toHere)
        continue;
      const Subdevice* other = FindSubdevice(device, fromHere ? c.to : c.from);
      if (other == nullptr)
        continue;
      link = SubdeviceLink(*other);
      otherPin = fromHere ? c.toPin : c.fromPin;
      break;
    }
  }
  if (link.empty())
    return STATUS_NOT_FOUND;
  // The size is the part before the name plus the link and its terminator: a 40-character link
  // adds 82 bytes.
  const ULONG size =
      static_cast<ULONG>(offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + (link.size() + 1) * sizeof(WCHAR));
  status = CheckValueSize(call, size);
  if (!NT_SUCCESS(status))
    return status;
  auto* answer = static_cast<KSPIN_PHYSICALCONNECTION*>(call.value);
  answer->Size = size;
  answer->Pin = otherPin;
  RtlCopyMemory(answer->SymbolicLinkName, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

// GetModes is called twice, first with a null array to learn the count, then to fill an array of
// that size.
NTSTATUS PinModes(PropertyCall& call) {
  NTSTATUS status = STATUS_SUCCESS;
  if (PinOf(call, &status) == nullptr)
    return status;
  IMiniportAudioSignalProcessing* processing = SignalProcessingOf(*call.port);
  if (processing == nullptr)
    return STATUS_NOT_SUPPORTED;
  ULONG count = 0;
  status = processing->GetModes(call.PinId(), nullptr, &count);
  if (!NT_SUCCESS(status))
    return status;
  std::vector<GUID> modes(count);
  status = processing->GetModes(call.PinId(), modes.data(), &count);
  if (!NT_SUCCESS(status))
    return status;
  return AnswerMultipleItem(call, modes.data(), count, sizeof(GUID));
}

// The port's interface categories, answered as a KSMULTIPLE_ITEM of GUIDs.
NTSTATUS TopologyCategories(PropertyCall& call) {
  const auto categories = call.port->InterfaceCategories();
  return AnswerMultipleItem(call, categories.data(), static_cast<ULONG>(categories.size()), sizeof(GUID));
}

// One node-type GUID per node, in node order.
NTSTATUS TopologyNodes(PropertyCall& call) {
  const auto& types = call.port->Filter().nodeTypes;
  return AnswerMultipleItem(call, types.data(), static_cast<ULONG>(types.size()), sizeof(GUID));
}

NTSTATUS TopologyConnections(PropertyCall& call) {
  const auto& connections = call.port->Filter().connections;
  return AnswerMultipleItem(call, connections.data(), static_cast<ULONG>(connections.size()),
                            sizeof(KSTOPOLOGY_CONNECTION));
}

// verbs is a mask of KSPROPERTY_TYPE_ flags the item answers.
struct BuiltinItem {
  const GUID* set;
  ULONG id;
  ULONG verbs;
  BuiltinHandler handler;
};

const BuiltinItem kFilterItems[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, PinCount},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET, PinInstances},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, KSPROPERTY_TYPE_GET, PinInstances},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, PinUlong},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, KSPROPERTY_TYPE_GET, PinUlong},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_NECESSARYINSTANCES, KSPROPERTY_TYPE_GET, PinUlong},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, PinRanges},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, PinIntersection},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_INTERFACES, KSPROPERTY_TYPE_GET, PinInterfacesOrMediums},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_MEDIUMS, KSPROPERTY_TYPE_GET, PinInterfacesOrMediums},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET, PinCategory},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, PinName},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET, PinPhysicalConnection},
    {&KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, KSPROPERTY_TYPE_GET, PinModes},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, KSPROPERTY_TYPE_GET, TopologyCategories},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET, TopologyNodes},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET, TopologyConnections},
};

}  // namespace

// Returns the first item whose set and id match and whose mask has the verb's bit. Every item here
// has only KSPROPERTY_TYPE_GET, so any other verb gives null.
BuiltinHandler FindFilterProperty(const GUID& set, ULONG id, ULONG verb) {
  for (const auto& item : kFilterItems) {
    if (IsEqualGUID(*item.set, set) && item.id == id && (item.verbs & verb) != 0)
      return item.handler;
  }
  return nullptr;
}

// The list includes the Connection, RtAudio and Audio sets, which have no entries in kFilterItems.
bool KnowsPropertySet(const GUID& set) {
  for (const GUID* known : {&KSPROPSETID_Pin, &KSPROPSETID_Topology, &KSPROPSETID_AudioSignalProcessing,
                            &KSPROPSETID_Connection, &KSPROPSETID_RtAudio, &KSPROPSETID_Audio}) {
    if (IsEqualGUID(*known, set))
      return true;
  }
  return false;
}

}  // namespace pcemu
