// Bounded string copy and formatting. Every routine always null-terminates a non-empty
// destination and answers STATUS_BUFFER_OVERFLOW when the result was cut short.
// Wide formats (…PrintfW) take a WCHAR format: %ws, %ls and %s are wide strings, %hs narrow,
// %wZ a PUNICODE_STRING; %d, %u, %x with flags, width and precision as in printf;
// %l is 32 bits, %I64 and %ll 64 bits, %I and %z pointer-sized.
#pragma once

#include <stdarg.h>

#include "wdm.h"

#define NTSTRSAFE_MAX_CCH 2147483647

EXTERN_C_START
NTSTRSAFEAPI RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...);
NTSTRSAFEAPI RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);
NTSTRSAFEAPI RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList);
NTSTRSAFEAPI RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...);
NTSTRSAFEAPI RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...);
NTSTRSAFEAPI RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
NTSTRSAFEAPI RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
NTSTRSAFEAPI RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
NTSTRSAFEAPI RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
NTSTRSAFEAPI RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength);
NTSTRSAFEAPI RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength);
NTSTRSAFEAPI RtlStringCbCopyA(PSTR pszDest, size_t cbDest, PCSTR pszSrc);
NTSTRSAFEAPI RtlStringCchCopyA(PSTR pszDest, size_t cchDest, PCSTR pszSrc);
NTSTRSAFEAPI RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...);
NTSTRSAFEAPI RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
EXTERN_C_END
