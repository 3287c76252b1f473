// The power state machine of the function device: every SET_POWER and QUERY_POWER runs through a
// table of (state, event) handlers. A system request is paired with a device request that the
// machine asks for itself: after the system request on the way up, before it on the way down.
// A device SET_POWER to D0 restarts the engine after the lower drivers completed it, so that the
// bus has resumed the device before the first USB request of the restart.
#include "frame/device_lifecycle.h"
#include "frame/extension.h"
#include "transport/device_context.h"
#include "transport/engine.h"

enum PowerEvent : ULONG { EV_ARRIVE, EV_LOWER_DONE, EV_DEVICE_DONE, EV_RESTARTED, EV_COUNT };

enum PowerStateId : ULONG {
  PS_NEW,
  PS_SYSTEM_UP_BELOW,     // system power-up passed down
  PS_SYSTEM_UP_DEVICE,    // then the device request asked for
  PS_SYSTEM_DOWN_DEVICE,  // system power-down: device request first
  PS_SYSTEM_DOWN_BELOW,   // then the system request passed down
  PS_DEVICE_BELOW,        // a device request passed down
  PS_DEVICE_RESTART,      // D0 reached below: the engine restarts in a work item
  PS_DONE,
  PS_COUNT
};

struct PowerContext {
  FunctionExtension* fx;
  PIRP irp;
  ULONG state;
  NTSTATUS status;
  DEVICE_POWER_STATE requestedDeviceState;
  DEVICE_POWER_STATE oldDeviceState;
  UCHAR minor;
  PIO_WORKITEM restartWork;  // device SET_POWER to D0 on a started device only
};

typedef ULONG POWER_HANDLER(PowerContext* ctx);
static VOID Run(PowerContext* ctx, PowerEvent event);

static PIO_STACK_LOCATION Stack(PowerContext* ctx) { return IoGetCurrentIrpStackLocation(ctx->irp); }

static ULONG Finish(PowerContext* ctx) {
  FunctionExtension* fx = ctx->fx;
  PIRP irp = ctx->irp;
  irp->IoStatus.Status = ctx->status;
  PoStartNextPowerIrp(irp);
  if (ctx->restartWork != nullptr) {
    IoFreeWorkItem(ctx->restartWork);
  }
  ExFreePoolWithTag(ctx, QEN_TAG_PNP);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  IoReleaseRemoveLock(&fx->removeLock, irp);
  return PS_DONE;
}

static NTSTATUS LowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  auto* ctx = static_cast<PowerContext*>(context);
  ctx->status = irp->IoStatus.Status;
  Run(ctx, EV_LOWER_DONE);
  // The machine completes the request itself when it ends.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID PassBelow(PowerContext* ctx, ULONG nextState) {
  ctx->state = nextState;
  IoCopyCurrentIrpStackLocationToNext(ctx->irp);
  IoSetCompletionRoutine(ctx->irp, LowerDone, ctx, TRUE, TRUE, TRUE);
  PoCallDriver(ctx->fx->lowerDevice, ctx->irp);  // ctx may be gone from here on
}

static VOID DeviceDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK io) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(minor);
  UNREFERENCED_PARAMETER(state);
  auto* ctx = static_cast<PowerContext*>(context);
  ctx->status = io->Status;
  Run(ctx, EV_DEVICE_DONE);
}

// The device state that goes with a system state.
static DEVICE_POWER_STATE DeviceStateFor(FunctionExtension* fx, SYSTEM_POWER_STATE target) {
  if (target == PowerSystemWorking) {
    return PowerDeviceD0;
  }
  DEVICE_POWER_STATE mapped = PowerDeviceUnspecified;
  if (target > PowerSystemUnspecified && target < PowerSystemMaximum) {
    mapped = fx->capabilities.DeviceState[target];
  }
  if (mapped == PowerDeviceUnspecified || mapped == PowerDeviceD0 || mapped == PowerDeviceD1 ||
      mapped == PowerDeviceD2) {
    mapped = PowerDeviceD3;
  }
  return mapped;
}

