// The topology filters. Each direction has one static description that its three endpoints share:
// the port copies the pin descriptions at its Init and the adapter installs one endpoint at a time,
// so the jack pin's category and name are set for the installing endpoint's index just before the
// description is handed over. The descriptions the endpoint descriptors carry only tell a miniport
// its direction.
#include "ruvokelwdmrt.h"
#include "topology/topology_miniport.h"

namespace {

struct JackIdentity {
  const GUID* category;
  const GUID* name;
};

const JackIdentity g_renderJacks[] = {{&KSNODETYPE_SPEAKER, &QEN_NAME_SPEAKERS_12},
                                      {&KSNODETYPE_LINE_CONNECTOR, &QEN_NAME_LINE_34},
                                      {&KSNODETYPE_LINE_CONNECTOR, &QEN_NAME_LINE_56}};
const JackIdentity g_captureJacks[] = {{&KSNODETYPE_LINE_CONNECTOR, &QEN_NAME_INPUTS_12},
                                       {&KSNODETYPE_LINE_CONNECTOR, &QEN_NAME_LINE_34},
                                       {&KSNODETYPE_LINE_CONNECTOR, &QEN_NAME_LINE_56}};

KSDATARANGE g_analogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE g_ranges[] = {&g_analogRange};

constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow, const GUID* category, const GUID* name) {
  return PCPIN_DESCRIPTOR{
      0, 0, 0, nullptr, {0, nullptr, 0, nullptr, 1, g_ranges, flow, KSPIN_COMMUNICATION_NONE, category, name, {0}}};
}

const PCCONNECTION_DESCRIPTOR g_connections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

constexpr PCFILTER_DESCRIPTOR Filter(const PCPIN_DESCRIPTOR* pins) {
  return PCFILTER_DESCRIPTOR{
      0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, pins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 1, g_connections,
      0, nullptr};
}

// Handed to the ports: pin 1 (render) or pin 0 (capture) is the jack, set per index.
PCPIN_DESCRIPTOR g_renderPins[] = {BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),
                                   BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &QEN_NAME_SPEAKERS_12)};
PCPIN_DESCRIPTOR g_capturePins[] = {BridgePin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &QEN_NAME_INPUTS_12),
                                    BridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr)};
PCFILTER_DESCRIPTOR g_renderFilter = Filter(g_renderPins);
PCFILTER_DESCRIPTOR g_captureFilter = Filter(g_capturePins);

// Carried by the endpoint descriptors: how a miniport recognises its direction.
const PCPIN_DESCRIPTOR g_renderModelPins[] = {BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),
                                              BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, nullptr)};
const PCPIN_DESCRIPTOR g_captureModelPins[] = {
    BridgePin(KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE_ARRAY, &QEN_NAME_MICROPHONE),
    BridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr)};
const PCFILTER_DESCRIPTOR g_renderModel = Filter(g_renderModelPins);
const PCFILTER_DESCRIPTOR g_captureModel = Filter(g_captureModelPins);

constexpr ULONG kEndpoints = RTL_NUMBER_OF(g_renderJacks);

VOID SetJack(PCPIN_DESCRIPTOR* jack, const JackIdentity& identity) {
  jack->KsPinDescriptor.Category = identity.category;
  jack->KsPinDescriptor.Name = identity.name;
}

}  // namespace

const PCFILTER_DESCRIPTOR* QenRenderTopologyFilter() { return &g_renderModel; }
const PCFILTER_DESCRIPTOR* QenCaptureTopologyFilter() { return &g_captureModel; }

const PCFILTER_DESCRIPTOR* QenRenderJackFilter(ULONG index) {
  SetJack(&g_renderPins[1], g_renderJacks[index < kEndpoints ? index : 0]);
  return &g_renderFilter;
}

const PCFILTER_DESCRIPTOR* QenCaptureJackFilter(ULONG index) {
  SetJack(&g_capturePins[0], g_captureJacks[index < kEndpoints ? index : 0]);
  return &g_captureFilter;
}
