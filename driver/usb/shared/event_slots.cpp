// Event slots: kernel events of the clients, referenced while the driver holds them.
//
// Slots are read and replaced under eventLock, and a replaced event is released only after the
// lock is dropped, so a signal from another thread can never reach an event already released.
#include "shared/shared.h"

// Puts `event` (or null) into the slot; answers what the slot held, for the caller to release.
static PKEVENT ExchangeSlot(DeviceContext* context, ULONG slot, PKEVENT event) {
  KIRQL irql;
  KeAcquireSpinLock(&context->eventLock, &irql);
  PKEVENT old = context->eventSlots[slot];
  context->eventSlots[slot] = event;
  KeReleaseSpinLock(&context->eventLock, irql);
  return old;
}

static VOID ReleaseEvent(PKEVENT event) {
  if (event != nullptr) {
    ObDereferenceObject(event);
  }
}

NTSTATUS QenSetEventSlot(DeviceContext* context, ULONG slot, ULONG64 handle) {
  PAGED_CODE();
  PVOID object = nullptr;
  const NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)),
                                                    EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  ReleaseEvent(ExchangeSlot(context, slot, static_cast<PKEVENT>(object)));
  return status;
}

VOID QenClearEventSlot(DeviceContext* context, ULONG slot) { ReleaseEvent(ExchangeSlot(context, slot, nullptr)); }

VOID QenSignalEventSlot(DeviceContext* context, ULONG slot, ULONG times) {
  KIRQL irql;
  KeAcquireSpinLock(&context->eventLock, &irql);
  PKEVENT event = context->eventSlots[slot];
  if (event != nullptr) {
    for (ULONG i = 0; i < times; ++i) {
      KeSetEvent(event, EVENT_INCREMENT, FALSE);
    }
  }
  KeReleaseSpinLock(&context->eventLock, irql);
}

VOID QenForgetEventSlots(DeviceContext* context) {
  for (ULONG slot = 0; slot < QEN_EVENTS_IN_USE; ++slot) {
    QenClearEventSlot(context, slot);
  }
}
