// State changes. RUN starts the endpoint's channel pair in the USB driver; PAUSE from RUN and STOP
// stop it; every PAUSE empties the ring (the USB driver no longer moves its frames then), and STOP
// rewinds positions and packet counters. The new state is stored last, so the advance that PAUSE
// takes still runs under the state it leaves.
#include "stream/wave_stream.h"

static VOID Rewind(WaveStream* stream) {
  const KIRQL irql = stream->LockPosition();
  stream->packetCounter = 0;
  stream->lastReadPacket = QEN_NO_PACKET;
  stream->lastWritePacket = QEN_NO_PACKET;
  stream->previousOffset = 0;
  stream->currentOffset = 0;
  stream->linearPosition = 0;
  stream->totalBytes = 0;
  stream->writeOffset = 0;
  stream->endOfStream = FALSE;
  stream->UnlockPosition(irql);
}

static VOID Pause(WaveStream* stream, KSSTATE previous) {
  const LinkEndpoint endpoint = stream->Endpoint();
  if (previous == KSSTATE_RUN) {
    QenLinkStopChannels(&stream->link, &endpoint);
    if (stream->notificationMs > 0) {
      KeFlushQueuedDpcs();
    }
  }
  KIRQL irql = stream->LockPosition();
  if (stream->ringStorage != nullptr) {
    RingReset(&stream->ring);
  }
  stream->UnlockPosition(irql);
  // Coming from RUN, one more advance: for render it puts a quantum into the emptied ring, which
  // the USB driver plays first at the next RUN.
  ULONG64 linear = 0;
  ULONG64 total = 0;
  LONGLONG counter = 0;
  stream->Snapshot(&linear, &total, &counter);
}

static VOID Run(WaveStream* stream) {
  stream->ReadUsbPeriod();
  const LinkEndpoint endpoint = stream->Endpoint();
  QenLinkStartChannels(&stream->link, &endpoint);
  LARGE_INTEGER frequency;
  const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
  const KIRQL irql = stream->LockPosition();
  stream->counterFrequency = frequency.QuadPart;
  stream->positionTime = QenCounterTo100ns(now.QuadPart, frequency.QuadPart);
  stream->UnlockPosition(irql);
  if (stream->notificationMs > 0) {
    QenLinkPeriodFrames(&stream->link);  // asked again; the answer is not used
  }
}

STDMETHODIMP_(NTSTATUS) WaveStream::SetState(KSSTATE State) {
  PAGED_CODE();
  const KSSTATE previous = state;
  switch (State) {
    case KSSTATE_STOP: {
      Rewind(this);
      const LinkEndpoint endpoint = Endpoint();
      QenLinkStopChannels(&link, &endpoint);
      break;
    }
    case KSSTATE_PAUSE:
      Pause(this, previous);
      break;
    case KSSTATE_RUN:
      Run(this);
      break;
    default:  // KSSTATE_ACQUIRE
      break;
  }
  const KIRQL irql = LockPosition();
  state = State;
  UnlockPosition(irql);
  return STATUS_SUCCESS;
}
