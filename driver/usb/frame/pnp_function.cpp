// Plug and Play on the function device.
#include "frame/device_lifecycle.h"
#include "frame/extension.h"
#include "shared/shared.h"
#include "transport/engine.h"

static NTSTATUS StartDevice(FunctionExtension* fx, PIRP irp) {
  NTSTATUS status = QenForwardAndWait(fx->lowerDevice, irp);
  if (!NT_SUCCESS(status)) {
    return QenCompleteRequest(irp, status, irp->IoStatus.Information);
  }
  if (fx->device == nullptr) {
    fx->device = createDevice(fx->self, fx->physicalDevice, &status);
    if (fx->device == nullptr) {
      // A device that cannot be read or configured says so; every other failure is one of memory.
      return QenCompleteRequest(irp, status, 0);
    }
  } else {
    // A START after a STOP: the engine built at the first START stays, streaming again.
    QenLockEngine(fx->device);
    QenSetShuttingDown(fx->device->engine, FALSE);
    engineStart(fx->device->engine, TRUE);
    // The WaveRT side learns of every START through LINK_POLL_STARTED, as after the first one.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&fx->device->startedFlag), 1);
    QenUnlockEngine(fx->device);
  }
  fx->startRate = fx->device->statusBlock->sampleRate;
  if (fx->interfaceName.Buffer == nullptr) {
    // STOP released the name; register the same interface again.
    status = IoRegisterDeviceInterface(fx->physicalDevice, &GUID_RUVOKELM_INTERFACE, nullptr, &fx->interfaceName);
  }
  if (NT_SUCCESS(status)) {
    status = IoSetDeviceInterfaceState(&fx->interfaceName, TRUE);
  }
  if (NT_SUCCESS(status) && fx->childCount == 0) {
    // A START after a STOP keeps the child that Plug and Play already knows.
    status = QenCreateChild(fx);
  }
  if (NT_SUCCESS(status)) {
    fx->pnpState = PNP_STARTED;
  }
  return QenCompleteRequest(irp, status, irp->IoStatus.Information);
}

static VOID DisableInterface(FunctionExtension* fx) {
  if (fx->interfaceName.Buffer != nullptr) {
    IoSetDeviceInterfaceState(&fx->interfaceName, FALSE);
    RtlFreeUnicodeString(&fx->interfaceName);
    RtlZeroMemory(&fx->interfaceName, sizeof(fx->interfaceName));
  }
}

static NTSTATUS RemoveDevice(FunctionExtension* fx, PIRP irp) {
  if (fx->device != nullptr) {
    QenEngineShutdown(fx);
  }
  DisableInterface(fx);
  fx->pnpState = PNP_REMOVED;
  IoReleaseRemoveLockAndWait(&fx->removeLock, irp);
  // Nothing holds the device any more: requests still queued are answered before it goes.
  QenCancelAllNotifications(fx);
  // The engine's teardown still talks to the device (streams, interface selection, deconfigure):
  // it runs before REMOVE goes down, after which the bus may delete the physical device object.
  if (fx->device != nullptr) {
    destroyDevice(fx->device);
    fx->device = nullptr;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS status = QenPassDown(fx->lowerDevice, irp);
  QenDeleteRemovedChildren(fx);
  IoDetachDevice(fx->lowerDevice);
  IoDeleteDevice(fx->self);
  return status;
}

static NTSTATUS QueryRelations(FunctionExtension* fx, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) {
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return QenPassDown(fx->lowerDevice, irp);
  }
  auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
  const ULONG oldCount = old != nullptr ? old->Count : 0;
  const ULONG count = oldCount + fx->childCount;
  const SIZE_T bytes = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
  auto* fresh = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, QEN_TAG_PNP));
  if (fresh == nullptr) {
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    return QenPassDown(fx->lowerDevice, irp);
  }
  for (ULONG i = 0; i < oldCount; ++i) {
    fresh->Objects[i] = old->Objects[i];
  }
  ULONG reported = oldCount;
  for (ULONG i = 0; i < fx->childCount; ++i) {
    if (QenChild(fx->children[i])->presence != QEN_CHILD_MISSING) {
      ObReferenceObject(fx->children[i]);
      fresh->Objects[reported++] = fx->children[i];
    }
  }
  fresh->Count = reported;
  if (old != nullptr) {
    ExFreePool(old);
  }
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(fresh);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return QenPassDown(fx->lowerDevice, irp);
}

