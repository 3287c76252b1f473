// The two miniports. Topology: a bridge pin from the wave filter and a speaker jack with its jack
// description. Wave: a render host pin taking 48 kHz 16-bit stereo PCM only (its format proposal
// handler and its data intersection say so), a bridge pin to the jack through a DAC node, and the
// format-change event.
#include "test_wavert_objects.h"

namespace {

// ---- shared ranges ---------------------------------------------------------------------------------
KSDATARANGE g_analogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
// The topology and wave bridge pins both use this single analog range; a bridge pin carries no
// stream, so the range only describes what the pin connects to.
PKSDATARANGE g_analogRanges[] = {&g_analogRange};

// Each limit of the range holds one value: channels are a maximum, and bits and rate have equal
// minimum and maximum, so a client range can match only the device's one format.
// KSDATARANGE_ATTRIBUTES marks that an attribute list follows this range in the range array.
KSDATARANGE_AUDIO g_pcmRange = {{{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                  KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                kTestChannels,
                                kTestBits,
                                kTestBits,
                                kTestRate,
                                kTestRate};
// Flags 0 makes the signal-processing-mode attribute optional rather than required for a match.
KSATTRIBUTE g_modeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
PKSATTRIBUTE g_modeAttributes[] = {&g_modeAttribute};
KSATTRIBUTE_LIST g_attributeList = {1, g_modeAttributes};
// By the KS rule for attributed ranges, the list comes directly after the range it belongs to, so
// HostPin counts both entries (2) though only one is a data range.
PKSDATARANGE g_pcmRanges[] = {reinterpret_cast<PKSDATARANGE>(&g_pcmRange),
                              reinterpret_cast<PKSDATARANGE>(&g_attributeList)};

// Builds a pin with no communication, which the port treats as a bridge to another filter or to
// the outside; category and name are what the endpoint builder sees, and name may be null.
PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow, const GUID* category, const GUID* name) {
  PCPIN_DESCRIPTOR pin{};
  pin.KsPinDescriptor.DataRangesCount = 1;
  pin.KsPinDescriptor.DataRanges = g_analogRanges;
  pin.KsPinDescriptor.DataFlow = flow;
  pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
  pin.KsPinDescriptor.Category = category;
  pin.KsPinDescriptor.Name = name;
  return pin;
}

// ---- topology --------------------------------------------------------------------------------------
NTSTATUS JackDescription(PPCPROPERTY_REQUEST request) {
  // The instance data starts with the pin id; only topology pin 1, the speaker output, answers, so
  // asking bridge pin 0 fails.
  if (request->InstanceSize < sizeof(ULONG) || *static_cast<ULONG*>(request->Instance) != 1)
    return STATUS_INVALID_PARAMETER;  // only the jack pin has jacks
  // The answer is a KSMULTIPLE_ITEM header followed by one jack description.
  const ULONG size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);
  // Basic support answers with the verbs the item supports, as a single ULONG.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    if (request->ValueSize < sizeof(ULONG))
      return STATUS_BUFFER_TOO_SMALL;
    *static_cast<ULONG*>(request->Value) = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  // A zero-length buffer asks for the size: it is reported in ValueSize with
  // STATUS_BUFFER_OVERFLOW, so the caller can allocate and ask again.
  if (request->ValueSize == 0) {
    request->ValueSize = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < size)
    return STATUS_BUFFER_TOO_SMALL;
  auto* header = static_cast<KSMULTIPLE_ITEM*>(request->Value);
  header->Size = size;
  header->Count = 1;
  // The jack description starts right after the header; these values are what the discovery test
  // reads back (one jack, 3.5 mm, the same color).
  auto* jack = reinterpret_cast<KSJACK_DESCRIPTION*>(header + 1);
  *jack = KSJACK_DESCRIPTION{KSAUDIO_SPEAKER_STEREO, 0x0000FF00, eConnType3Point5mm, eGeoLocRear, eGenLocPrimaryBox,
                             ePortConnJack,          TRUE};
  request->ValueSize = size;
  return STATUS_SUCCESS;
}

// The jack-description property is the topology filter's only automation.
const PCPROPERTY_ITEM g_topologyProperties[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     JackDescription},
};
DEFINE_PCAUTOMATION_TABLE_PROP(g_topologyAutomation, g_topologyProperties);

