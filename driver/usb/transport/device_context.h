// The per-device engine records that START builds: DeviceContext and its StreamEngine.
#pragma once

#include "channel_ring.h"
#include "control_request.h"
#include "link_ring.h"
#include "mixer_settings.h"
#include "ruvokelm.h"
#include "status_block.h"
#include "usb.h"
#include "usbspec.h"

struct StreamEngine;
struct SharedBufferRecord;

#define QEN_EVENT_SLOTS        16u  // five in use, the rest reserved
#define QEN_EVENT_RATE         0u
#define QEN_EVENT_ASIO_START_1 1u
#define QEN_EVENT_ASIO_START_2 2u
#define QEN_EVENT_UNUSED       3u
#define QEN_EVENT_REMOVAL      4u
#define QEN_EVENTS_IN_USE      5u

#define QEN_ENGINE_BUFFER_BYTES 1179736u
// The status block is allocated as whole pages, zeroed, so a client's view of it shows nothing else.
#define QEN_STATUS_PAGES_BYTES    ROUND_TO_PAGES(sizeof(StatusBlock))
#define QEN_TRANSFER_BUFFERS      20u
#define QEN_TRANSFER_BUFFER_BYTES 16384u
#define QEN_FEEDBACK_REQUESTS     10u
#define QEN_DIRECTIONS            2u
#define QEN_DIRECTION_PLAYBACK    0u  // the first index of the per-direction tables
#define QEN_DIRECTION_CAPTURE     1u
#define QEN_FIFO_DIRECTION        QEN_DIRECTION_CAPTURE  // the entry that holds the routing FIFOs' indices
#define QEN_FIFO_SLOTS            10u
#define QEN_FIFO_SAMPLES          2048u  // the largest B
#define QEN_MAX_BLOCK_FRAMES      2048u
#define QEN_MIN_BLOCK_FRAMES      32u
#define QEN_BLOCK_FRAME_BYTES     (RUVO_CHANNELS_PER_DIRECTION * sizeof(LONG))  // one frame of a block

// What a settings record falls back to where its value is out of range.
#define QEN_DEFAULT_RATE              48000u
#define QEN_DEFAULT_BLOCK_FRAMES      256u
#define QEN_DEFAULT_PLAYBACK_REQUESTS 4u
#define QEN_MIN_PLAYBACK_REQUESTS     2u
#define QEN_MAX_PLAYBACK_REQUESTS     9u

// The streaming interfaces and their alternate settings (0: no bandwidth, 1: streaming).
#define QEN_INTERFACE_PLAYBACK  1u
#define QEN_INTERFACE_CAPTURE   2u
#define QEN_ALTERNATE_IDLE      0u
#define QEN_ALTERNATE_STREAMING 1u

// One client mapping of the status block: the view, the process it lives in (referenced) and the
// opaque handle the client was given.
struct StatusMapping {
  PMDL mdl;
  PVOID clientAddress;
  PEPROCESS process;
  ULONG64 handle;
};

// Period callbacks of the WaveRT link, by direction * 16 + endpoint: the callback runs in its
// direction's completion once `periodFrames` frames have been scheduled (playback) or delivered
// (capture).
typedef VOID QEN_LINK_PERIOD_CALLBACK(PVOID reserved, PVOID context);
#define QEN_LINK_NOTIFY_ENTRIES 32u
struct QenLinkNotify {
  ULONG64 value;
  ULONG playedFrames;
  ULONG periodFrames;
  QEN_LINK_PERIOD_CALLBACK* callback;
  PVOID callbackContext;
};

struct DeviceContext {
  // Serialises whatever builds or tears down streams (start, stop, rate, buffer size, request
  // count, settings, the power-up restart), so two callers never interleave on one device.
  KMUTEX engineLock;
  KSPIN_LOCK eventLock;                 // guards eventSlots: a signal never meets a released event
  PKEVENT eventSlots[QEN_EVENT_SLOTS];  // referenced event objects or null
  StatusBlock* statusBlock;             // non-paged, zeroed whole pages of its own (mapped into clients)
  StatusMapping panelMapping;
  StatusMapping asioMapping;
  UCHAR* engineBuffer;
  ULONG startedFlag;
  StreamEngine* engine;
  ULONG tornDown;  // guards teardown against re-entry
  // Written by the link at PASSIVE_LEVEL, read by the completions: each direction's entries under
  // its stream lock.
  QenLinkNotify linkNotify[QEN_LINK_NOTIFY_ENTRIES];
};

