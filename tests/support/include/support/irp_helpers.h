// The few moves every test driver makes with a request it owns: complete it, pass it down, or
// send it down and wait for it to come back before finishing it; and the answers a bus driver
// gives for its child when it has nothing of its own to do.
#pragma once

#include "wdm.h"

namespace testsupport {

// Completes the request with this status and information.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information);

// Completes the request with this status, keeping the information already set (the string a
// QUERY_ID answer carries, or what the driver below reported).
NTSTATUS CompleteWithStatus(PIRP irp, NTSTATUS status);

// Hands the request to the driver below, which reuses this driver's stack location.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);

// A PnP request this driver agrees to without more to do: success, then down the stack (the
// drivers below may still refuse it).
NTSTATUS SucceedAndPassDown(PDEVICE_OBJECT lower, PIRP irp);

// The same for a power request: the next power request may start, and this one goes down
// through the power manager.
NTSTATUS PowerPassDown(PDEVICE_OBJECT lower, PIRP irp);

// A completion routine for a request its sender waits on: sets the event given as context and
// keeps the request for the sender (who completes or frees it).
IO_COMPLETION_ROUTINE SignalEvent;

// Sends the request down with a copy of this driver's stack location and waits until the drivers
// below have finished with it; the request is then this driver's to complete.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

// A bus driver's answer for its child to a PnP request it has nothing more to do for: START, STOP,
// SURPRISE_REMOVAL and the queries and cancels of a removal or a stop succeed; any other request
// is completed with the status it came with (the PnP manager's STATUS_NOT_SUPPORTED unless a
// driver above answered it). REMOVE is the bus driver's own: it decides when the object goes.
NTSTATUS CompleteChildPnp(PIRP irp);

// A bus driver's answer for its child to a power request: the next power request may start; a
// device SET_POWER is recorded with the power manager; SET_POWER and QUERY_POWER succeed, any other
// request keeps the status it came with.
NTSTATUS CompleteChildPower(PDEVICE_OBJECT child, PIRP irp);

// The capabilities a bus driver reports for a removable child: D0 while the system works, D3 in
// every sleep state.
void SetRemovableCapabilities(PDEVICE_CAPABILITIES capabilities);

}  // namespace testsupport
