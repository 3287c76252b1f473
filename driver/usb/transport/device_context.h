// The per-device engine records that START builds: DeviceContext and its StreamEngine.
#pragma once

#include "control_request.h"
#include "mixer_settings.h"
#include "ruvokelm.h"
#include "status_block.h"

struct StreamEngine;
struct SharedBufferRecord;

#define QEN_EVENT_SLOTS 16u  // five in use, the rest reserved
#define QEN_EVENT_RATE 0u
#define QEN_EVENT_ASIO_START_1 1u
#define QEN_EVENT_ASIO_START_2 2u
#define QEN_EVENT_UNUSED 3u
#define QEN_EVENT_REMOVAL 4u
#define QEN_EVENTS_IN_USE 5u

#define QEN_ENGINE_BUFFER_BYTES 1179736u
#define QEN_TRANSFER_BUFFERS 20u
#define QEN_TRANSFER_BUFFER_BYTES 16384u
#define QEN_FEEDBACK_REQUESTS 10u
#define QEN_DIRECTIONS 2u

// One client mapping of the status block.
struct StatusMapping {
  PMDL mdl;
  PVOID clientAddress;
};

struct DeviceContext {
  PKEVENT eventSlots[QEN_EVENT_SLOTS];  // referenced event objects or null
  StatusBlock* statusBlock;             // non-paged, an allocation of its own
  StatusMapping panelMapping;
  StatusMapping asioMapping;
  UCHAR* engineBuffer;
  ULONG startedFlag;
  StreamEngine* engine;
  ULONG tornDown;  // guards teardown against re-entry
};

struct StreamEngine {
  // Identity.
  PDEVICE_OBJECT functionDevice;
  PDEVICE_OBJECT usbTarget;
  DeviceContext* owner;
  // Interface selection bytes: alt 1 of interface 2, interface 2, interface 1, alt 1 of interface 1.
  ULONG interfaceSelection;
  // Streams (built by the transport).
  PVOID playbackStream;
  PVOID captureStream;
  PVOID feedbackStream;
  UCHAR* transferBuffers[QEN_TRANSFER_BUFFERS];
  ULONG* feedbackSlots;
  // Transport geometry.
  ULONG playbackSampleBytes;
  ULONG captureSampleBytes;
  ULONG playbackChannels;
  ULONG captureChannels;
  ULONG clientPlaybackChannels;
  ULONG clientCaptureChannels;
  ULONG playbackFrameBytes;
  ULONG captureFrameBytes;
  // State flags.
  ULONG running;
  volatile LONG shuttingDown;
  ULONG interfacesSelected;
  ULONG playbackAlive;
  ULONG captureAlive;
  KSPIN_LOCK playbackLock;
  KSPIN_LOCK captureLock;
  KSPIN_LOCK feedbackLock;
  // Clients: active channel bits 0..5 per kind and direction, the ASIO rings, block flags.
  ULONG channelMask[RUVO_CLIENT_KINDS][QEN_DIRECTIONS];
  PVOID asioRings[QEN_DIRECTIONS][6];  // kernel addresses of ChannelRing headers
  ULONG blockReady;
  ULONG needData;
  ULONG missedPeriods;
  // The engine's settings copy (all zero until the first apply) and the status block.
  MixerSettings settings;
  StatusBlock* statusBlock;
};


// Builds DeviceContext and StreamEngine for a starting device and runs the first engine start.
// Null on any failure.
DeviceContext* createDevice(PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT physicalDevice);
// Engine teardown, then frees the DeviceContext.
VOID destroyDevice(DeviceContext* context);
