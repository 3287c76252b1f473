// The topology miniport of one endpoint. Its filter carries no controls: a bridge pin towards the
// wave filter and a jack pin whose category and name tell Windows what connector the endpoint is
// and under which name to show it, by the endpoint index the miniport was installed with.
#pragma once

#include "adapter/adapter.h"
#include "com_unknown.h"

class TopologyMiniport final : public IMiniportTopology, public PoolAllocated<QEN_TAG_MINIPORT> {
 public:
  TopologyMiniport(PUNKNOWN outer, const EndpointDescriptor* endpoint);
  ~TopologyMiniport();

  QEN_DELEGATING_UNKNOWN
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object);
  PUNKNOWN InnerInterface() { return &inner; }

  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                        PVOID ResultantFormat, PULONG ResultantFormatLength) override;
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

 private:
  InnerUnknown<TopologyMiniport> inner;
  PUNKNOWN outerUnknown{};
  volatile LONG references{};
  PADAPTERCOMMON adapter{};  // referenced from Init on
  PCFILTER_DESCRIPTOR filterCopy{};
  PPORTEVENTS portEvents{};  // referenced from Init on
  USHORT maxChannels{};
  ULONG deviceKind{};
  ULONG endpointIndex{};
};

// The endpoint index a topology miniport has before its Init.
constexpr ULONG QEN_NO_ENDPOINT = 100;

// The filter a direction's topology miniports hand their ports, its jack pin set for `index`.
const PCFILTER_DESCRIPTOR* QenRenderJackFilter(ULONG index);
const PCFILTER_DESCRIPTOR* QenCaptureJackFilter(ULONG index);
