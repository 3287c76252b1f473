// Stream objects and their requests: built once per stream start, recycled by the completion
// routines, freed when the stream stops. Nothing here allocates on the streaming path.
#include "transport/iso_stream.h"

#include "transport/stream_client.h"
#include "transport/schedule.h"
#include "usbdlib.h"
#include "usbioctl.h"

#define QEN_STOP_STALLS      100u  // 100 x 100 us before the first look at the count
#define QEN_DRAIN_WAITS      40u   // at most 40 waits of 100 ms
#define QEN_DRAIN_WAIT_100NS (-1000000LL)

static ULONG IsoUrbBytes(ULONG packets) { return static_cast<ULONG>(GET_ISO_URB_SIZE(packets)); }

static PIO_COMPLETION_ROUTINE CompletionOf(ULONG kind) {
  switch (kind) {
    case QEN_STREAM_PLAYBACK:
      return playbackComplete;
    case QEN_STREAM_CAPTURE:
      return captureComplete;
    default:
      return feedbackComplete;
  }
}

static VOID FillIsoHeader(QenRequest* request, ULONG flags, ULONG bytes, ULONG packets) {
  struct _URB_ISOCH_TRANSFER* iso = &request->urb->UrbIsochronousTransfer;
  RtlZeroMemory(request->urb, IsoUrbBytes(packets));
  iso->Hdr.Length = static_cast<USHORT>(IsoUrbBytes(packets));
  iso->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso->PipeHandle = request->stream->pipe->PipeHandle;
  iso->TransferFlags = flags;
  iso->TransferBufferLength = bytes;
  iso->TransferBuffer = request->buffer;
  iso->TransferBufferMDL = nullptr;
  iso->UrbLink = nullptr;
  iso->StartFrame = 0;
  iso->NumberOfPackets = packets;
  request->bufferBytes = bytes;
}

VOID QenBuildPlaybackRequest(StreamEngine* engine, QenRequest* request) {
  const ULONG packets = engine->packetsPerUrb;
  const ULONG bytes = engine->nextUrbFrames * engine->playbackFrameBytes;
  FillIsoHeader(request, USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP, bytes,
                packets);
  request->framesThis = engine->nextUrbFrames;
  ULONG offset = 0;
  for (ULONG i = 0; i < packets; ++i) {
    request->packetOffsets[i] = offset;
    request->urb->UrbIsochronousTransfer.IsoPacket[i].Offset = offset;
    offset += engine->nextPacketFrames[i] * engine->playbackFrameBytes;
  }
  QenScheduleNextUrb(engine);
  request->framesNext = engine->nextUrbFrames;
}

VOID QenBuildCaptureRequest(StreamEngine* engine, QenRequest* request) {
  const ULONG packets = engine->packetsPerUrb;
  FillIsoHeader(request, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP,
                engine->captureUrbBytes, packets);
  for (ULONG i = 0; i < packets; ++i) {
    request->urb->UrbIsochronousTransfer.IsoPacket[i].Offset = i * engine->capturePacketBytes;
  }
  RtlZeroMemory(request->buffer, engine->captureUrbBytes);
}

VOID QenBuildFeedbackRequest(StreamEngine* engine, QenRequest* request) {
  UNREFERENCED_PARAMETER(engine);
  FillIsoHeader(request, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, QEN_FEEDBACK_PACKET_BYTES, 1);
  request->urb->UrbIsochronousTransfer.IsoPacket[0].Offset = 0;
  RtlZeroMemory(request->buffer, QEN_FEEDBACK_PACKET_BYTES);
}

static VOID BuildRequest(StreamEngine* engine, QenRequest* request) {
  switch (request->stream->kind) {
    case QEN_STREAM_PLAYBACK:
      QenBuildPlaybackRequest(engine, request);
      engine->client->preparePlayback(engine, request);
      break;
    case QEN_STREAM_CAPTURE:
      QenBuildCaptureRequest(engine, request);
      break;
    default:
      QenBuildFeedbackRequest(engine, request);
      break;
  }
}

static VOID FreeStream(QenStream* stream);

// The last request of a stream that a stop gave up on has come back: the stream and its IRPs go
// now (IRPs may be freed in their own completion routine, which then hands them to nobody). The
// engine's count is the last thing touched, so a teardown that sees it at zero may free the engine.
static VOID ReclaimAbandoned(QenStream* stream) {
  StreamEngine* engine = stream->engine;
  for (ULONG i = 0; i < stream->requestCount; ++i) {
    IoFreeIrp(stream->urbs[i].irp);
    stream->urbs[i].irp = nullptr;
  }
  FreeStream(stream);
  InterlockedDecrement(&engine->abandonedStreams);
}

