// The device's engine lock (see DeviceContext::engineLock).
#include "transport/device_context.h"

VOID QenLockEngine(DeviceContext* context) {
  PAGED_CODE();
  KeWaitForSingleObject(&context->engineLock, Executive, KernelMode, FALSE, nullptr);
}

VOID QenUnlockEngine(DeviceContext* context) { KeReleaseMutex(&context->engineLock, FALSE); }
