// The advance rule and what drives it: the USB driver's period callback and the engine's position
// queries. One advance moves one quantum between the cyclic buffer and the ring, only when the ring
// can take it (render, and not beyond its fill limit) or holds it (capture); otherwise nothing
// moves and the position stays. For render, currentOffset is where the engine's data has been taken
// up to and previousOffset where the last transfer began; for capture, currentOffset is where
// captured data has been written up to and previousOffset where that transfer began.
#include "stream/wave_stream.h"

constexpr LONGLONG QEN_100NS_PER_SECOND = 10000000;

LONGLONG QenCounterTo100ns(LONGLONG counter, LONGLONG frequency) {
  if (frequency <= 0) {
    return 0;
  }
  return counter / frequency * QEN_100NS_PER_SECOND + counter % frequency * QEN_100NS_PER_SECOND / frequency;
}

static VOID MoveOffsets(WaveStream* stream, ULONG bytes, LONGLONG counter) {
  stream->previousOffset = stream->currentOffset;
  stream->currentOffset = (stream->currentOffset + bytes) % stream->bufferSize;
  stream->linearPosition += bytes;
  stream->positionTime = QenCounterTo100ns(counter, stream->counterFrequency);
}

static BOOLEAN AdvanceCapture(WaveStream* stream, const RingView& ring, LONGLONG counter) {
  if (RingViewFilled(ring) < stream->captureQuantumFrames) {
    return FALSE;
  }
  stream->totalBytes += stream->captureQuantumBytes;
  stream->captureCopy(stream, stream->captureQuantumBytes);
  MoveOffsets(stream, stream->captureQuantumBytes, counter);
  return TRUE;
}

static BOOLEAN AdvanceRender(WaveStream* stream, const RingView& ring, LONGLONG counter) {
  const ULONG filled = RingViewFilled(ring);
  if (ring.count - filled < stream->renderQuantumFrames) {
    return FALSE;
  }
  const ULONG limit = stream->notificationCount > 0 ? 2 * stream->usbPeriodFrames : stream->renderFillLimit;
  if (filled > limit) {
    return FALSE;
  }
  stream->extraBytes = filled < stream->lowWaterFrames ? stream->catchUpBytes : 0;
  const ULONG bytes = stream->renderQuantumBytes + stream->extraBytes;
  stream->totalBytes += bytes;
  stream->renderCopy(stream, bytes);
  MoveOffsets(stream, bytes, counter);
  return TRUE;
}

BOOLEAN WaveStream::AdvancePosition(LONGLONG counter) {
  if (buffer == nullptr || bufferSize == 0 || ringStorage == nullptr) {
    return FALSE;  // running without a buffer: nothing to move
  }
  const RingView view = RingViewOf(&ring);
  return capture ? AdvanceCapture(this, view, counter) : AdvanceRender(this, view, counter);
}

VOID WaveStream::PeriodCallback(PVOID reserved, PVOID context) {
  UNREFERENCED_PARAMETER(reserved);
  auto* stream = static_cast<WaveStream*>(context);
  if (stream == nullptr) {
    return;
  }
  const KIRQL irql = stream->LockPosition();
  const LONGLONG counter = KeQueryPerformanceCounter(nullptr).QuadPart;
  if (stream->state == KSSTATE_RUN && stream->AdvancePosition(counter) && stream->state == KSSTATE_RUN) {
    ++stream->packetCounter;
    if (InterlockedExchange(&stream->writeReported, 0) == 0 && !stream->endOfStream) {
      stream->adapter->TraceEvent(eMINIPORT_GLITCH_REPORT, stream->linearPosition, stream->writeOffset, 1, 0);
    }
    for (PLIST_ENTRY entry = stream->events.Flink; entry != &stream->events; entry = entry->Flink) {
      KeSetEvent(CONTAINING_RECORD(entry, EventNode, link)->event, 0, FALSE);
    }
  }
  stream->UnlockPosition(irql);
}

VOID WaveStream::Snapshot(ULONG64* linear, ULONG64* total, LONGLONG* counter) {
  const KIRQL irql = LockPosition();
  *counter = KeQueryPerformanceCounter(nullptr).QuadPart;
  if (state == KSSTATE_RUN) {
    AdvancePosition(*counter);
  }
  *linear = linearPosition;
  *total = totalBytes;
  UnlockPosition(irql);
}

STDMETHODIMP_(NTSTATUS) WaveStream::GetPosition(PKSAUDIO_POSITION Position) {
  ReadUsbPeriod();
  const KIRQL irql = LockPosition();
  if (state == KSSTATE_RUN) {
    AdvancePosition(KeQueryPerformanceCounter(nullptr).QuadPart);
  }
  Position->PlayOffset = capture ? previousOffset : currentOffset;
  Position->WriteOffset = capture ? currentOffset : previousOffset;
  UnlockPosition(irql);
  return STATUS_SUCCESS;
}