VOID QenDropRequest(QenRequest* request) {
  QenStream* stream = request->stream;
  StreamEngine* engine = stream->engine;
  const ULONG kind = stream->kind;
  if (InterlockedDecrement(&stream->outstanding) == 0) {
    if (InterlockedCompareExchange(&stream->fate, QEN_STREAM_FINISHED, QEN_STREAM_LIVE) == QEN_STREAM_ABANDONED) {
      ReclaimAbandoned(stream);
      return;
    }
    // The stopping thread may free the stream as soon as `drained` is set: nothing of it is
    // touched afterwards.
    if (kind == QEN_STREAM_PLAYBACK) {
      InterlockedExchange(&engine->playbackAlive, 0);
    } else if (kind == QEN_STREAM_CAPTURE) {
      InterlockedExchange(&engine->captureAlive, 0);
    }
    KeSetEvent(&stream->drained, IO_NO_INCREMENT, FALSE);
  }
}

BOOLEAN QenPrepareSubmission(QenRequest* request) {
  QenStream* stream = request->stream;
  PIRP irp = request->irp;
  IoReuseIrp(irp, STATUS_PENDING);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = request->urb;
  // The plain form allocates nothing, unlike IoSetCompletionRoutineEx, and cannot fail. Nothing
  // more is needed to keep the routine loaded: the stream holds the device (its remove lock and
  // the drain at stop) until every request of it has come back.
  IoSetCompletionRoutine(irp, CompletionOf(stream->kind), request, TRUE, TRUE, TRUE);
  return TRUE;
}

VOID QenSendRequest(QenRequest* request) { IoCallDriver(request->stream->device, request->irp); }

static PIRP PooledIrp(StreamEngine* engine, ULONG kind, ULONG index) {
  if (engine->irpPool[kind][index] == nullptr) {
    engine->irpPool[kind][index] = IoAllocateIrp(static_cast<CCHAR>(engine->usbTarget->StackSize + 1), FALSE);
  }
  return engine->irpPool[kind][index];
}

static PVOID RequestBuffer(StreamEngine* engine, ULONG kind, ULONG index) {
  switch (kind) {
    case QEN_STREAM_PLAYBACK:
      return engine->transferBuffers[index];
    case QEN_STREAM_CAPTURE:
      return engine->transferBuffers[QEN_STREAM_REQUESTS + index];
    default:
      return &engine->feedbackSlots[index];
  }
}

static VOID FreeStream(QenStream* stream) {
  for (ULONG i = 0; i < stream->requestCount; ++i) {
    QenRequest* request = &stream->urbs[i];
    if (request->buffer != nullptr) {
      RtlZeroMemory(request->buffer, request->bufferBytes);
    }
    if (request->urb != nullptr) {
      ExFreePoolWithTag(request->urb, QEN_TAG_URB);
    }
  }
  ExFreePoolWithTag(stream, QEN_TAG_ENGINE);
}

static QenStream* CreateStream(StreamEngine* engine, ULONG kind, PUSBD_PIPE_INFORMATION pipe, ULONG requests) {
  auto* stream = static_cast<QenStream*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(QenStream), QEN_TAG_ENGINE));
  if (stream == nullptr) {
    return nullptr;
  }
  RtlZeroMemory(stream, sizeof(*stream));
  stream->engine = engine;
  stream->kind = kind;
  stream->direction = kind == QEN_STREAM_PLAYBACK ? 0 : 1;
  stream->device = engine->usbTarget;
  stream->pipe = pipe;
  KeInitializeEvent(&stream->drained, NotificationEvent, FALSE);
  KeInitializeSpinLock(&stream->lock);
  // Data requests are sized for the largest geometry, so a geometry change can never outgrow them.
  const ULONG packets = kind == QEN_STREAM_FEEDBACK ? 1 : QEN_MAX_PACKETS;
  for (ULONG i = 0; i < requests; ++i) {
    QenRequest* request = &stream->urbs[i];
    request->index = i;
    request->stream = stream;
    request->buffer = static_cast<UCHAR*>(RequestBuffer(engine, kind, i));
    request->irp = PooledIrp(engine, kind, i);
    request->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, IsoUrbBytes(packets), QEN_TAG_URB));
    stream->requestCount = i + 1;
    if (request->irp == nullptr || request->urb == nullptr) {
      FreeStream(stream);
      return nullptr;
    }
  }
  return stream;
}

static VOID MarkAlive(StreamEngine* engine, ULONG kind) {
  if (kind == QEN_STREAM_PLAYBACK) {
    InterlockedExchange(&engine->playbackAlive, 1);
  } else if (kind == QEN_STREAM_CAPTURE) {
    InterlockedExchange(&engine->captureAlive, 1);
  }
}

