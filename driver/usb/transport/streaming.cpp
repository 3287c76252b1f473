// Bringing the three isochronous streams up and down, and the transport geometry they run with.
#include "transport/engine.h"
#include "clock/clock.h"
#include "transport/iso_stream.h"
#include "transport/schedule.h"
#include "transport/stream_client.h"
#include "transport/usb_requests.h"

#define QEN_FEEDBACK_MAX_PACKET 4u

// Whether playback packets at `rate` fit the pipe's packets and the transfer buffers. The rate comes
// from clients and is not limited to the rate table; one the transport cannot carry is refused
// instead of overrunning the buffers.
static BOOLEAN RateFitsTransport(const StreamEngine* engine, ULONG rate, ULONG packets) {
  const ULONG64 largestPacket = (static_cast<ULONG64>(rate) / 8000 + 1) * engine->playbackFrameBytes;
  return largestPacket <= QEN_CAPTURE_PACKET_BYTES && largestPacket * packets <= QEN_TRANSFER_BUFFER_BYTES;
}

static ULONG ReadOnce(const uint32_t* value) { return *static_cast<const volatile uint32_t*>(value); }

NTSTATUS configureStreams(StreamEngine* engine) {
  // Read once: the status block is mapped into clients' processes.
  const ULONG rate = ReadOnce(&engine->statusBlock->sampleRate);
  ULONG frames = ReadOnce(&engine->statusBlock->blockFrames);
  frames = frames < QEN_MIN_BLOCK_FRAMES ? QEN_MIN_BLOCK_FRAMES
                                         : (frames > QEN_MAX_BLOCK_FRAMES ? QEN_MAX_BLOCK_FRAMES : frames);
  const ULONG perMs = rate / 1000;
  const ULONG perMsCeiling = (rate + 999) / 1000;

  const ULONG packets = RequestMilliseconds(frames, rate) * (QEN_MICROFRAMES_PER_SECOND / 1000);
  engine->playbackFrameBytes = engine->playbackSampleBytes * engine->playbackChannels;
  engine->captureFrameBytes = engine->captureSampleBytes * engine->captureChannels;
  if (!RateFitsTransport(engine, rate, packets)) {
    QenPrint("rate %u Hz cannot be carried\n", rate);
    return STATUS_INVALID_PARAMETER;
  }
  engine->packetsPerUrb = packets;
  ULONG blockCount = 8;
  if (frames >= perMsCeiling && frames < 2 * perMs) {
    blockCount = 4;
  }
  const NTSTATUS status = engine->client->configureBlocks(engine, frames * QEN_BLOCK_FRAME_BYTES, blockCount);
  if (!NT_SUCCESS(status)) {
    return STATUS_NO_MEMORY;
  }
  engine->capturePacketBytes = QEN_CAPTURE_PACKET_BYTES;
  engine->captureUrbBytes = engine->packetsPerUrb * QEN_CAPTURE_PACKET_BYTES;
  QenResetPlaybackSchedule(engine, rate);
  engine->client->streamsQuiet(engine);
  return STATUS_SUCCESS;
}

struct QenPipeSet {
  PUSBD_PIPE_INFORMATION playback;
  PUSBD_PIPE_INFORMATION capture;
  PUSBD_PIPE_INFORMATION feedback;
};

// Isochronous pipes by direction and size; the last one of each kind wins.
static BOOLEAN ClassifyPipes(const StreamEngine* engine, QenPipeSet* set) {
  RtlZeroMemory(set, sizeof(*set));
  for (ULONG i = 0; i < engine->pipeCount; ++i) {
    PUSBD_PIPE_INFORMATION pipe = engine->pipes[i];
    if (pipe->PipeType != UsbdPipeTypeIsochronous) {
      continue;
    }
    if (!USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) {
      set->playback = pipe;
    } else if (pipe->MaximumPacketSize == QEN_FEEDBACK_MAX_PACKET) {
      set->feedback = pipe;
    } else {
      set->capture = pipe;
    }
  }
  return set->playback != nullptr || set->capture != nullptr || set->feedback != nullptr;
}

static VOID ClearStreamCounters(StreamEngine* engine) {
  engine->captureCompletions = 0;
  engine->playbackCompletions = 0;
  engine->urbCycle = 0;
  engine->client->streamsStarting(engine);
  engine->statusBlock->asioActivity = 0;
  engine->client->streamsQuiet(engine);
}

static ULONG PlaybackRequestCount(const StreamEngine* engine) {
  const ULONG count = engine->statusBlock->playbackUrbCount;
  if (count < QEN_MIN_PLAYBACK_REQUESTS)
    return QEN_MIN_PLAYBACK_REQUESTS;
  if (count > QEN_MAX_PLAYBACK_REQUESTS)
    return QEN_MAX_PLAYBACK_REQUESTS;
  return count;
}

