// The two endpoint descriptors and the subdevice names. The adapter installs an endpoint index at a
// time, so one descriptor per direction serves all three: its name fields are pointed at the
// index's names before each installation.
#include "adapter/endpoint.h"
#include "ntstrsafe.h"

namespace {

constexpr ULONG kEndpointsPerDirection = 3;

// The twelve names, formatted once per start into storage that lives as long as the driver.
struct EndpointNames {
  WCHAR topology[QEN_NAME_CHARS];
  WCHAR wave[QEN_NAME_CHARS];
};
EndpointNames g_renderNames[kEndpointsPerDirection];
EndpointNames g_captureNames[kEndpointsPerDirection];

// Render: the wave filter's bridge pin 1 feeds the topology filter's pin 0.
const PhysicalConnection g_renderConnections[] = {{0, 1, 1}};
// Capture: the topology filter's pin 1 feeds the wave filter's bridge pin 0.
const PhysicalConnection g_captureConnections[] = {{1, 0, 0}};

EndpointDescriptor g_render = {QEN_DEVICE_RENDER,
                               nullptr,
                               QenCreateRenderTopology,
                               nullptr,
                               nullptr,
                               QenCreateWaveMiniport,
                               nullptr,
                               2,
                               nullptr,
                               2,
                               g_renderConnections,
                               RTL_NUMBER_OF(g_renderConnections),
                               0};
EndpointDescriptor g_capture = {QEN_DEVICE_CAPTURE,
                                nullptr,
                                QenCreateCaptureTopology,
                                nullptr,
                                nullptr,
                                QenCreateWaveMiniport,
                                nullptr,
                                2,
                                nullptr,
                                2,
                                g_captureConnections,
                                RTL_NUMBER_OF(g_captureConnections),
                                0};

}  // namespace

EndpointDescriptor* QenRenderEndpoint() {
  g_render.topologyFilter = QenRenderTopologyFilter();
  g_render.waveFilter = QenRenderWaveFilter();
  g_render.pinFormats = QenRenderPinFormats();
  return &g_render;
}

EndpointDescriptor* QenCaptureEndpoint() {
  g_capture.topologyFilter = QenCaptureTopologyFilter();
  g_capture.waveFilter = QenCaptureWaveFilter();
  g_capture.pinFormats = QenCapturePinFormats();
  return &g_capture;
}

NTSTATUS QenNameEndpoint(EndpointDescriptor* descriptor, ULONG index) {
  if (index >= kEndpointsPerDirection) {
    return STATUS_INVALID_PARAMETER;
  }
  const BOOLEAN render = descriptor->deviceKind == QEN_DEVICE_RENDER;
  EndpointNames* names = render ? &g_renderNames[index] : &g_captureNames[index];
  const int number = static_cast<int>(index) + 1;
  NTSTATUS status = RtlStringCchPrintfW(names->topology, QEN_NAME_CHARS,
                                        render ? RUVO_WSTR("TopologySpeaker%d") : RUVO_WSTR("TopologyMic%d"), number);
  if (NT_SUCCESS(status)) {
    status = RtlStringCchPrintfW(names->wave, QEN_NAME_CHARS,
                                 render ? RUVO_WSTR("WaveSpeaker%d") : RUVO_WSTR("WaveMic%d"), number);
  }
  descriptor->topologyName = names->topology;
  descriptor->waveName = names->wave;
  return status;
}
