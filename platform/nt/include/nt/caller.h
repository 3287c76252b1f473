// The one way kernel code reaches memory named by a caller. Drivers never dereference a client
// address; they copy through these helpers, which answer STATUS_ACCESS_VIOLATION for an address
// that is not mapped, or that lies in kernel memory while the request came from user mode,
// instead of crashing.
#pragma once

#include "nt/status.h"

EXTERN_C_START
NTKERNELAPI NTSTATUS RuvoCopyFromCaller(PVOID KernelDestination, const VOID* CallerSource, SIZE_T Length);
NTKERNELAPI NTSTATUS RuvoCopyToCaller(PVOID CallerDestination, const VOID* KernelSource, SIZE_T Length);
EXTERN_C_END
