// Debugger output: DbgPrint, DbgPrintEx and KdPrintEx go to the kernel's debug log, which tests
// read (ntemu/debuglog.h) and which can be echoed to stderr. Formats follow the Windows rules:
// %ws and %ls take a wide string, %wZ a PUNICODE_STRING, %l is 32 bits, %I64 and %ll 64 bits.
#pragma once

#include <stdarg.h>

#include "nt/status.h"

#define DPFLTR_ERROR_LEVEL   0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL   2
#define DPFLTR_INFO_LEVEL    3
#define DPFLTR_MASK          0x80000000
#define DPFLTR_IHVDRIVER_ID  77
#define DPFLTR_IHVAUDIO_ID   79
#define DPFLTR_IHVBUS_ID     80
#define DPFLTR_DEFAULT_ID    101

EXTERN_C_START
NTSYSAPI ULONG DbgPrint(PCSTR Format, ...);
NTSYSAPI ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
NTSYSAPI ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist);
NTSYSAPI VOID DbgBreakPoint(VOID);
// Stops the system with a verifier message, as KeBugCheckEx does.
NTKERNELAPI DECLSPEC_NORETURN VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                                                ULONG_PTR P4);
NTKERNELAPI DECLSPEC_NORETURN VOID RuvoAssertFailed(PCSTR Expression, PCSTR File, ULONG Line);
EXTERN_C_END

#define KdPrint(args)   DbgPrint args
#define KdPrintEx(args) DbgPrintEx args
#define NT_ASSERT(e)    ((e) ? (void)0 : RuvoAssertFailed(#e, __FILE__, __LINE__))
#define ASSERT(e)       NT_ASSERT(e)
