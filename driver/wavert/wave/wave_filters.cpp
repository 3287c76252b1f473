// The two wave filters: a host pin taking the device's PCM formats (with the signal-processing mode
// attribute) and a bridge pin to the topology filter, the format-proposal properties and the
// format-change event. Pin counts and instance limits come from here; the formats a pin accepts
// come from the pin format tables, not from these ranges.
#include "wave/wave_miniport.h"

namespace {

// Bridge pins carry analog audio with no format specifier, the only range either bridge pin has.
KSDATARANGE g_analogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE g_bridgeRanges[] = {&g_analogRange};

// Flags of zero mark the mode attribute as not required.
KSATTRIBUTE g_modeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
PKSATTRIBUTE g_modeAttributes[] = {&g_modeAttribute};
KSATTRIBUTE_LIST g_attributeList = {RTL_NUMBER_OF(g_modeAttributes), g_modeAttributes};

// The render range leaves every limit at zero: the pin format table decides.
KSDATARANGE_AUDIO g_renderRange = {{{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                     KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};
// Capture limits: up to 2 channels, 16 to 24 bits per sample, and 44100 to 192000 Hz.
KSDATARANGE_AUDIO g_captureRange = {{{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                      KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                    2,
                                    16,
                                    24,
                                    44100,
                                    192000};
// A range flagged with attributes is followed by its attribute list.
PKSDATARANGE g_renderHostRanges[] = {&g_renderRange.DataRange, reinterpret_cast<PKSDATARANGE>(&g_attributeList)};
PKSDATARANGE g_captureHostRanges[] = {&g_captureRange.DataRange, reinterpret_cast<PKSDATARANGE>(&g_attributeList)};

// Every property item allows basic support on top of its own GET or SET.
constexpr ULONG kPropertyAccess = KSPROPERTY_TYPE_BASICSUPPORT;

// PROPOSEDATAFORMAT is a SET and PROPOSEDATAFORMAT2 a GET, matching the verbs their handlers
// answer.
const PCPROPERTY_ITEM g_renderProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | kPropertyAccess, QenWaveFilterProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | kPropertyAccess, QenWaveFilterProperty},
};
// The capture filter lists the general component id ahead of the two pin proposals, and all three
// go to QenWaveFilterProperty.
const PCPROPERTY_ITEM g_captureProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET | kPropertyAccess,
     QenWaveFilterProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | kPropertyAccess, QenWaveFilterProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | kPropertyAccess, QenWaveFilterProperty},
};
// Both filters share the one format-change event, handled by QenWaveFilterEvent for enable and
// basic support.
const PCEVENT_ITEM g_filterEvents[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     QenWaveFilterEvent},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(g_renderAutomation, g_renderProperties, g_filterEvents);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(g_captureAutomation, g_captureProperties, g_filterEvents);

// A bridge pin has zero instance limits and no communication type, and stands only for the
// connection to the topology filter.
constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow) {
  return PCPIN_DESCRIPTOR{0,
                          0,
                          0,
                          nullptr,
                          {0,
                           nullptr,
                           0,
                           nullptr,
                           RTL_NUMBER_OF(g_bridgeRanges),
                           g_bridgeRanges,
                           flow,
                           KSPIN_COMMUNICATION_NONE,
                           &KSCATEGORY_AUDIO,
                           nullptr,
                           {0}}};
}

// A host pin allows at most one instance in all and one per filter, requires none, and is a sink.
// Its two ranges are the audio range and the attribute list that follows it. The name argument is
// the pin's display-name GUID or null.
constexpr PCPIN_DESCRIPTOR HostPin(KSPIN_DATAFLOW flow, PKSDATARANGE* ranges, const GUID* name) {
  return PCPIN_DESCRIPTOR{
      1,
      1,
      0,
      nullptr,
      {0, nullptr, 0, nullptr, 2, ranges, flow, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, name, {0}}};
}

// On render, pin 0 is the host input and pin 1 the bridge output. Capture reverses this, with the
// bridge input at 0 and the host output at 1, and the pin format tables follow the same order.
const PCPIN_DESCRIPTOR g_renderPins[] = {HostPin(KSPIN_DATAFLOW_IN, g_renderHostRanges, nullptr),
                                         BridgePin(KSPIN_DATAFLOW_OUT)};
const PCPIN_DESCRIPTOR g_capturePins[] = {
    BridgePin(KSPIN_DATAFLOW_IN), HostPin(KSPIN_DATAFLOW_OUT, g_captureHostRanges, &KSAUDFNAME_RECORDING_CONTROL)};

// The capture filter's single node, an ADC, at node index 0.
const PCNODE_DESCRIPTOR g_captureNodes[] = {{0, nullptr, &KSNODETYPE_ADC, nullptr}};

const PCCONNECTION_DESCRIPTOR g_renderConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
// Connections read from node and pin to node and pin. Render goes straight from filter pin 0 to
// filter pin 1. Capture goes from filter pin 0 into node 0's pin 1, then from node 0's pin 0 out
// to filter pin 1.
const PCCONNECTION_DESCRIPTOR g_captureConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};

// The render filter has no nodes and no categories; its pins, connections and automation come from
// the tables above.
const PCFILTER_DESCRIPTOR g_renderFilter = {0,
                                            &g_renderAutomation,
                                            sizeof(PCPIN_DESCRIPTOR),
                                            RTL_NUMBER_OF(g_renderPins),
                                            g_renderPins,
                                            sizeof(PCNODE_DESCRIPTOR),
                                            0,
                                            nullptr,
                                            RTL_NUMBER_OF(g_renderConnections),
                                            g_renderConnections,
                                            0,
                                            nullptr};
// Same layout as the render filter, with the ADC node between the pins.
const PCFILTER_DESCRIPTOR g_captureFilter = {0,
                                             &g_captureAutomation,
                                             sizeof(PCPIN_DESCRIPTOR),
                                             RTL_NUMBER_OF(g_capturePins),
                                             g_capturePins,
                                             sizeof(PCNODE_DESCRIPTOR),
                                             RTL_NUMBER_OF(g_captureNodes),
                                             g_captureNodes,
                                             RTL_NUMBER_OF(g_captureConnections),
                                             g_captureConnections,
                                             0,
                                             nullptr};

}  // namespace

// Static descriptors, one per direction, returned by address.
const PCFILTER_DESCRIPTOR* QenRenderWaveFilter() { return &g_renderFilter; }
const PCFILTER_DESCRIPTOR* QenCaptureWaveFilter() { return &g_captureFilter; }