// Request pools and buffers of the three isochronous streams.
#define QEN_STREAM_REQUESTS       10u
#define QEN_MAX_PACKETS           16u
#define QEN_MAX_PIPES             30u
#define QEN_CAPTURE_PACKET_BYTES  1024u
#define QEN_FEEDBACK_PACKET_BYTES 4u

enum QenStreamKind { QEN_STREAM_PLAYBACK = 0, QEN_STREAM_CAPTURE = 1, QEN_STREAM_FEEDBACK = 2, QEN_STREAM_KINDS = 3 };

struct QenStream;

enum QenStreamFate { QEN_STREAM_LIVE = 0, QEN_STREAM_FINISHED = 1, QEN_STREAM_ABANDONED = 2 };

// One isochronous request of a stream, reused for the stream's whole life.
struct QenRequest {
  ULONG index;
  PIRP irp;
  PURB urb;
  UCHAR* buffer;
  ULONG bufferBytes;
  ULONG framesThis;  // frames this playback request carries
  ULONG framesNext;  // frames the following playback request will carry
  ULONG packetOffsets[QEN_MAX_PACKETS];
  QenStream* stream;
};

// One running stream: the requests the USB stack owns and the handshake with a stopping thread.
struct QenStream {
  StreamEngine* engine;
  ULONG direction;  // 0 playback, 1 capture or feedback
  ULONG kind;       // QenStreamKind
  // Set once a stop begins and never cleared: a request of this stream that comes back after it
  // is let go, even if the engine has started new streams meanwhile.
  volatile LONG stopping;
  // QEN_STREAM_LIVE until either its last request comes back (FINISHED) or a stop gives up
  // waiting for it (ABANDONED, and then its last request to come back frees it).
  volatile LONG fate;
  volatile LONG outstanding;
  KEVENT drained;  // signalled when outstanding falls to 0
  // Held while a completion decides on its request and rebuilds it; a stop passes through it once
  // before cancelling, so a request is never cancelled half rebuilt.
  KSPIN_LOCK lock;
  PDEVICE_OBJECT device;
  PUSBD_PIPE_INFORMATION pipe;
  ULONG requestCount;
  QenRequest urbs[QEN_STREAM_REQUESTS];
};

struct QenStreamClient;

// The engine's run state. Two facts make it: whether the streams were started and not stopped
// since ("running"), and whether completions let their requests go instead of resubmitting them
// ("shutting down", from the start of a stop or an engine shutdown until the next start). Each
// combination is one named state:
enum QenRunState {
  QEN_RUN_IDLE = 0,      // before the first start, and while a start builds the streams
  QEN_RUN_RUNNING = 1,   // started: completions resubmit
  QEN_RUN_STOPPED = 2,   // stopped or being stopped: completions let their requests go
  QEN_RUN_DRAINING = 3,  // still started, but an engine shutdown has completions let go
};

