// The link's configuration commands: the WaveRT driver's channels, its rings and period callback,
// the format and the rate. They run at PASSIVE_LEVEL in the WaveRT driver's thread, one at a time
// per device under the engine lock (they start and stop streams and change the rate, as control
// commands do). What the USB completions read (rings, the callback entry) is written under that
// direction's stream lock, so once a call returns no completion still uses what it replaced: the
// WaveRT driver may free a withdrawn ring or stream at once.
//
// The record belongs to another driver: each command copies its fields once and checks them.
#include "clock/clock.h"
#include "dsp/channels.h"
#include "link/link_commands.h"

static_assert(LINK_NOTIFY_DIRECTIONS * LINK_NOTIFY_ENDPOINTS == QEN_LINK_NOTIFY_ENTRIES,
              "one registration entry per direction and endpoint");

// The device channels of an endpoint record that exist, as [*first, *end): endpoint e starts at
// channel 2e; channels past the last one of a direction are dropped one by one. FALSE when none is
// left or the direction is neither playback nor capture.
static BOOLEAN EndpointChannels(const LinkEndpointRecord* record, ULONG* first, ULONG* end) {
  const ULONG64 start = static_cast<ULONG64>(record->endpoint) * LINK_CHANNELS_PER_ENDPOINT;
  const ULONG64 stop = start + record->count;
  if (record->direction >= QEN_DIRECTIONS || start >= RUVO_CHANNELS_PER_DIRECTION) {
    return FALSE;
  }
  *first = static_cast<ULONG>(start);
  *end = stop < RUVO_CHANNELS_PER_DIRECTION ? static_cast<ULONG>(stop) : RUVO_CHANNELS_PER_DIRECTION;
  return *first < *end;
}

static NTSTATUS EnableChannels(StreamEngine* engine, const LinkRequest* request, BOOLEAN on) {
  const LinkEndpointRecord record = request->endpoint;
  if (!on && record.direction == LINK_DIRECTION_BLOCK_FLAGS) {
    QenClearBlockFlags(engine);
    return STATUS_SUCCESS;
  }
  ULONG first = 0;
  ULONG end = 0;
  if (!EndpointChannels(&record, &first, &end)) {
    return STATUS_INVALID_PARAMETER;
  }
  for (ULONG channel = first; channel < end; ++channel) {
    setChannelEnabled(engine, RUVO_KIND_WAVERT, record.direction, channel, on);
  }
  return STATUS_SUCCESS;
}

// A ring from another driver is used by the completions with the geometry it states: refused
// unless that geometry is the one its initialisation gives, so no index can reach past its data.
static BOOLEAN RingIsUsable(const LinkRing* ring) {
  const ULONG64 count = ring->elementCount;
  return RingCountIsValid(ring->elementCount) && ring->bigMask == 2 * count - 1 && ring->smallMask == count - 1 &&
         ring->channels != 0 && ring->elementSize == static_cast<ULONG64>(ring->channels) * sizeof(LONG) &&
         ring->data != 0;
}

static PKSPIN_LOCK StreamLock(StreamEngine* engine, ULONG direction) {
  return direction == RUVO_DIRECTION_PLAYBACK ? &engine->playbackLock : &engine->captureLock;
}

