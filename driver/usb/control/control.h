// The control protocol: the class dispatcher and its three command tables.
#pragma once

#include "transport/device_context.h"

typedef NTSTATUS COMMAND_HANDLER(DeviceContext* context, ControlRequest* request);

struct CommandEntry {
  ULONG command;
  COMMAND_HANDLER* handler;
};

struct CommandTable {
  const CommandEntry* entries;
  ULONG count;
};

// One table per class: REQ_CLASS_INFO, REQ_CLASS_ASIO, REQ_CLASS_DEVICE.
extern const CommandTable QenInfoCommands;
extern const CommandTable QenAsioCommands;
extern const CommandTable QenDeviceCommands;

// A command that answers success and does nothing else.
COMMAND_HANDLER QenCommandNop;

// Runs one command on the record in place. No DeviceContext, an unknown class or a command its
// table does not list: STATUS_INVALID_PARAMETER.
NTSTATUS QenDispatchClass(DeviceContext* context, ControlRequest* request);

// The commands a surprise-removed device still accepts, so that clients can release what they hold.
BOOLEAN QenAcceptedAfterSurpriseRemoval(ULONG requestClass, ULONG command);