// Pin 0 takes the wave filter's bridge; pin 1 is the speaker jack, whose KSNODETYPE_SPEAKER
// category and name GUID let the engine find the jack and its display name.
PCPIN_DESCRIPTOR g_topologyPins[] = {
    BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),
    BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &GUID_RUVO_TEST_SPEAKER_NAME),
};
// With no nodes, filter pin 0 connects straight to filter pin 1.
const PCCONNECTION_DESCRIPTOR g_topologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
// Two pins, no nodes, one connection and no filter categories.
PCFILTER_DESCRIPTOR g_topologyFilter = {0,
                                        &g_topologyAutomation,
                                        sizeof(PCPIN_DESCRIPTOR),
                                        2,
                                        g_topologyPins,
                                        0,
                                        0,
                                        nullptr,
                                        1,
                                        g_topologyConnections,
                                        0,
                                        nullptr};

class TopologyMiniport final : public IMiniportTopology, public PoolObject {
 public:
  // Only IUnknown, IMiniport and IMiniportTopology are answered; each success adds a reference
  // that the caller owns.
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology)) {
      *object = static_cast<IMiniportTopology*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  TEST_IMPLEMENT_REFCOUNT;

  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
    *Description = &g_topologyFilter;
    return STATUS_SUCCESS;
  }
  // STATUS_NOT_IMPLEMENTED leaves the intersection to the port's default handling.
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Nothing to set up: the whole filter is in the static tables.
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }
};

