// The control protocol: the class dispatcher and its three command tables.
#pragma once

#include "transport/device_context.h"

// Runs one command on the record in place. No DeviceContext: STATUS_INVALID_PARAMETER.
NTSTATUS QenDispatchClass(DeviceContext* context, ControlRequest* request);

NTSTATUS QenInfoCommand(DeviceContext* context, ControlRequest* request);
NTSTATUS QenAsioCommand(DeviceContext* context, ControlRequest* request);
NTSTATUS QenDeviceCommand(DeviceContext* context, ControlRequest* request);

// The commands a surprise-removed device still accepts, so that clients can release what they hold.
BOOLEAN QenAcceptedAfterSurpriseRemoval(ULONG requestClass, ULONG command);
