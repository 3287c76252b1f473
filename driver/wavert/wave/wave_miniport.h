// The wave miniport of one endpoint: its filter description, which formats a client may use (a
// stream always runs at the device's current rate, read from the USB driver), data-range
// intersection and signal-processing modes, and at most one stream at a time, created here.
#pragma once

#include "adapter/adapter.h"
#include "com_unknown.h"

class WaveStream;

class WaveMiniport final : public IMiniportWaveRT,
                           public IMiniportAudioSignalProcessing,
                           public PoolAllocated<QEN_TAG_MINIPORT> {
 public:
  WaveMiniport(PUNKNOWN outer, PUNKNOWN adapterUnknown, const EndpointDescriptor* endpoint);
  ~WaveMiniport();

  QEN_DELEGATING_UNKNOWN
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object);
  PUNKNOWN InnerInterface() { return &inner; }

  // IMiniport / IMiniportWaveRT
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                        PVOID ResultantFormat, PULONG ResultantFormatLength) override;
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) override;
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
            PKSDATAFORMAT DataFormat) override;
  STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override;
  // IMiniportAudioSignalProcessing
  STDMETHODIMP_(NTSTATUS) GetModes(ULONG Pin, GUID* SignalProcessingModes, ULONG* NumSignalProcessingModes) override;

  // The format check: whether a stream of `format` (`formatBytes` readable) may open on `pin`.
  NTSTATUS IsFormatSupported(ULONG pin, const KSDATAFORMAT* format, ULONG formatBytes);
  // Asks the USB driver for the device's rate (when there is a link) and keeps it.
  ULONG RefreshRate();
  ULONG CurrentRate();
  // The pin's format table entry, or null for an id beyond the filter.
  const PinFormatEntry* PinEntry(ULONG pin);
  ULONG PinCount() const { return filterCopy.PinCount; }

  // Streams count themselves in and out (stream_registry.cpp).
  NTSTATUS RegisterStream(WaveStream* stream, ULONG pin);
  VOID UnregisterStream(WaveStream* stream, ULONG pin);
  // The rights of what the render streams play together.
  NTSTATUS UpdateContentRights();

  PUNKNOWN Adapter() const { return adapter; }
  const WaveLink* Link() const { return &link; }
  ULONG EndpointIndex() const { return endpointIndex; }
  ULONG DeviceKind() const { return deviceKind; }
  PPORTEVENTS PortEvents() const { return portEvents; }

 private:
  InnerUnknown<WaveMiniport> inner;
  PUNKNOWN outerUnknown{};
  volatile LONG references{};
  PUNKNOWN adapter{};  // not referenced: the adapter outlives its miniports
  const EndpointDescriptor* descriptor{};
  ULONG deviceKind{};
  ULONG endpointFlags{};
  ULONG maxChannels{};
  PCFILTER_DESCRIPTOR filterCopy{};
  const PinFormatEntry* pinFormats{};
  ULONG pinFormatCount{};
  WaveLink link{};
  ULONG endpointIndex{};
  ULONG currentRate{};
  ULONG streamCount{};
  ULONG maxStreams{};
  WaveStream** renderStreams{};
  PDRMPORT2 drmPort{};
  ULONG mixedContentId{};
  DRMRIGHTS mixedRights{};
  PPORTEVENTS portEvents{};
  KSPIN_LOCK lock{};  // currentRate and the reads of the pin format table
};

// The property handler of both wave filters' automation tables and their event handler.
NTSTATUS QenWaveFilterProperty(PPCPROPERTY_REQUEST request);
NTSTATUS QenWaveFilterEvent(PPCEVENT_REQUEST request);

// The basic-support answer every property handler of this driver gives: the access flags, and a
// KSPROPERTY_DESCRIPTION of type `type` (VT_EMPTY: none) when the buffer holds one.
NTSTATUS QenAnswerBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG type);

// The signal-processing mode a data format asks for in its attribute list (the default mode when
// it carries none).
NTSTATUS QenModeOfFormat(const KSDATAFORMAT* format, GUID* mode);