// ---- wave ------------------------------------------------------------------------------------------
bool IsTheDeviceFormat(const KSDATAFORMAT* format, ULONG bytes) {
  // Both the caller's byte count and the format's own FormatSize must cover a KSDATAFORMAT
  // followed by a WAVEFORMATEX before the wave part is read; wFormatTag is not checked.
  if (bytes < sizeof(KSDATAFORMAT_WAVEFORMATEX) || format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) ||
      !IsEqualGUID(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
      !IsEqualGUID(format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
      !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
    return false;
  const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
  // Every field the engine varies must match: 48000 Hz, 2 channels, 16 bits and block align 4
  // pass, while 44100 Hz, 8-bit or mono fail, which the Negotiation cases expect as
  // STATUS_NO_MATCH.
  return wave->nSamplesPerSec == kTestRate && wave->nChannels == kTestChannels && wave->wBitsPerSample == kTestBits &&
         wave->nBlockAlign == kTestFrameBytes;
}

NTSTATUS ProposeFormat(PPCPROPERTY_REQUEST request) {
  // For pin properties the instance starts with the pin id; only host pin 0 takes formats.
  if (request->InstanceSize < sizeof(ULONG) || *static_cast<ULONG*>(request->Instance) != 0)
    return STATUS_NOT_SUPPORTED;  // the bridge pin takes no format
  // Under the kCompletePropertyTwice switch the handler completes the request itself through
  // PcCompletePendingPropertyRequest and still returns success to the port.
  if (g_misbehaviour == kCompletePropertyTwice) {
    PcCompletePendingPropertyRequest(request, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  // Only a set carries a proposed format in Value; any other verb is refused.
  if (request->Verb != KSPROPERTY_TYPE_SET)
    return STATUS_INVALID_DEVICE_REQUEST;
  // ValueSize is passed as the byte count, so a short buffer is refused before the wave part would
  // be read.
  return IsTheDeviceFormat(static_cast<const KSDATAFORMAT*>(request->Value), request->ValueSize) ? STATUS_SUCCESS
                                                                                                 : STATUS_NO_MATCH;
}

// The event item with room after it for the port's events interface: a table's item size may
// exceed the item, and the handler finds what it needs there.
struct EventItemWithPort {
  // Must stay the first member: the table's Events pointer is &item, and the handler casts the
  // item it is given back to this struct.
  PCEVENT_ITEM item;
  // Filled by WaveMiniport::Init with a referenced IPortEvents and released by its destructor.
  PPORTEVENTS events;
};

// An ADD request puts the entry on the port's event list so GenerateEventList can signal it later;
// any other verb succeeds with nothing to do here.
NTSTATUS FormatChangeEvent(PPCEVENT_REQUEST request) {
  if (request->Verb != PCEVENT_VERB_ADD)
    return STATUS_SUCCESS;
  PPORTEVENTS events = reinterpret_cast<const EventItemWithPort*>(request->EventItem)->events;
  // Fails the enable when Init got no IPortEvents from the port.
  if (events == nullptr || request->EventEntry == nullptr)
    return STATUS_UNSUCCESSFUL;
  events->AddEventToEventList(request->EventEntry);
  return STATUS_SUCCESS;
}

// The proposed-format property is the wave filter's only property, routed to ProposeFormat.
const PCPROPERTY_ITEM g_waveProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, ProposeFormat},
};

// One event item, its events slot empty until Init fills it.
EventItemWithPort g_waveEvents[] = {
    {{&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
      FormatChangeEvent},
     nullptr},
};
// The event item size is sizeof(EventItemWithPort), so the port steps over the events pointer
// between items and hands the handler a pointer into the struct; there are no methods.
const PCAUTOMATION_TABLE g_waveAutomation = {
    sizeof(PCPROPERTY_ITEM),   RTL_NUMBER_OF(g_waveProperties), g_waveProperties,      0, 0, nullptr,
    sizeof(EventItemWithPort), RTL_NUMBER_OF(g_waveEvents),     &g_waveEvents[0].item, 0};

// The host pin takes render data into the filter as a sink, offering the PCM range and its
// attribute list.
PCPIN_DESCRIPTOR HostPin() {
  PCPIN_DESCRIPTOR pin{};
  // One instance at a time, globally and per filter, which OneStreamAtATimeOnTheHostPin relies on.
  pin.MaxGlobalInstanceCount = 1;
  pin.MaxFilterInstanceCount = 1;
  pin.KsPinDescriptor.DataRangesCount = RTL_NUMBER_OF(g_pcmRanges);
  pin.KsPinDescriptor.DataRanges = g_pcmRanges;
  pin.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
  pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
  pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
  return pin;
}

// Pin 0 is the host pin, pin 1 the bridge out to the topology filter.
PCPIN_DESCRIPTOR g_wavePins[] = {HostPin(), BridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr)};
const PCNODE_DESCRIPTOR g_waveNodes[] = {{0, nullptr, &KSNODETYPE_DAC, nullptr}};
// Host pin 0 feeds the DAC node's input (node pin 1), and the node's output (node pin 0) feeds
// filter pin 1.
const PCCONNECTION_DESCRIPTOR g_waveConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
PCFILTER_DESCRIPTOR g_waveFilter = {0,
                                    &g_waveAutomation,
                                    sizeof(PCPIN_DESCRIPTOR),
                                    2,
                                    g_wavePins,
                                    sizeof(PCNODE_DESCRIPTOR),
                                    1,
                                    g_waveNodes,
                                    RTL_NUMBER_OF(g_waveConnections),
                                    g_waveConnections,
                                    0,
                                    nullptr};

class WaveMiniport final : public IMiniportWaveRT, public PoolObject {
 public:
  // Drops the reference QueryInterface added in Init and clears the slot, so the event table and
  // RuvoTestWaveRtRaiseFormatChange stop using it.
  ~WaveMiniport() override {
    if (g_waveEvents[0].events != nullptr)
      g_waveEvents[0].events->Release();
    g_waveEvents[0].events = nullptr;
  }

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
    // Same interface rule as the topology miniport, with IMiniportWaveRT.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT)) {
      *object = static_cast<IMiniportWaveRT*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  TEST_IMPLEMENT_REFCOUNT;

  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT Port) override {
    PVOID events = nullptr;
    // The events interface goes into the shared event item; if the port has none, enabling the
    // event fails in FormatChangeEvent and raising it does nothing.
    if (NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, &events)))
      g_waveEvents[0].events = static_cast<PPORTEVENTS>(events);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
    *Description = &g_waveFilter;
    return STATUS_SUCCESS;
  }
  // The device's one format, as WAVEFORMATEXTENSIBLE, whatever the client's range allows.
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                        PVOID ResultantFormat, PULONG ResultantFormatLength) override {
    // A range with any other specifier goes to the port's default handling.
    if (!IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
      return STATUS_NOT_IMPLEMENTED;
    *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    // The size is set before this check, so a zero-length buffer is a size query answered with
    // STATUS_BUFFER_OVERFLOW.
    if (OutputBufferLength == 0)
      return STATUS_BUFFER_OVERFLOW;
    if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
      return STATUS_BUFFER_TOO_SMALL;
    auto* format = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(ResultantFormat);
    // Takes the major format, subformat and specifier GUIDs from the matching range, then
    // overwrites the size, flags and sample size.
    format->DataFormat = *MatchingDataRange;
    format->DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    format->DataFormat.Flags = 0;
    format->DataFormat.SampleSize = kTestFrameBytes;
    WAVEFORMATEXTENSIBLE& wave = format->WaveFormatExt;
    // Average bytes per second is the rate times the frame size, e.g. 48000 × 4 = 192000; the last
    // field, cbSize, covers the extensible part after the WAVEFORMATEX.
    wave.Format = {WAVE_FORMAT_EXTENSIBLE, kTestChannels, kTestRate, kTestRate * kTestFrameBytes,
                   kTestFrameBytes,        kTestBits,     22};
    wave.Samples.wValidBitsPerSample = kTestBits;
    wave.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
            PKSDATAFORMAT DataFormat) override {
    *Stream = nullptr;
    // Only rendering on pin 0 gets a stream; *Stream stays null on every failure.
    if (Pin != 0 || Capture)
      return STATUS_NOT_SUPPORTED;
    // The format's own FormatSize is passed as its byte count, so only the header's size field is
    // checked against the minimum.
    if (!IsTheDeviceFormat(DataFormat, DataFormat->FormatSize))
      return STATUS_NO_MATCH;
    // The stream keeps the port stream it is given for its buffer allocation.
    const NTSTATUS status = CreateTestStream(PortStream, Stream);
    if (NT_SUCCESS(status) && g_misbehaviour == kLeakStream)
      (*Stream)->AddRef();
    return status;
  }
  STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override {
    // Zeroing first leaves every field not set below at 0.
    RtlZeroMemory(DeviceDescription, sizeof(DEVICE_DESCRIPTION));
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
  }
};

}  // namespace

// The new object starts with one reference, owned by the caller through *miniport, and its memory
// is zero-filled by PoolObject; on allocation failure *miniport is null.
NTSTATUS CreateTopologyMiniport(PUNKNOWN* miniport) {
  auto* created = new (NonPagedPoolNx, kTestTag) TopologyMiniport;
  *miniport = static_cast<IMiniportTopology*>(created);
  return created != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Same as CreateTopologyMiniport, for the wave miniport.
NTSTATUS CreateWaveMiniport(PUNKNOWN* miniport) {
  auto* created = new (NonPagedPoolNx, kTestTag) WaveMiniport;
  *miniport = static_cast<IMiniportWaveRT*>(created);
  return created != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Raises the format-change event of the host pin, as the adapter does when the device changes.
RUVO_TEST_EXPORT void RuvoTestWaveRtRaiseFormatChange() {
  // GenerateEventList takes a non-const GUID pointer, hence the local copy.
  GUID set = KSEVENTSETID_PinCapsChange;
  // Does nothing before Init or after the miniport is destroyed; otherwise signals the enabled
  // events on pin 0, with the node flag FALSE so no node is matched.
  if (g_waveEvents[0].events != nullptr)
    g_waveEvents[0].events->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
}