static NTSTATUS QueryCapabilities(FunctionExtension* fx, PIRP irp) {
  PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (caps == nullptr || caps->Size < 64 || caps->Version == 0) {
    return QenCompleteRequest(irp, STATUS_UNSUCCESSFUL, 0);
  }
  caps->SurpriseRemovalOK = 1;
  const NTSTATUS status = QenForwardAndWait(fx->lowerDevice, irp);
  if (NT_SUCCESS(status)) {
    RtlCopyMemory(&fx->capabilities, caps, sizeof(fx->capabilities));
    caps->SurpriseRemovalOK = 1;
  }
  return QenCompleteRequest(irp, status, irp->IoStatus.Information);
}

static NTSTATUS CancelPending(FunctionExtension* fx, PIRP irp, ULONG pendingState, BOOLEAN restorePrevious) {
  if (fx->pnpState != pendingState) {
    return QenPassDown(fx->lowerDevice, irp);
  }
  const NTSTATUS status = QenForwardAndWait(fx->lowerDevice, irp);
  if (NT_SUCCESS(status)) {
    fx->pnpState = restorePrevious ? fx->previousPnpState : PNP_STARTED;
  }
  return QenCompleteRequest(irp, status, irp->IoStatus.Information);
}

static NTSTATUS HandleMinor(FunctionExtension* fx, PIRP irp, UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
      return StartDevice(fx, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      if (fx->interfaceRefs != 0) {
        return QenCompleteRequest(irp, STATUS_UNSUCCESSFUL, 0);
      }
      fx->previousPnpState = fx->pnpState;
      fx->pnpState = PNP_REMOVE_PENDING;
      irp->IoStatus.Status = STATUS_SUCCESS;
      return QenPassDown(fx->lowerDevice, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return CancelPending(fx, irp, PNP_REMOVE_PENDING, TRUE);
    case IRP_MN_STOP_DEVICE:
      if (fx->pnpState == PNP_STOP_PENDING) {
        QenEngineShutdown(fx);
        DisableInterface(fx);
        fx->pnpState = PNP_NOT_STARTED;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      return QenPassDown(fx->lowerDevice, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      if (fx->interfaceRefs != 0) {
        return QenCompleteRequest(irp, STATUS_UNSUCCESSFUL, 0);
      }
      if (fx->pnpState == PNP_STARTED) {
        fx->pnpState = PNP_STOP_PENDING;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      return QenPassDown(fx->lowerDevice, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      return CancelPending(fx, irp, PNP_STOP_PENDING, FALSE);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return QueryRelations(fx, irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return QueryCapabilities(fx, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      fx->pnpState = PNP_SURPRISE_REMOVED;
      QenReportChildrenMissing(fx);
      QenEngineShutdown(fx);
      DisableInterface(fx);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return QenPassDown(fx->lowerDevice, irp);
    default:
      return QenPassDown(fx->lowerDevice, irp);
  }
}

NTSTATUS QenFunctionPnp(FunctionExtension* fx, PIRP irp) {
  NTSTATUS status = IoAcquireRemoveLock(&fx->removeLock, irp);
  if (!NT_SUCCESS(status)) {
    return QenCompleteRequest(irp, status, 0);
  }
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor >= 24) {
    status = QenPassDown(fx->lowerDevice, irp);
    IoReleaseRemoveLock(&fx->removeLock, irp);
    return status;
  }
  if (minor == IRP_MN_REMOVE_DEVICE) {
    return RemoveDevice(fx, irp);  // releases the lock itself
  }
  status = HandleMinor(fx, irp, minor);
  IoReleaseRemoveLock(&fx->removeLock, irp);
  return status;
}
