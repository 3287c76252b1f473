// Completion routines of the three streams. Each runs at DISPATCH_LEVEL, keeps its IRP
// (STATUS_MORE_PROCESSING_REQUIRED) and either rebuilds and resubmits the request or drops it.
#include "transport/iso_stream.h"
#include "transport/stream_client.h"
#include "transport/schedule.h"

static BOOLEAN AnyPacketReports(const struct _URB_ISOCH_TRANSFER* iso, USBD_STATUS status) {
  for (ULONG i = 0; i < iso->NumberOfPackets; ++i) {
    if (iso->IsoPacket[i].Status == status)
      return TRUE;
  }
  return FALSE;
}

// Whether a completed request counts as a success. A request that the bus could not place in
// time (cancelled or failed with none of its packets sent) is retried as a success as long as
// nobody is stopping the stream.
static BOOLEAN TriageSucceeded(QenStream* stream, PIRP irp, PURB urb, BOOLEAN playback) {
  const NTSTATUS status = irp->IoStatus.Status;
  const BOOLEAN shuttingDown = QenShuttingDown(stream->engine) || ReadAcquire(&stream->stopping) != 0;
  if (status != STATUS_CANCELLED && status != STATUS_DEVICE_NOT_CONNECTED) {
    if (shuttingDown) {
      return FALSE;
    }
    if (!irp->Cancel && NT_SUCCESS(status)) {
      return TRUE;
    }
  }
  if (shuttingDown || irp->Cancel) {
    return FALSE;
  }
  const USBD_STATUS usbd = urb->UrbHeader.Status;
  const BOOLEAN retryable = usbd == USBD_STATUS_CANCELED || (playback && usbd == USBD_STATUS_ISOCH_REQUEST_FAILED);
  if (retryable && AnyPacketReports(&urb->UrbIsochronousTransfer, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW)) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    return TRUE;
  }
  return FALSE;
}

// Captured packets from a device that stopped answering are not worth another round.
static BOOLEAN CaptureDeviceFailed(const struct _URB_ISOCH_TRANSFER* iso) {
  if (iso->ErrorCount == 0) {
    return FALSE;
  }
  return AnyPacketReports(iso, USBD_STATUS_DEV_NOT_RESPONDING) || AnyPacketReports(iso, USBD_STATUS_XACT_ERROR) ||
         AnyPacketReports(iso, USBD_STATUS_DEVICE_GONE);
}

// A completion decides on its request and rebuilds it under the stream's lock (see QenStream), and
// sends it down again only once every lock is released: the stack may complete it at once. What a
// stream does with a request that succeeded is its `Rebuild` routine; it answers whether the
// request is ready to go down again.
typedef BOOLEAN QEN_REBUILD(StreamEngine* engine, QenRequest* request);

static BOOLEAN RebuildPlayback(StreamEngine* engine, QenRequest* request) {
  InterlockedIncrement(&engine->playbackCompletions);
  KeAcquireSpinLockAtDpcLevel(&engine->playbackLock);
  QenBuildPlaybackRequest(engine, request);
  engine->client->preparePlayback(engine, request);
  engine->client->playbackAdvanced(engine, request);
  const BOOLEAN prepared = QenPrepareSubmission(request);
  engine->urbCycle = (engine->urbCycle + 1) % QEN_STREAM_REQUESTS;
  KeReleaseSpinLockFromDpcLevel(&engine->playbackLock);
  return prepared;
}

static BOOLEAN RebuildCapture(StreamEngine* engine, QenRequest* request) {
  InterlockedIncrement(&engine->captureCompletions);
  KeAcquireSpinLockAtDpcLevel(&engine->captureLock);
  engine->client->retireCapture(engine, request);
  KeReleaseSpinLockFromDpcLevel(&engine->captureLock);
  QenBuildCaptureRequest(engine, request);
  return QenPrepareSubmission(request);
}

static BOOLEAN RebuildFeedback(StreamEngine* engine, QenRequest* request) {
  KeAcquireSpinLockAtDpcLevel(&engine->feedbackLock);
  // A packet the device did not fill (no value yet, or an error) says nothing about its rate.
  const USBD_ISO_PACKET_DESCRIPTOR* packet = &request->urb->UrbIsochronousTransfer.IsoPacket[0];
  if (USBD_SUCCESS(packet->Status) && packet->Length == QEN_FEEDBACK_PACKET_BYTES) {
    const ULONG value = *reinterpret_cast<const ULONG*>(request->buffer);
    QenAdoptFeedback(engine, value, engine->playbackPacketLimit);
  }
  QenBuildFeedbackRequest(engine, request);
  const BOOLEAN prepared = QenPrepareSubmission(request);
  KeReleaseSpinLockFromDpcLevel(&engine->feedbackLock);
  return prepared;
}

static NTSTATUS CompleteRequest(PIRP irp, QenRequest* request, QEN_REBUILD* rebuild) {
  QenStream* stream = request->stream;
  StreamEngine* engine = stream->engine;
  KIRQL irql;
  KeAcquireSpinLock(&stream->lock, &irql);
  BOOLEAN keep = TriageSucceeded(stream, irp, request->urb, stream->kind == QEN_STREAM_PLAYBACK);
  if (keep && stream->kind == QEN_STREAM_CAPTURE) {
    keep = !CaptureDeviceFailed(&request->urb->UrbIsochronousTransfer);
  }
  if (!keep) {
    KeReleaseSpinLock(&stream->lock, irql);
    QenDropRequest(request);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  const BOOLEAN prepared = rebuild(engine, request);
  KeReleaseSpinLock(&stream->lock, irql);
  if (prepared) {
    QenSendRequest(request);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS playbackComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  return CompleteRequest(irp, static_cast<QenRequest*>(context), RebuildPlayback);
}

NTSTATUS captureComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  return CompleteRequest(irp, static_cast<QenRequest*>(context), RebuildCapture);
}

NTSTATUS feedbackComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  return CompleteRequest(irp, static_cast<QenRequest*>(context), RebuildFeedback);
}