static ULONG AskForDeviceRequest(PowerContext* ctx, ULONG nextState) {
  POWER_STATE state;
  state.DeviceState = ctx->requestedDeviceState;
  ctx->state = nextState;
  const NTSTATUS status = PoRequestPowerIrp(ctx->fx->self, ctx->minor, state, DeviceDone, ctx, nullptr);
  if (!NT_SUCCESS(status)) {
    // The callback will not come: the machine ends here.
    ctx->status = status;
    return Finish(ctx);
  }
  return nextState;  // ctx may be gone: the callback can have run already
}

// Handlers.
static ULONG OnArrive(PowerContext* ctx) {
  PIO_STACK_LOCATION stack = Stack(ctx);
  FunctionExtension* fx = ctx->fx;
  if (stack->Parameters.Power.Type == SystemPowerState) {
    const SYSTEM_POWER_STATE target = stack->Parameters.Power.State.SystemState;
    ctx->requestedDeviceState = DeviceStateFor(fx, target);
    if (target < static_cast<SYSTEM_POWER_STATE>(fx->systemPowerState)) {
      PassBelow(ctx, PS_SYSTEM_UP_BELOW);
      return PS_SYSTEM_UP_BELOW;
    }
    return AskForDeviceRequest(ctx, PS_SYSTEM_DOWN_DEVICE);
  }
  ctx->requestedDeviceState = stack->Parameters.Power.State.DeviceState;
  const BOOLEAN down = ctx->requestedDeviceState > ctx->oldDeviceState;
  if (down && ctx->minor == IRP_MN_SET_POWER) {
    fx->devicePowerState = ctx->requestedDeviceState;
  }
  PassBelow(ctx, PS_DEVICE_BELOW);
  return PS_DEVICE_BELOW;
}

static ULONG OnSystemUpBelow(PowerContext* ctx) {
  if (!NT_SUCCESS(ctx->status)) {
    return Finish(ctx);
  }
  if (ctx->minor == IRP_MN_SET_POWER) {
    ctx->fx->systemPowerState = Stack(ctx)->Parameters.Power.State.SystemState;
  }
  return AskForDeviceRequest(ctx, PS_SYSTEM_UP_DEVICE);
}

static ULONG OnSystemUpDevice(PowerContext* ctx) { return Finish(ctx); }

static ULONG OnSystemDownDevice(PowerContext* ctx) {
  if (!NT_SUCCESS(ctx->status)) {
    return Finish(ctx);
  }
  PassBelow(ctx, PS_SYSTEM_DOWN_BELOW);
  return PS_SYSTEM_DOWN_BELOW;
}

static ULONG OnSystemDownBelow(PowerContext* ctx) {
  if (NT_SUCCESS(ctx->status) && ctx->minor == IRP_MN_SET_POWER) {
    ctx->fx->systemPowerState = Stack(ctx)->Parameters.Power.State.SystemState;
  }
  return Finish(ctx);
}

// The restart sends synchronous USB requests and takes the engine lock, so it runs at
// PASSIVE_LEVEL in a work item (this completion may run at DISPATCH_LEVEL). The D0 request is
// completed only after it: the device is not back in its working state before its streams are,
// and the power manager sends the next power request to the stack only then, so a power-down
// cannot overtake a restart still running.
static VOID RestartAfterPowerUp(PDEVICE_OBJECT device, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  auto* ctx = static_cast<PowerContext*>(context);
  DeviceContext* engineOwner = ctx->fx->device;
  QenLockEngine(engineOwner);
  const NTSTATUS status = engineStart(engineOwner->engine, TRUE);
  QenUnlockEngine(engineOwner);
  if (!NT_SUCCESS(status)) {
    // The device is powered all the same; it streams again at the next start.
    QenPrint("power-up restart failed: 0x%08X\n", static_cast<unsigned>(status));
  }
  Run(ctx, EV_RESTARTED);
}

