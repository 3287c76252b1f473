// The direct-call link's interface record, its reference counting, and the dispatcher of its
// commands. The dispatcher is reached at DISPATCH_LEVEL for the reading commands, so it and what
// it calls for them stay non-paged; only the configuration path is PASSIVE_LEVEL code.
#include "link/wave_link.h"

#include <wdmguid.h>

#include "link/link_commands.h"

// Context is the function extension that AnswerLink puts in the record, so every child's callers
// share one count on the parent.
static VOID LinkReference(PVOID context) {
  InterlockedIncrement(&static_cast<FunctionExtension*>(context)->interfaceRefs);
}

static VOID LinkDereference(PVOID context) {
  InterlockedDecrement(&static_cast<FunctionExtension*>(context)->interfaceRefs);
}

// Fills the caller's WaveLinkInterface in place and takes one reference for the caller.
static NTSTATUS AnswerLink(ChildExtension* cx, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // A version 0 query is not answered: the IRP completes with the status and information it
  // already carries.
  if (stack->Parameters.QueryInterface.Version == 0) {
    return QenCompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
  // The record is written in place, so a buffer smaller than WaveLinkInterface, or none at all, is
  // refused before anything is written.
  if (stack->Parameters.QueryInterface.Size < sizeof(WaveLinkInterface) ||
      stack->Parameters.QueryInterface.Interface == nullptr) {
    return QenCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  FunctionExtension* fx = QenFunction(cx->parent);
  auto* link = reinterpret_cast<WaveLinkInterface*>(stack->Parameters.QueryInterface.Interface);
  link->Size = sizeof(WaveLinkInterface);
  link->Version = 1;
  link->Context = fx;
  link->InterfaceReference = LinkReference;
  link->InterfaceDereference = LinkDereference;
  link->WaveLinkCall = WaveLinkCall;
  // WaveLinkCall casts this pointer back to its DeviceContext, so it must be the device, not the
  // extension that Context holds.
  link->linkContext = fx->device;
  link->childIndex = cx->index;
  link->startRate = fx->startRate;
  link->one = 1;
  // The caller holds one reference from here on; the child's REMOVE gives it back.
  InterlockedIncrement(&fx->interfaceRefs);
  return QenCompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

// TRUE means the IRP was completed here and *status holds the result. FALSE leaves both the IRP
// and *status untouched for the caller, which is what happens for a null type or any other GUID.
BOOLEAN QenChildQueryInterface(ChildExtension* cx, PIRP irp, NTSTATUS* status) {
  const GUID* type = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface.InterfaceType;
  if (type == nullptr) {
    return FALSE;
  }
  if (IsEqualGUID(*type, GUID_RUVOKELM_INTERFACE)) {
    *status = AnswerLink(cx, irp);
    return TRUE;
  }
  if (IsEqualGUID(*type, GUID_BUS_INTERFACE_STANDARD)) {
    *status = QenAnswerBusInterface(cx, irp);
    return TRUE;
  }
  return FALSE;
}

// A null context is passed on as it is: each reading routine and QenLinkConfigure checks for it,
// through QenLinkHasEngine or directly.
NTSTATUS WaveLinkCall(PVOID linkContext, ULONG command, LinkRequest* request) {
  auto* context = static_cast<DeviceContext*>(linkContext);
  if (request == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  switch (command) {
    case LINK_REGISTER_BUFFER:
    case LINK_REGISTER_STREAM:
      return QenLinkRegister(context, command, request);
    // Succeeds even without an engine, since it reads nothing.
    case LINK_NOP:
      return STATUS_SUCCESS;
    case LINK_GET_STATE:
      return QenLinkGetState(context, &request->state);
    case LINK_GET_PERIOD:
      return QenLinkGetPeriod(context, &request->single);
    case LINK_GET_RESERVED:
      return QenLinkGetReserved(context, &request->state);
    case LINK_GET_CHANNEL_COUNTS:
      return QenLinkGetChannelCounts(context, &request->pair);
    case LINK_GET_SAMPLE_BITS:
      return QenLinkGetSampleBits(context, &request->pair);
    case LINK_POLL_STARTED:
      return QenLinkPollStarted(context, &request->single);
    case LINK_START_CHANNELS:
    case LINK_STOP_CHANNELS:
    case LINK_SET_FORMAT:
    case LINK_SET_RATE:
    case LINK_SET_RING:
    case LINK_SET_NOTIFY:
      return QenLinkConfigure(context, command, request);
    default:
      // Unknown codes are logged with their number and refused.
      QenPrint("No address in MessageDisPatch %i\n", static_cast<int>(command));
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}