// Builds and sends every request. All of them count as outstanding before the first goes down, so
// `drained` cannot be signalled while some are still to be sent.
static VOID SubmitAll(StreamEngine* engine, QenStream* stream, ULONG requests) {
  stream->outstanding = static_cast<LONG>(requests);
  MarkAlive(engine, stream->kind);
  for (ULONG i = 0; i < requests; ++i) {
    QenRequest* request = &stream->urbs[i];
    BOOLEAN prepared;
    if (stream->kind == QEN_STREAM_PLAYBACK) {
      KIRQL irql;
      KeAcquireSpinLock(&engine->playbackLock, &irql);
      BuildRequest(engine, request);
      prepared = QenPrepareSubmission(request);
      KeReleaseSpinLock(&engine->playbackLock, irql);
    } else {
      BuildRequest(engine, request);
      prepared = QenPrepareSubmission(request);
    }
    if (prepared) {
      QenSendRequest(request);
    }
  }
}

QenStream* QenStartStream(StreamEngine* engine, ULONG kind, PUSBD_PIPE_INFORMATION pipe, ULONG requests,
                          NTSTATUS* status) {
  QenStream* stream = CreateStream(engine, kind, pipe, requests);
  if (stream == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  SubmitAll(engine, stream, requests);
  if (stream->outstanding == 0) {
    // Every request came back at once. The last completion may still be signalling `drained`;
    // the stream goes only once it has.
    KeWaitForSingleObject(&stream->drained, Executive, KernelMode, FALSE, nullptr);
    FreeStream(stream);
    *status = STATUS_UNSUCCESSFUL;
    return nullptr;
  }
  *status = STATUS_SUCCESS;
  return stream;
}

VOID QenStopStream(StreamEngine* engine, QenStream** slot) {
  QenStream* stream = *slot;
  if (stream == nullptr) {
    return;
  }
  QenSetShuttingDown(engine, TRUE);
  InterlockedExchange(&stream->stopping, 1);
  // A completion deciding on its request under the lock either finishes rebuilding it before this
  // gets the lock, or finds `shuttingDown` afterwards and lets the request go: past this point no
  // request is rebuilt again, so cancelling cannot meet a request half rebuilt. (The lock is not
  // held while cancelling: the stack completes cancelled requests at once, into the completions.)
  KIRQL irql;
  KeAcquireSpinLock(&stream->lock, &irql);
  KeReleaseSpinLock(&stream->lock, irql);
  for (ULONG i = 0; i < stream->requestCount; ++i) {
    IoCancelIrp(stream->urbs[i].irp);
  }
  for (ULONG i = 0; i < QEN_STOP_STALLS; ++i) {
    KeStallExecutionProcessor(100);
  }
  LARGE_INTEGER step;
  step.QuadPart = QEN_DRAIN_WAIT_100NS;
  for (ULONG i = 0; i < QEN_DRAIN_WAITS; ++i) {
    if (KeWaitForSingleObject(&stream->drained, Executive, KernelMode, FALSE, &step) == STATUS_SUCCESS) {
      break;
    }
  }
  *slot = nullptr;
  // Whoever moves the stream out of QEN_STREAM_LIVE owns its end: this thread by giving it up, or
  // its last completion by finishing (after which `drained` is or will be set).
  InterlockedIncrement(&engine->abandonedStreams);
  if (ReadAcquire(&stream->outstanding) != 0 &&
      InterlockedCompareExchange(&stream->fate, QEN_STREAM_ABANDONED, QEN_STREAM_LIVE) == QEN_STREAM_LIVE) {
    // The USB stack still owns requests of this stream: freeing it (or, at teardown, their IRPs)
    // would hand memory back under them. It is given up instead; its last request frees it.
    QenPrint("stream %u abandoned with %d requests outstanding\n", stream->kind, stream->outstanding);
    for (ULONG i = 0; i < stream->requestCount; ++i) {
      engine->irpPool[stream->kind][i] = nullptr;
    }
    return;
  }
  InterlockedDecrement(&engine->abandonedStreams);
  KeWaitForSingleObject(&stream->drained, Executive, KernelMode, FALSE, nullptr);
  FreeStream(stream);
}

VOID QenFreeRequestPools(StreamEngine* engine) {
  for (ULONG kind = 0; kind < QEN_STREAM_KINDS; ++kind) {
    for (ULONG i = 0; i < QEN_STREAM_REQUESTS; ++i) {
      if (engine->irpPool[kind][i] != nullptr) {
        IoFreeIrp(engine->irpPool[kind][i]);
        engine->irpPool[kind][i] = nullptr;
      }
    }
  }
}