static ULONG OnDeviceBelow(PowerContext* ctx) {
  const BOOLEAN up = ctx->requestedDeviceState < ctx->oldDeviceState;
  if (up && NT_SUCCESS(ctx->status) && ctx->minor == IRP_MN_SET_POWER) {
    ctx->fx->devicePowerState = ctx->requestedDeviceState;
  }
  if (NT_SUCCESS(ctx->status) && ctx->restartWork != nullptr) {
    ctx->state = PS_DEVICE_RESTART;
    IoQueueWorkItem(ctx->restartWork, RestartAfterPowerUp, DelayedWorkQueue, ctx);
    return PS_DEVICE_RESTART;  // ctx may be gone: the work item can have run already
  }
  return Finish(ctx);
}

static ULONG OnRestarted(PowerContext* ctx) { return Finish(ctx); }

static ULONG Unexpected(PowerContext* ctx) {
  QenPrint("power machine: unexpected event in state %u\n", ctx->state);
  ctx->status = STATUS_INVALID_DEVICE_STATE;
  return Finish(ctx);
}

static POWER_HANDLER* const kMachine[PS_COUNT][EV_COUNT] = {
    /* PS_NEW */ {OnArrive, Unexpected, Unexpected, Unexpected},
    /* PS_SYSTEM_UP_BELOW */ {Unexpected, OnSystemUpBelow, Unexpected, Unexpected},
    /* PS_SYSTEM_UP_DEVICE */ {Unexpected, Unexpected, OnSystemUpDevice, Unexpected},
    /* PS_SYSTEM_DOWN_DEVICE */ {Unexpected, Unexpected, OnSystemDownDevice, Unexpected},
    /* PS_SYSTEM_DOWN_BELOW */ {Unexpected, OnSystemDownBelow, Unexpected, Unexpected},
    /* PS_DEVICE_BELOW */ {Unexpected, OnDeviceBelow, Unexpected, Unexpected},
    /* PS_DEVICE_RESTART */ {Unexpected, Unexpected, Unexpected, OnRestarted},
    /* PS_DONE */ {Unexpected, Unexpected, Unexpected, Unexpected},
};

// Handlers set ctx->state before any action that can end the machine on another path, and touch
// ctx no more after it.
static VOID Run(PowerContext* ctx, PowerEvent event) { kMachine[ctx->state][event](ctx); }

// A device SET_POWER to D0 on a device whose engine exists restarts that engine.
static BOOLEAN RestartsEngine(FunctionExtension* fx, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  return stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState &&
         stack->Parameters.Power.State.DeviceState == PowerDeviceD0 && fx->device != nullptr &&
         fx->device->engine != nullptr;
}

NTSTATUS QenPowerMachineStart(FunctionExtension* fx, PIRP irp) {
  auto* ctx = static_cast<PowerContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PowerContext), QEN_TAG_PNP));
  if (ctx == nullptr) {
    PoStartNextPowerIrp(irp);
    return QenCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  RtlZeroMemory(ctx, sizeof(*ctx));
  ctx->fx = fx;
  ctx->irp = irp;
  ctx->state = PS_NEW;
  ctx->status = STATUS_SUCCESS;
  ctx->oldDeviceState = static_cast<DEVICE_POWER_STATE>(fx->devicePowerState);
  ctx->minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (RestartsEngine(fx, irp)) {
    ctx->restartWork = IoAllocateWorkItem(fx->self);
    if (ctx->restartWork == nullptr) {
      ExFreePoolWithTag(ctx, QEN_TAG_PNP);
      PoStartNextPowerIrp(irp);
      return QenCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
  }
  IoMarkIrpPending(irp);
  IoAcquireRemoveLock(&fx->removeLock, irp);  // cannot fail: the dispatch routine holds one
  Run(ctx, EV_ARRIVE);
  return STATUS_PENDING;
}
