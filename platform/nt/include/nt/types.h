// Fixed-width kernel types, sized as on Windows (LLP64): ULONG and LONG are 32 bits, WCHAR is a
// UTF-16 code unit, and the pointer-sized types (ULONG_PTR, SIZE_T, HANDLE) follow the target:
// 64 bits on x64, 32 on x86 (the 32-bit build of the user-mode platform uses these headers too).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "nt/sal.h"

// void is given the kernel's name so that code written against the Windows headers builds
// unchanged.
typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef PVOID* PPVOID;

typedef char CHAR;
typedef unsigned char UCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
// LONG and ULONG are int32_t and uint32_t, not long, because long is 64 bits on LP64 hosts. Using
// long would break the size check at the end of the file and every structure layout built from
// these types.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int16_t CSHORT;

typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t LONG32;
typedef uint32_t ULONG32;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// The pointer width is chosen from UINTPTR_MAX. A 64-bit target takes this branch, and every other
// target takes the 32-bit one below.
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef int64_t INT_PTR;
typedef uint64_t UINT_PTR;
#else
typedef int32_t LONG_PTR;
typedef uint32_t ULONG_PTR;
typedef int32_t INT_PTR;
typedef uint32_t UINT_PTR;
#endif
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR KAFFINITY;

// BOOLEAN is one byte. Testing `x == TRUE` misses any nonzero value other than 1, so test for
// nonzero instead.
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
#define TRUE  1
#define FALSE 0

// WCHAR is char16_t, so the u"..." literals that RUVO_WSTR produces are WCHAR arrays with no cast.
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef const WCHAR* PCWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* PCHAR;
typedef CHAR* PCH;
typedef const CHAR* PCCH;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef CHAR* PSZ;
typedef const CHAR* PCSZ;

typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef ULONG64* PULONG64;

// 0x80000000 does not fit in int, so the literal is unsigned. The cast turns it into the most
// negative 32-bit value.
#define MINLONG   ((LONG)0x80000000)
#define MAXLONG   0x7FFFFFFF
#define MAXULONG  0xFFFFFFFFu
#define MAXUSHORT 0xFFFF

typedef int32_t NTSTATUS;
typedef NTSTATUS* PNTSTATUS;

typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;

typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;

typedef ULONG LOGICAL;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
// KPROCESSOR_MODE holds the MODE values below (KernelMode 0, UserMode 1) in a single byte.
typedef CHAR KPROCESSOR_MODE;
typedef CHAR CCHAR;
// This repeats the KPRIORITY typedef in sync.h. The repeat is legal because both name the same
// type.
typedef LONG KPRIORITY;

typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode } MODE;

// The one way to write a wide literal, so that the same line builds for Windows (L"...").
#define RUVO_WSTR(text) u##text

// LowPart comes first, so on a little-endian target it overlays the low half of QuadPart. For
// example, QuadPart -1 gives LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID;
#endif
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

#ifdef __cplusplus
// Compares Data1 to Data3, then the 8 bytes of Data4, and returns false at the first field that
// differs.
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
    return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i])
      return false;
  }
  return true;
}
#endif

#ifndef DEFINE_GUID
// One definition per program without the INITGUID dance: an inline constant.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

// Steps back from a member's address to the structure that holds it. If the field is at offset 8
// and its address is 0x1008, the result is 0x1000.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
#define FIELD_OFFSET(type, field)               ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field)             (sizeof(((type*)0)->field))
#define RTL_NUMBER_OF(a)                        (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a)                            RTL_NUMBER_OF(a)

// The Rtl argument order differs from memset's: the length comes before the fill byte, and the
// macro swaps them.
#define RtlZeroMemory(dst, len)       memset((dst), 0, (len))
#define RtlFillMemory(dst, len, fill) memset((dst), (fill), (len))
#define RtlCopyMemory(dst, src, len)  memcpy((dst), (src), (len))
#define RtlMoveMemory(dst, src, len)  memmove((dst), (src), (len))
// Gives nonzero when the bytes match, the opposite of memcmp's zero.
#define RtlEqualMemory(a, b, len)     (!memcmp((a), (b), (len)))
#define RtlCompareMemory(a, b, len)   RuvoRtlCompareMemory((a), (b), (len))

#define PAGE_SIZE            0x1000
#define PAGE_SHIFT           12
// BYTE_OFFSET(0x12345) is 0x345 and PAGE_ALIGN(0x12345) is 0x12000. ROUND_TO_PAGES(1) and
// ROUND_TO_PAGES(0x1000) are both 0x1000.
#define BYTE_OFFSET(va)      ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(va)       ((PVOID)((ULONG_PTR)(va) & ~((ULONG_PTR)PAGE_SIZE - 1)))
#define ROUND_TO_PAGES(size) (((ULONG_PTR)(size) + PAGE_SIZE - 1) & ~((ULONG_PTR)PAGE_SIZE - 1))
// Counts the pages a range touches, including the page offset of its start. At 0xFFF with size 2
// it gives (0xFFF + 2 + 0xFFF) >> 12 = 2, and with size 0 it gives 0.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, size) \
  ((ULONG)((((ULONG_PTR)(va) & (PAGE_SIZE - 1)) + (size) + PAGE_SIZE - 1) >> PAGE_SHIFT))

// Interrupt request levels that the stand-in emulates per thread.
#define PASSIVE_LEVEL  0
#define LOW_LEVEL      0
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL     15

#ifdef __cplusplus
// The checks run only in C++, because static_assert with a message is a C++ form here.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG/LONG are 32-bit");
static_assert(sizeof(ULONG_PTR) == sizeof(void*) && sizeof(SIZE_T) == sizeof(void*),
              "ULONG_PTR/SIZE_T are pointer-sized");
static_assert(sizeof(HANDLE) == sizeof(void*), "HANDLE is a pointer");
static_assert(sizeof(NTSTATUS) == 4 && sizeof(BOOLEAN) == 1, "NTSTATUS/BOOLEAN sizes");
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(GUID) == 16, "LARGE_INTEGER/GUID sizes");
static_assert(sizeof(WCHAR) == 2, "WCHAR is UTF-16");
#endif
