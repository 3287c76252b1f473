// Pended notification requests of the ASIO client, in a cancel-safe queue.
#include "shared/shared.h"

static FunctionExtension* Owner(PIO_CSQ csq) { return CONTAINING_RECORD(csq, FunctionExtension, notifyQueue); }

static VOID CsqInsert(PIO_CSQ csq, PIRP irp) { InsertTailList(&Owner(csq)->notifyList, &irp->Tail.Overlay.ListEntry); }

static VOID CsqRemove(PIO_CSQ csq, PIRP irp) {
  UNREFERENCED_PARAMETER(csq);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

static PIRP CsqPeekNext(PIO_CSQ csq, PIRP irp, PVOID peekContext) {
  PLIST_ENTRY head = &Owner(csq)->notifyList;
  for (PLIST_ENTRY entry = irp == nullptr ? head->Flink : irp->Tail.Overlay.ListEntry.Flink; entry != head;
       entry = entry->Flink) {
    PIRP next = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (peekContext == nullptr || IoGetCurrentIrpStackLocation(next)->FileObject == peekContext) {
      return next;
    }
  }
  return nullptr;
}

static VOID CsqAcquire(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&Owner(csq)->notifyLock, irql); }

static VOID CsqRelease(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&Owner(csq)->notifyLock, irql); }

static VOID CsqCompleteCanceled(PIO_CSQ csq, PIRP irp) {
  UNREFERENCED_PARAMETER(csq);
  QenCompleteRequest(irp, STATUS_CANCELLED, 0);
}

NTSTATUS QenInitializeNotifyQueue(FunctionExtension* fx) {
  KeInitializeSpinLock(&fx->notifyLock);
  InitializeListHead(&fx->notifyList);
  return IoCsqInitialize(&fx->notifyQueue, CsqInsert, CsqRemove, CsqPeekNext, CsqAcquire, CsqRelease,
                         CsqCompleteCanceled);
}

static ControlRequest* Record(PIRP irp) { return static_cast<ControlRequest*>(irp->AssociatedIrp.SystemBuffer); }

static ULONG OutputLength(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// Called with the remove lock held; releases it.
NTSTATUS QenDispatchNotify(FunctionExtension* fx, PIRP irp) {
  const ULONG command = Record(irp)->command;
  NTSTATUS status = STATUS_PENDING;
  if (command == NOTIFY_WAIT) {
    IoCsqInsertIrp(&fx->notifyQueue, irp, nullptr);
  } else if (command == NOTIFY_SIGNAL) {
    PIRP oldest = IoCsqRemoveNextIrp(&fx->notifyQueue, nullptr);
    IoCsqInsertIrp(&fx->notifyQueue, irp, nullptr);
    QenPrint("NOTIFY_SIGNAL completes %p\n", static_cast<void*>(oldest));
    if (oldest != nullptr) {
      ControlRequest* reply = Record(oldest);
      reply->missedCount += 1;
      reply->timestamp = static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart);
      const ULONG length = OutputLength(irp) < OutputLength(oldest) ? OutputLength(irp) : OutputLength(oldest);
      QenCompleteRequest(oldest, STATUS_SUCCESS, length);
    }
  } else {
    status = QenCompleteRequest(irp, STATUS_SUCCESS, OutputLength(irp));
  }
  IoReleaseRemoveLock(&fx->removeLock, irp);
  return status;
}

VOID QenCancelAllNotifications(FunctionExtension* fx) {
  PIRP irp;
  while ((irp = IoCsqRemoveNextIrp(&fx->notifyQueue, nullptr)) != nullptr) {
    QenCompleteRequest(irp, STATUS_CANCELLED, 0);
  }
}

VOID QenCancelNotificationsOf(FunctionExtension* fx, PFILE_OBJECT file) {
  PIRP irp;
  while ((irp = IoCsqRemoveNextIrp(&fx->notifyQueue, file)) != nullptr) {
    QenCompleteRequest(irp, STATUS_CANCELLED, 0);
  }
}

VOID QenNotifyPeriod(FunctionExtension* fx, StreamEngine* engine, ULONG blocksDelivered) {
  if (engine->channelMask[RUVO_KIND_ASIO][0] == 0 && engine->channelMask[RUVO_KIND_ASIO][1] == 0) {
    return;
  }
  PIRP irp = IoCsqRemoveNextIrp(&fx->notifyQueue, nullptr);
  if (irp == nullptr) {
    engine->missedPeriods += 1;
    return;
  }
  if (engine->statusBlock != nullptr) {
    // The client changes the same field with its own interlocked add: a 32-bit signed count, which
    // Windows spells LONG (long) and the shared record int32_t.
    static_assert(sizeof(LONG) == sizeof(StatusBlock::pendingFrames), "pendingFrames is a LONG");
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&engine->statusBlock->pendingFrames),
                           static_cast<LONG>(engine->statusBlock->blockFrames * blocksDelivered));
  }
  ControlRequest* reply = Record(irp);
  reply->timestamp = static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart);
  reply->missedCount = engine->missedPeriods;
  engine->missedPeriods = 0;
  QenCompleteRequest(irp, STATUS_SUCCESS, QEN_CONTROL_RECORD_BYTES);
}
