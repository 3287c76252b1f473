// The few moves every test driver makes with a request it owns: complete it, pass it down, or
// send it down and wait for it to come back before finishing it.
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

// The same for a power request: the next power request may start, and this one goes down
// through the power manager.
NTSTATUS PowerPassDown(PDEVICE_OBJECT lower, PIRP irp);

// A completion routine for a request its sender waits on: sets the event given as context and
// keeps the request for the sender (who completes or frees it).
IO_COMPLETION_ROUTINE SignalEvent;

// Sends the request down with a copy of this driver's stack location and waits until the drivers
// below have finished with it; the request is then this driver's to complete.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

}  // namespace testsupport