static NTSTATUS StartFeedback(StreamEngine* engine, PUSBD_PIPE_INFORMATION pipe) {
  NTSTATUS status = QenResetPipe(engine, pipe);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  engine->feedbackStream = QenStartStream(engine, QEN_STREAM_FEEDBACK, pipe, QEN_STREAM_REQUESTS, &status);
  return status;
}

static NTSTATUS StartCapture(StreamEngine* engine, PUSBD_PIPE_INFORMATION pipe) {
  QenResetPipe(engine, pipe);
  NTSTATUS status;
  engine->captureStream = QenStartStream(engine, QEN_STREAM_CAPTURE, pipe, QEN_STREAM_REQUESTS, &status);
  return status;
}

static NTSTATUS StartPlayback(StreamEngine* engine, PUSBD_PIPE_INFORMATION pipe) {
  QenResetPipe(engine, pipe);
  NTSTATUS status;
  engine->playbackStream = QenStartStream(engine, QEN_STREAM_PLAYBACK, pipe, PlaybackRequestCount(engine), &status);
  if (engine->playbackStream != nullptr) {
    QenSetRunning(engine, TRUE);
  }
  return status;
}

static BOOLEAN StreamsExist(const StreamEngine* engine) {
  return engine->playbackStream != nullptr || engine->captureStream != nullptr || engine->feedbackStream != nullptr;
}

static NTSTATUS startStreams(StreamEngine* engine) {
  if (StreamsExist(engine)) {
    QenSetRunning(engine, TRUE);
    return STATUS_INVALID_PARAMETER;
  }
  QenSetShuttingDown(engine, FALSE);
  QenSetRunning(engine, FALSE);
  ClearStreamCounters(engine);
  QenPipeSet pipes;
  if (!ClassifyPipes(engine, &pipes)) {
    stopStreaming(engine);
    return STATUS_INVALID_PARAMETER;
  }
  engine->playbackPacketLimit = pipes.playback != nullptr ? pipes.playback->MaximumPacketSize : 0;
  NTSTATUS status;
  if (pipes.feedback != nullptr) {
    status = StartFeedback(engine, pipes.feedback);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  if (pipes.capture != nullptr) {
    status = StartCapture(engine, pipes.capture);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  if (pipes.playback == nullptr) {
    if (engine->captureAlive) {
      QenSetRunning(engine, TRUE);
      return STATUS_SUCCESS;
    }
    stopStreaming(engine);
    return STATUS_INVALID_PARAMETER;
  }
  return StartPlayback(engine, pipes.playback);
}

NTSTATUS startStreaming(StreamEngine* engine) {
  PAGED_CODE();
  // A start that failed half way leaves streams without `running`: they stop too, so the
  // geometry is never rebuilt under live completions.
  if (QenRunning(engine) || StreamsExist(engine)) {
    stopStreaming(engine);
  }
  const NTSTATUS status = configureStreams(engine);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (!StreamsExist(engine)) {
    const NTSTATUS capture = selectInterface(engine, QEN_INTERFACE_CAPTURE, QEN_ALTERNATE_STREAMING);
    const NTSTATUS playback = selectInterface(engine, QEN_INTERFACE_PLAYBACK, QEN_ALTERNATE_STREAMING);
    engine->interfacesSelected = NT_SUCCESS(capture) || NT_SUCCESS(playback) ? 1 : 0;
  }
  sendDeviceRate(engine, engine->statusBlock->sampleRate);
  return startStreams(engine);
}

VOID stopStreaming(StreamEngine* engine) {
  PAGED_CODE();
  if (engine->playbackStream != nullptr) {
    // The completions still run: what they advance is cleared under their locks.
    KIRQL irql;
    QenLockStreams(engine, &irql);
    engine->client->streamsStopping(engine);
    engine->urbCycle = 0;
    QenUnlockStreams(engine, irql);
  }
  engine->statusBlock->asioActivity = 0;
  // One stop at a time: a second caller finds the streams being stopped and skips this. The flag
  // is per device, so stopping one interface never makes another one's stop skip.
  if (InterlockedCompareExchange(&engine->stopBusy, 1, 0) == 0) {
    QenSetRunning(engine, FALSE);
    QenStopStream(engine, &engine->playbackStream);
    QenStopStream(engine, &engine->captureStream);
    QenStopStream(engine, &engine->feedbackStream);
    engine->client->streamsQuiet(engine);
    InterlockedExchange(&engine->stopBusy, 0);
  }
  engine->interfacesSelected = 0;
  if (!StreamsExist(engine)) {
    if (NT_SUCCESS(selectInterface(engine, QEN_INTERFACE_CAPTURE, QEN_ALTERNATE_IDLE))) {
      selectInterface(engine, QEN_INTERFACE_PLAYBACK, QEN_ALTERNATE_IDLE);
    }
  }
  QenSetShuttingDown(engine, TRUE);
}
