// The Windows build of the kernel drivers: the one place where the stand-in's own spellings map to
// their Windows forms, and where the driver headers that mingw-w64 ships are completed with the
// few documented declarations they lack. The Windows build puts this header ahead of every source
// (-include); the stand-in build never sees it. Everything else comes from the installed mingw-w64
// headers (include/ and include/ddk/); nothing of them is copied here.
//
// The build is a check that the product code uses the real names and signatures and links against
// the kernel's import libraries. It is not a driver to load: GCC has no structured exception
// handling, so the drivers' __try blocks are plain blocks here, and a fault they should catch
// would stop the machine.
#pragma once

#if !defined(_WIN64)
#error "the Windows build of the drivers targets 64-bit Windows (x86_64-w64-mingw32)"
#endif

// Every DEFINE_GUID a definition (a selectany one, which the linker keeps once), as the stand-in's
// DEFINE_GUID is: no source has to be the one that includes initguid.h.
#define INITGUID

// wdm.h defines these two as inline routines that intrin-impl.h (reached through winnt.h) has
// already defined; telling intrin-impl.h they exist keeps one definition of each.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// ntifs.h (which includes ntddk.h and wdm.h) rather than wdm.h: mingw-w64 declares ProbeForRead
// in ntddk.h and KAPC_STATE with KeStackAttachProcess only in ntifs.h.
#include <ntifs.h>

// mingw-w64's usbdlib.h declares the USBD routines without C linkage, so calls would name C++
// symbols that usbd.sys does not export. Included here first, inside extern "C"; the drivers'
// own #include of it then finds it done.
#include <usb.h>
extern "C" {
#include <usbdlib.h>
}

// Wide literals: WCHAR is wchar_t on Windows (char16_t on the stand-in).
#define RUVO_WSTR(text) L##text

// A pool tag as the debugger shows it: the first character is the lowest byte.
#define RUVO_POOL_TAG(a, b, c, d) \
  ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))

// The stand-in's loader finds DriverEntry as an exported symbol; on Windows it is the image's
// entry point (the linker's -e), not an export.
#define RUVO_DRIVER_EXPORT

// Structured exception handling. Compilers that provide __try (MSVC, clang-cl) keep it. GCC does
// not: the guarded block runs as a plain block and the handler is compiled but never entered.
// clang-format off
#if !defined(_MSC_VER)
#define __try if (1)
#define __except(filter) else if (0)
#define __finally
#undef GetExceptionCode
#define GetExceptionCode() ((NTSTATUS)STATUS_ACCESS_VIOLATION)
#endif
// clang-format on

// Memory mapping: MdlMapping* flags are or-ed into the priority, which Windows 8 and later declare
// as a ULONG. mingw-w64 still declares it as MM_PAGE_PRIORITY and lacks the flag.
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif
#define MmMapLockedPagesSpecifyCache(Mdl, AccessMode, CacheType, RequestedAddress, BugCheckOnFailure, Priority) \
  (MmMapLockedPagesSpecifyCache)((Mdl), (AccessMode), (CacheType), (RequestedAddress), (BugCheckOnFailure),     \
                                 (MM_PAGE_PRIORITY)(ULONG)(Priority))

// Windows declares PEPROCESS as a pointer to the kernel process object (struct _KPROCESS), which
// KeStackAttachProcess takes; mingw-w64 gives PEPROCESS a type of its own.
#define KeStackAttachProcess(Process, ApcState) (KeStackAttachProcess)((PKPROCESS)(Process), (ApcState))

// Acquire and release accessors (wdm.h of Windows 10 and later), missing from mingw-w64. On x64 an
// aligned 32-bit access is atomic; the compiler's acquire and release orderings give the fences.
FORCEINLINE LONG ReadAcquire(_In_ LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
FORCEINLINE VOID WriteRelease(_Out_ LONG volatile* Destination, _In_ LONG Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
FORCEINLINE ULONG ReadULongAcquire(_In_ ULONG const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteULongRelease(_Out_ ULONG volatile* Destination, _In_ ULONG Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

// Caller memory: probe a user-mode address, then copy, with a fault turned into the request's
// status. The stand-in's helpers of the same names do this in its kernel.
FORCEINLINE NTSTATUS RuvoCopyFromCaller(PVOID KernelDestination, const VOID* CallerSource, SIZE_T Length) {
  NTSTATUS status = STATUS_SUCCESS;
  __try {
    if (ExGetPreviousMode() != KernelMode) {
      ProbeForRead(CallerSource, Length, 1);
    }
    RtlCopyMemory(KernelDestination, CallerSource, Length);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    status = GetExceptionCode();
  }
  return status;
}

FORCEINLINE NTSTATUS RuvoCopyToCaller(PVOID CallerDestination, const VOID* KernelSource, SIZE_T Length) {
  NTSTATUS status = STATUS_SUCCESS;
  __try {
    if (ExGetPreviousMode() != KernelMode) {
      ProbeForWrite(CallerDestination, Length, 1);
    }
    RtlCopyMemory(CallerDestination, KernelSource, Length);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    status = GetExceptionCode();
  }
  return status;
}
