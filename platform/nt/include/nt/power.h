// The power manager's calls a driver makes besides PoCallDriver, PoStartNextPowerIrp and
// PoSetPowerState (nt/irp.h): asking for a device power request on its own stack.
#pragma once

#include "nt/irp.h"

#ifndef STATUS_INVALID_PARAMETER_2
#define STATUS_INVALID_PARAMETER_2 RUVO_NTSTATUS(0xC00000F0)
#endif

// Called once the requested power request has completed, at PASSIVE_LEVEL. DeviceObject is the
// device the request was asked for; IoStatus holds its final status.
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

EXTERN_C_START
// Allocates a device power request (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER) and sends it to the
// top of the stack DeviceObject belongs to. Answers STATUS_PENDING once it is on its way (the
// completion function may already have run); STATUS_INVALID_PARAMETER_2 for another minor code.
NTKERNELAPI NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                       PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
EXTERN_C_END
