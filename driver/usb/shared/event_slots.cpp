// Event slots: kernel events of the clients, referenced while the driver holds them.
#include "shared/shared.h"

NTSTATUS QenSetEventSlot(DeviceContext* context, ULONG slot, ULONG64 handle) {
  PVOID object = nullptr;
  const NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)),
                                                    EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  QenClearEventSlot(context, slot);
  context->eventSlots[slot] = static_cast<PKEVENT>(object);
  return status;
}

VOID QenClearEventSlot(DeviceContext* context, ULONG slot) {
  PKEVENT old = context->eventSlots[slot];
  context->eventSlots[slot] = nullptr;
  if (old != nullptr) {
    ObDereferenceObject(old);
  }
}

VOID QenSignalEventSlot(DeviceContext* context, ULONG slot, ULONG times) {
  PKEVENT event = context->eventSlots[slot];
  if (event == nullptr) {
    return;
  }
  for (ULONG i = 0; i < times; ++i) {
    KeSetEvent(event, EVENT_INCREMENT, FALSE);
  }
}

VOID QenForgetEventSlots(DeviceContext* context) {
  for (ULONG slot = 0; slot < QEN_EVENTS_IN_USE; ++slot) {
    QenClearEventSlot(context, slot);
  }
}
