// Engine shutdown: the device stops or goes away.
#include "frame/extension.h"
#include "shared/shared.h"
#include "settings/settings.h"

VOID QenEngineShutdown(FunctionExtension* fx) {
  DeviceContext* context = fx->device;
  if (context == nullptr) {
    return;
  }
  if (context->engine != nullptr) {
    // Completion routines see this and stop resubmitting, so the streams die out. Under the engine
    // lock, so a command half way through a restart finishes before the engine is told to stop.
    QenLockEngine(context);
    QenSetShuttingDown(context->engine, TRUE);
    saveSettings(context->engine);
    QenUnlockEngine(context);
  }
  if (context->eventSlots[QEN_EVENT_REMOVAL] != nullptr) {
    // Clients may wait on it with a short time-out in a loop; six signals make sure one is seen.
    QenSignalEventSlot(context, QEN_EVENT_REMOVAL, 6);
  }
  QenForgetEventSlots(context);
}
