// The direct-call link's interface record and its reference counting.
#include "link/wave_link.h"

#include "transport/device_context.h"

static VOID LinkReference(PVOID context) {
  InterlockedIncrement(&static_cast<FunctionExtension*>(context)->interfaceRefs);
}

static VOID LinkDereference(PVOID context) {
  InterlockedDecrement(&static_cast<FunctionExtension*>(context)->interfaceRefs);
}

BOOLEAN QenChildQueryInterface(ChildExtension* cx, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
  if (type == nullptr || !IsEqualGUID(*type, GUID_RUVOKELM_INTERFACE)) {
    return FALSE;
  }
  if (stack->Parameters.QueryInterface.Version == 0) {
    QenCompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    return TRUE;
  }
  if (stack->Parameters.QueryInterface.Size < sizeof(WaveLinkInterface) ||
      stack->Parameters.QueryInterface.Interface == nullptr) {
    QenCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    return TRUE;
  }
  FunctionExtension* fx = QenFunction(cx->parent);
  auto* link = reinterpret_cast<WaveLinkInterface*>(stack->Parameters.QueryInterface.Interface);
  link->Size = sizeof(WaveLinkInterface);
  link->Version = 1;
  link->Context = fx;
  link->InterfaceReference = LinkReference;
  link->InterfaceDereference = LinkDereference;
  link->WaveLinkCall = WaveLinkCall;
  link->linkContext = fx->device;
  link->childIndex = cx->index;
  link->startRate = fx->startRate;
  link->one = 1;
  InterlockedIncrement(&fx->interfaceRefs);
  QenCompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
  return TRUE;
}

NTSTATUS WaveLinkCall(PVOID linkContext, ULONG command, LinkRequest* request) {
  // The link's 26 commands (rings, channel start and stop, rate and period, period callback) are
  // added with the WaveRT link; until then no command is served.
  UNREFERENCED_PARAMETER(linkContext);
  UNREFERENCED_PARAMETER(command);
  UNREFERENCED_PARAMETER(request);
  return STATUS_NOT_IMPLEMENTED;
}