struct StreamEngine {
  // Identity.
  PDEVICE_OBJECT functionDevice;
  PDEVICE_OBJECT usbTarget;
  DeviceContext* owner;
  const QenStreamClient* client;  // fills and empties the packets (transport/stream_client.h)
  // Descriptors and configuration.
  USB_DEVICE_DESCRIPTOR deviceDescriptor;
  PUSB_CONFIGURATION_DESCRIPTOR configDescriptor;
  USBD_CONFIGURATION_HANDLE configHandle;
  PUSBD_INTERFACE_INFORMATION* interfaceInfo;  // one copy per interface, bNumInterfaces entries
  ULONG interfaceCount;
  PUSBD_PIPE_INFORMATION pipes[QEN_MAX_PIPES];
  ULONG pipeCount;
  // Interface selection bytes: alt 1 of interface 2, interface 2, interface 1, alt 1 of interface 1.
  ULONG interfaceSelection;
  // Streams and their request pools (IRPs live from first use to teardown).
  QenStream* playbackStream;
  QenStream* captureStream;
  QenStream* feedbackStream;
  PIRP irpPool[QEN_STREAM_KINDS][QEN_STREAM_REQUESTS];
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
  ULONG packetsPerUrb;
  ULONG capturePacketBytes;
  ULONG captureUrbBytes;
  ULONG playbackPacketLimit;  // the playback pipe's largest packet, bytes
  // Playback packet schedule.
  ULONG baseFrames;
  ULONG remainderHz;
  ULONG lastFeedback;
  ULONG scheduleAccumulator;
  ULONG nextUrbFrames;
  ULONG nextPacketFrames[QEN_MAX_PACKETS];
  // State and counters. The run state is one QenRunState, read by the completions without a lock.
  volatile LONG runState;
  volatile LONG stopBusy;  // a stopStreaming is under way (a try-lock, not a state)
  // Streams given up with requests the USB stack still owns: what those requests reach (the
  // stream, the transfer buffers, the feedback slots, this engine) is never freed.
  volatile LONG abandonedStreams;
  ULONG interfacesSelected;
  volatile LONG playbackAlive;
  volatile LONG captureAlive;
  volatile LONG captureCompletions;
  volatile LONG playbackCompletions;
  ULONG urbCycle;
  KSPIN_LOCK playbackLock;
  KSPIN_LOCK captureLock;
  KSPIN_LOCK feedbackLock;
  // Sample blocks: geometry of the playback and capture block rings.
  ULONG blockBytes;
  ULONG blockCount;
  // Clients: active channel bits 0..5 per kind and direction, their rings, block flags.
  ULONG channelMask[RUVO_CLIENT_KINDS][QEN_DIRECTIONS];
  // The WaveRT driver's frame rings by kind, direction and channel (kind 0 only is ever set).
  LinkRing* volatile linkRings[RUVO_CLIENT_KINDS][QEN_DIRECTIONS][RUVO_CHANNELS_PER_DIRECTION];
  // The ASIO client's rings (kind 2 only): kernel addresses of ChannelRing headers inside the
  // shared buffer, which the client's process can write.
  PVOID asioRings[QEN_DIRECTIONS][RUVO_CHANNELS_PER_DIRECTION];
  ULONG asioRingRoom[QEN_DIRECTIONS][RUVO_CHANNELS_PER_DIRECTION];  // buffer bytes from the header on
  ULONG blockReady;
  ULONG needData;
  ULONG missedPeriods;
  // The two block rings (one element = one block of B frames of six samples) and their memory.
  BlockRing captureRing;
  BlockRing playbackRing;
  UCHAR* captureBlocks;
  UCHAR* playbackBlocks;
  ULONG capturePos;   // frames already written into the current capture block
  ULONG playbackPos;  // frames already taken from the current playback block
  // Routing FIFOs: ten slots of QEN_FIFO_SAMPLES per kind and channel, one allocation. Their
  // indices are kept in the capture entries (QEN_FIFO_DIRECTION).
  LONG* fifoMemory;
  ULONG fifoWrite[RUVO_CLIENT_KINDS][QEN_DIRECTIONS][RUVO_CHANNELS_PER_DIRECTION];
  ULONG fifoRead[RUVO_CLIENT_KINDS][QEN_DIRECTIONS][RUVO_CHANNELS_PER_DIRECTION];
  // The engine's settings copy (all zero until the first apply) and the status block.
  MixerSettings settings;
  ULONG settingsApplied;  // the copy holds an applied record
  StatusBlock* statusBlock;
};

// The device's engine lock (see DeviceContext::engineLock); PASSIVE_LEVEL, recursive for its owner.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID QenLockEngine(DeviceContext* context);
VOID QenUnlockEngine(DeviceContext* context);

// The run state's two facts (see QenRunState), read and changed one at a time.
inline BOOLEAN QenRunning(const StreamEngine* engine) {
  return (ReadAcquire(&engine->runState) & QEN_RUN_RUNNING) != 0 ? TRUE : FALSE;
}
inline BOOLEAN QenShuttingDown(const StreamEngine* engine) {
  return (ReadAcquire(&engine->runState) & QEN_RUN_STOPPED) != 0 ? TRUE : FALSE;
}
inline VOID QenSetRunning(StreamEngine* engine, BOOLEAN on) {
  if (on) {
    InterlockedOr(&engine->runState, QEN_RUN_RUNNING);
  } else {
    InterlockedAnd(&engine->runState, ~static_cast<LONG>(QEN_RUN_RUNNING));
  }
}
inline VOID QenSetShuttingDown(StreamEngine* engine, BOOLEAN on) {
  if (on) {
    InterlockedOr(&engine->runState, QEN_RUN_STOPPED);
  } else {
    InterlockedAnd(&engine->runState, ~static_cast<LONG>(QEN_RUN_STOPPED));
  }
}

// Both stream locks, playback first (the completions' order): what either completion reads stays
// put until they are released.
inline VOID QenLockStreams(StreamEngine* engine, KIRQL* irql) {
  KeAcquireSpinLock(&engine->playbackLock, irql);
  KeAcquireSpinLockAtDpcLevel(&engine->captureLock);
}
inline VOID QenUnlockStreams(StreamEngine* engine, KIRQL irql) {
  KeReleaseSpinLockFromDpcLevel(&engine->captureLock);
  KeReleaseSpinLock(&engine->playbackLock, irql);
}
