// Notification events. Registering one sets the quanta to the notification period and registers
// the period callback with the USB driver for the stream's direction and endpoint; the callback
// signals every registered event after each advance that moved data. The registration is withdrawn
// when the last event leaves (a stream with two events keeps its callback while one remains).
#include "stream/wave_stream.h"

static EventNode* FindEvent(WaveStream* stream, PKEVENT event) {
  for (PLIST_ENTRY entry = stream->events.Flink; entry != &stream->events; entry = entry->Flink) {
    auto* node = CONTAINING_RECORD(entry, EventNode, link);
    if (node->event == event) {
      return node;
    }
  }
  return nullptr;
}

STDMETHODIMP_(NTSTATUS) WaveStream::RegisterNotificationEvent(PKEVENT NotificationEvent) {
  PAGED_CODE();
  if (notificationCount == 0) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG periodFrames = bufferSize / notificationCount / frameBytes;
  LARGE_INTEGER frequency;
  KeQueryPerformanceCounter(&frequency);
  KIRQL irql = LockPosition();
  renderQuantumFrames = periodFrames;
  captureQuantumFrames = periodFrames;
  renderQuantumBytes = frameBytes * periodFrames;
  captureQuantumBytes = frameBytes * periodFrames;
  extraBytes = 0;
  counterFrequency = frequency.QuadPart;
  UnlockPosition(irql);
  const LinkEndpoint endpoint = Endpoint();
  QenLinkSetNotify(&link, &endpoint, periodFrames, PeriodCallback, this);
  if (!notifyRegistered) {
    QenPrint("RuvoKelMWdmRt: %s endpoint %u: period callback registered\n", capture ? "capture" : "render",
             endpointIndex);
  }
  notifyRegistered = TRUE;
  auto* node = static_cast<EventNode*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EventNode), QEN_TAG_STREAM));
  if (node == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  node->event = NotificationEvent;
  irql = LockPosition();
  const BOOLEAN known = FindEvent(this, NotificationEvent) != nullptr;
  if (!known) {
    InsertTailList(&events, &node->link);
  }
  UnlockPosition(irql);
  if (known) {
    ExFreePoolWithTag(node, QEN_TAG_STREAM);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveStream::UnregisterNotificationEvent(PKEVENT NotificationEvent) {
  PAGED_CODE();
  KIRQL irql = LockPosition();
  EventNode* node = FindEvent(this, NotificationEvent);
  if (node != nullptr) {
    RemoveEntryList(&node->link);
  }
  const BOOLEAN last = IsListEmpty(&events);
  UnlockPosition(irql);
  if (node == nullptr) {
    return STATUS_NOT_FOUND;
  }
  ExFreePoolWithTag(node, QEN_TAG_STREAM);
  if (last && notifyRegistered) {
    WithdrawNotify();
  }
  return STATUS_SUCCESS;
}

VOID WaveStream::WithdrawNotify() {
  const LinkEndpoint endpoint = Endpoint();
  QenLinkSetNotify(&link, &endpoint, 0, nullptr, nullptr);
  notifyRegistered = FALSE;
  QenPrint("RuvoKelMWdmRt: %s endpoint %u: period callback withdrawn\n", capture ? "capture" : "render", endpointIndex);
}