static NTSTATUS SetRing(StreamEngine* engine, const LinkRequest* request) {
  const LinkEndpointRecord record = request->endpoint;
  auto* ring = reinterpret_cast<LinkRing*>(static_cast<ULONG_PTR>(record.ring));
  ULONG first = 0;
  ULONG end = 0;
  if (!EndpointChannels(&record, &first, &end) || (ring != nullptr && !RingIsUsable(ring))) {
    return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql;
  KeAcquireSpinLock(StreamLock(engine, record.direction), &irql);
  for (ULONG channel = first; channel < end; ++channel) {
    engine->linkRings[RUVO_KIND_WAVERT][record.direction][channel] = ring;
  }
  KeReleaseSpinLock(StreamLock(engine, record.direction), irql);
  return STATUS_SUCCESS;
}

static NTSTATUS SetNotify(DeviceContext* context, const LinkRequest* request) {
  const LinkNotifyRecord record = request->notify;
  if (record.direction >= LINK_NOTIFY_DIRECTIONS || record.endpoint >= LINK_NOTIFY_ENDPOINTS) {
    return STATUS_INVALID_PARAMETER;
  }
  QenLinkNotify* entry = &context->linkNotify[record.direction * LINK_NOTIFY_ENDPOINTS + record.endpoint];
  // The direction's completion reads the entry under its stream lock (period_notify.cpp).
  PKSPIN_LOCK lock = StreamLock(context->engine, record.direction);
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  entry->value = record.value;
  entry->periodFrames = record.periodFrames;
  entry->playedFrames = record.periodFrames;  // so the first completion after registering calls back
  entry->callback = reinterpret_cast<QEN_LINK_PERIOD_CALLBACK*>(static_cast<ULONG_PTR>(record.callback));
  entry->callbackContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(record.callbackContext));
  KeReleaseSpinLock(lock, irql);
  return STATUS_SUCCESS;
}

// The transport's sample width of the directions a width code names; three bytes on the wire is
// the only width the device has.
static VOID SetTransportWidths(StreamEngine* engine, ULONG widthCode) {
  if (widthCode == LINK_WIDTH_PLAYBACK || widthCode == LINK_WIDTH_BOTH) {
    engine->playbackSampleBytes = 3;
  }
  if (widthCode == LINK_WIDTH_CAPTURE || widthCode == LINK_WIDTH_BOTH) {
    engine->captureSampleBytes = 3;
  }
}

// A WaveRT format while other channels run must keep the running rate: the device has one clock.
static NTSTATUS SetFormat(StreamEngine* engine, LinkRequest* request) {
  PAGED_CODE();
  const LinkFormatRecord format = request->format;
  NTSTATUS status = STATUS_SUCCESS;
  if (engine->statusBlock == nullptr) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (anyChannelActive(engine)) {
    if (format.rate != engine->statusBlock->sampleRate) {
      engine->statusBlock->rateConflict = 1;
      status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
      SetTransportWidths(engine, format.widthCode);  // the running rate: nothing to tell the device
    }
  } else if (!QenIsLegalRate(format.rate)) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    SetTransportWidths(engine, format.widthCode);
    status = setSampleRate(engine, format.rate, format.widthCode == LINK_WIDTH_BOTH ? TRUE : FALSE);
  }
  request->format.status = status;
  return status;
}

static NTSTATUS SetRate(StreamEngine* engine, const LinkRequest* request) {
  PAGED_CODE();
  const ULONG rate = request->single.value;
  if (!QenIsLegalRate(rate)) {
    return STATUS_INVALID_PARAMETER;
  }
  return setSampleRate(engine, rate, TRUE);
}

static NTSTATUS Configure(DeviceContext* context, ULONG command, LinkRequest* request) {
  PAGED_CODE();
  StreamEngine* engine = context->engine;
  switch (command) {
    case LINK_START_CHANNELS:
      return EnableChannels(engine, request, TRUE);
    case LINK_STOP_CHANNELS:
      return EnableChannels(engine, request, FALSE);
    case LINK_SET_FORMAT:
      return SetFormat(engine, request);
    case LINK_SET_RATE:
      return SetRate(engine, request);
    case LINK_SET_RING:
      return SetRing(engine, request);
    case LINK_SET_NOTIFY:
      return SetNotify(context, request);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS QenLinkConfigure(DeviceContext* context, ULONG command, LinkRequest* request) {
  PAGED_CODE();
  if (!QenLinkHasEngine(context)) {
    // The one command that answers without an engine.
    if (command == LINK_SET_FORMAT) {
      request->format.status = STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_INVALID_DEVICE_STATE;
  }
  QenLockEngine(context);
  const NTSTATUS status = Configure(context, command, request);
  QenUnlockEngine(context);
  return status;
}
