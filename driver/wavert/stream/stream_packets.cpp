// Packet mode for streams with notifications: the packets the period callback counts, the capture
// packet a client reads next, the render packet it has written, and the presentation position.
#include "stream/wave_stream.h"

// positionTime is kept in these 100-ns units.
constexpr LONGLONG QEN_100NS_PER_SECOND = 10000000;

// While running it advances first, so the count includes periods the ring already allows.
// Otherwise it returns the stored counter, truncated to 32 bits.
STDMETHODIMP_(NTSTATUS) WaveStream::GetPacketCount(ULONG* PacketCount) {
  if (notificationCount == 0) {
    return STATUS_NOT_SUPPORTED;
  }
  const KIRQL irql = LockPosition();
  if (state == KSSTATE_RUN) {
    AdvancePosition(KeQueryPerformanceCounter(nullptr).QuadPart);
  }
  *PacketCount = static_cast<ULONG>(packetCounter);
  UnlockPosition(irql);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveStream::GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* Position) {
  if (notificationCount == 0) {
    return STATUS_NOT_SUPPORTED;
  }
  ULONG64 linear = 0;
  ULONG64 total = 0;
  LONGLONG counter = 0;
  Snapshot(&linear, &total, &counter);
  // For example, 48000 samples per second × 19200 bytes / 192000 bytes per second = 4800 frames.
  Position->u64PositionInBlocks = static_cast<ULONG64>(format->nSamplesPerSec) * total / avgBytesPerSec;
  Position->u64QPCPosition = static_cast<UINT64>(counter);
  return STATUS_SUCCESS;
}

// The packet before the one the callback counted last is complete; its time is when its last byte
// arrived, reckoned back from the time of the last advance.
STDMETHODIMP_(NTSTATUS)
WaveStream::GetReadPacket(ULONG* PacketNumber, DWORD* Flags, ULONG64* PerformanceCounterValue, BOOL* MoreData) {
  if (notificationCount == 0) {
    return STATUS_NOT_SUPPORTED;
  }
  *Flags = 0;
  if (state < KSSTATE_PAUSE) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  KIRQL irql = LockPosition();
  const ULONG64 packets = packetCounter;
  const ULONG64 linear = linearPosition;
  const LONGLONG time = positionTime;
  UnlockPosition(irql);
  // The packet before the newest one counted. With packetCounter 0 this wraps to QEN_NO_PACKET,
  // the initial lastReadPacket, so nothing is offered before the first packet.
  const auto available = static_cast<ULONG>(packets - 1);
  if (available == lastReadPacket) {
    return STATUS_DEVICE_NOT_READY;
  }
  const ULONG64 packetBytes = bufferSize / notificationCount;
  // The bytes past the end of the counted packets. For example, with bufferSize 19200 and 2
  // notifications, packetBytes is 9600; with 3 packets and a linear position of 30000, delta is
  // 1200. At 192000 bytes per second that is 62500 units, or 6.25 ms, before positionTime.
  const auto delta = static_cast<LONGLONG>(linear - packetBytes * packets);
  const LONGLONG packetTime = time - delta * QEN_100NS_PER_SECOND / static_cast<LONGLONG>(avgBytesPerSec);
  *PacketNumber = available;
  *PerformanceCounterValue = static_cast<ULONG64>(packetTime * counterFrequency / QEN_100NS_PER_SECOND);
  *MoreData = FALSE;
  lastReadPacket = available;
  return STATUS_SUCCESS;
}

// Where the engine's data ends, as the trace should show it; under positionLock.
static NTSTATUS SetWriteOffset(WaveStream* stream, ULONG offset) {
  // An offset equal to bufferSize is accepted.
  if (stream->endOfStream || offset > stream->bufferSize) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  const ULONG previous = stream->writeOffset;
  stream->adapter->TraceEvent(eMINIPORT_SET_WAVERT_BUFFER_WRITE_POS, stream->linearPosition, previous, offset, 0);
  // With notifications, a repeated offset means the engine wrote nothing new, so a glitch is
  // traced.
  if (stream->notificationMs > 0 && offset == previous) {
    stream->adapter->TraceEvent(eMINIPORT_GLITCH_REPORT, stream->linearPosition, previous, 3, offset);
  }
  stream->writeOffset = offset;
  InterlockedExchange(&stream->writeReported, 1);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveStream::SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) {
  UNREFERENCED_PARAMETER(EosPacketLength);
  if (notificationCount == 0) {
    return STATUS_NOT_SUPPORTED;
  }
  if (endOfStream) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  KIRQL irql = LockPosition();
  // While running the next packet is counter+1, otherwise the counter itself. Earlier is late and
  // later is an overrun.
  const ULONG64 expected = packetCounter + (state == KSSTATE_RUN ? 1 : 0);
  UnlockPosition(irql);
  if (PacketNumber < expected) {
    return STATUS_DATA_LATE_ERROR;
  }
  if (PacketNumber > expected) {
    return STATUS_DATA_OVERRUN;
  }
  if (Flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) {
    return STATUS_INVALID_PARAMETER;
  }
  // Recorded before the offset is set and restored if SetWriteOffset fails.
  const ULONG previousPacket = lastWritePacket;
  lastWritePacket = PacketNumber;
  irql = LockPosition();
  // The start of the packet's slot. For example, 19200 / 2 = 9600, and packet 3 gives 3 % 2 = 1,
  // so the offset is 9600.
  const NTSTATUS status = SetWriteOffset(this, (bufferSize / notificationCount) * (PacketNumber % notificationCount));
  UnlockPosition(irql);
  if (!NT_SUCCESS(status)) {
    lastWritePacket = previousPacket;
  }
  return status;
}
