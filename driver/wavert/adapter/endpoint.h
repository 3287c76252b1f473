// An endpoint as the adapter installs it: a topology subdevice and a wave subdevice of one
// direction, the functions that create their miniports, the descriptions those hand their ports,
// the formats of the wave filter's pins and the bridge connection between the two.
#pragma once

#include "portcls.h"

// Pin kinds of a PinFormatEntry.
constexpr ULONG QEN_PIN_BRIDGE = 1;
constexpr ULONG QEN_PIN_RENDER_HOST = 2;
constexpr ULONG QEN_PIN_CAPTURE_HOST = 3;

constexpr ULONG QEN_DEVICE_RENDER = 0;
constexpr ULONG QEN_DEVICE_CAPTURE = 1;

// Longest subdevice name, terminator included.
constexpr ULONG QEN_NAME_CHARS = 260;

struct SignalModeEntry {
  const GUID* mode;
  const KSDATAFORMAT* defaultFormat;  // null: the mode declares none
};

// The formats a wave filter pin accepts and the signal-processing modes it offers.
struct PinFormatEntry {
  ULONG pinKind;
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* formats;
  ULONG formatCount;
  const SignalModeEntry* modes;
  ULONG modeCount;
};

// A bridge connection between the two filters: direction 0, the topology pin feeds the wave pin;
// 1, the wave pin feeds the topology pin.
struct PhysicalConnection {
  ULONG topologyPin;
  ULONG wavePin;
  ULONG direction;
};

struct EndpointDescriptor;

// Creates a miniport for `descriptor` (referenced in *unknown).
typedef NTSTATUS QEN_CREATE_MINIPORT(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                     PUNKNOWN adapter, const EndpointDescriptor* descriptor);

struct EndpointDescriptor {
  ULONG deviceKind;  // QEN_DEVICE_RENDER or QEN_DEVICE_CAPTURE
  PWSTR topologyName;
  QEN_CREATE_MINIPORT* createTopology;
  const PCFILTER_DESCRIPTOR* topologyFilter;
  PWSTR waveName;
  QEN_CREATE_MINIPORT* createWave;
  const PCFILTER_DESCRIPTOR* waveFilter;
  ULONG maxChannels;
  const PinFormatEntry* pinFormats;
  ULONG pinFormatCount;
  const PhysicalConnection* connections;
  ULONG connectionCount;
  ULONG flags;
};

// The two descriptors; the installation loops set their names before each use.
EndpointDescriptor* QenRenderEndpoint();
EndpointDescriptor* QenCaptureEndpoint();
// Formats the names of endpoint index k (0..2) of a direction into the driver's static storage and
// points the descriptor at them.
NTSTATUS QenNameEndpoint(EndpointDescriptor* descriptor, ULONG index);

// The miniports' create functions and descriptions (wave/, topology/).
QEN_CREATE_MINIPORT QenCreateWaveMiniport;
QEN_CREATE_MINIPORT QenCreateRenderTopology;
QEN_CREATE_MINIPORT QenCreateCaptureTopology;
const PCFILTER_DESCRIPTOR* QenRenderWaveFilter();
const PCFILTER_DESCRIPTOR* QenCaptureWaveFilter();
const PCFILTER_DESCRIPTOR* QenRenderTopologyFilter();
const PCFILTER_DESCRIPTOR* QenCaptureTopologyFilter();
const PinFormatEntry* QenRenderPinFormats();
const PinFormatEntry* QenCapturePinFormats();
