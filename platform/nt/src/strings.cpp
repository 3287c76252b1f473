// Counted strings and bounded string routines.
#include <cstdio>

#include "internal.h"
#include "ntstrsafe.h"

namespace ntemu::detail {

std::u16string ToU16(const std::string& text) {
  std::u16string result;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t code = c;
    size_t extra = 0;
    if (c >= 0xF0) {
      code = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      code = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      code = c & 0x1F;
      extra = 1;
    }
    ++i;
    for (size_t k = 0; k < extra && i < text.size(); ++k, ++i)
      code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (code >= 0x10000) {
      code -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(code));
    }
  }
  return result;
}

std::string ToUtf8(const std::u16string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size())
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (code < 0x80) {
      result.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (code >> 6)));
      result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (code >> 12)));
      result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (code >> 18)));
      result.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return result;
}

std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr)
    return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string Upcase(std::u16string text) {
  for (auto& c : text)
    c = RtlUpcaseUnicodeChar(c);
  return text;
}

}  // namespace ntemu::detail

using namespace ntemu::detail;

namespace {
constexpr ULONG kStringTag = RUVO_POOL_TAG('S', 't', 'r', 'g');

size_t WideLength(PCWSTR s) {
  size_t n = 0;
  while (s[n] != 0)
    ++n;
  return n;
}

NTSTATUS CopyBounded(PWSTR destination, size_t cchDest, const std::u16string& text) {
  if (destination == nullptr || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
    return STATUS_INVALID_PARAMETER;
  const size_t n = text.size() < cchDest - 1 ? text.size() : cchDest - 1;
  memcpy(destination, text.data(), n * sizeof(WCHAR));
  destination[n] = 0;
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS CopyBoundedA(PSTR destination, size_t cchDest, const std::string& text) {
  if (destination == nullptr || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
    return STATUS_INVALID_PARAMETER;
  const size_t n = text.size() < cchDest - 1 ? text.size() : cchDest - 1;
  memcpy(destination, text.data(), n);
  destination[n] = 0;
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
}  // namespace

extern "C" {

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  const size_t length = SourceString != nullptr ? WideLength(SourceString) * sizeof(WCHAR) : 0;
  DestinationString->Length = static_cast<USHORT>(length);
  DestinationString->MaximumLength = static_cast<USHORT>(SourceString != nullptr ? length + sizeof(WCHAR) : 0);
  DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString != nullptr && WideLength(SourceString) * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) {
    return STATUS_NAME_TOO_LONG;
  }
  RtlInitUnicodeString(DestinationString, SourceString);
  return STATUS_SUCCESS;
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
  const size_t length = SourceString != nullptr ? strlen(SourceString) : 0;
  DestinationString->Length = static_cast<USHORT>(length);
  DestinationString->MaximumLength = static_cast<USHORT>(SourceString != nullptr ? length + 1 : 0);
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (SourceString == nullptr) {
    DestinationString->Length = 0;
    return;
  }
  USHORT n =
      SourceString->Length < DestinationString->MaximumLength ? SourceString->Length : DestinationString->MaximumLength;
  memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  if (n + sizeof(WCHAR) <= DestinationString->MaximumLength)
    DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (Source->Length == 0)
    return STATUS_SUCCESS;
  if (Destination->Length + Source->Length > Destination->MaximumLength)
    return STATUS_BUFFER_TOO_SMALL;
  memmove(reinterpret_cast<PCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
  Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
  if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
    Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  UNICODE_STRING source;
  RtlInitUnicodeString(&source, Source);
  return RtlAppendUnicodeStringToString(Destination, &source);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  std::u16string a = FromUnicodeString(String1);
  std::u16string b = FromUnicodeString(String2);
  if (CaseInSensitive) {
    a = Upcase(a);
    b = Upcase(b);
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  if (String1->Length > String2->Length)
    return FALSE;
  UNICODE_STRING head = *String2;
  head.Length = String1->Length;
  return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer != nullptr)
    ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  PDRIVER_OBJECT owner = RUVO_CALLING_DRIVER();
  const std::string text = ToUtf8(FromUnicodeString(SourceString));
  if (AllocateDestinationString) {
    DestinationString->Buffer = static_cast<PCHAR>(AllocateDriverPool(owner, true, text.size() + 1, kStringTag));
    if (DestinationString->Buffer == nullptr)
      return STATUS_NO_MEMORY;
    DestinationString->MaximumLength = static_cast<USHORT>(text.size() + 1);
  } else if (text.size() + 1 > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  memcpy(DestinationString->Buffer, text.c_str(), text.size() + 1);
  DestinationString->Length = static_cast<USHORT>(text.size());
  return STATUS_SUCCESS;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer != nullptr)
    ExFreePool(AnsiString->Buffer);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
  return (SourceCharacter >= u'a' && SourceCharacter <= u'z') ? static_cast<WCHAR>(SourceCharacter - 32)
                                                              : SourceCharacter;
}

SIZE_T RuvoRtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  const auto* a = static_cast<const unsigned char*>(Source1);
  const auto* b = static_cast<const unsigned char*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i])
    ++i;
  return i;
}

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
  PDRIVER_OBJECT owner = RUVO_CALLING_DRIVER();
  char text[64];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  const std::u16string wide = ToU16(text);
  const size_t bytes = (wide.size() + 1) * sizeof(WCHAR);
  GuidString->Buffer = static_cast<PWCH>(AllocateDriverPool(owner, true, bytes, kStringTag));
  if (GuidString->Buffer == nullptr)
    return STATUS_NO_MEMORY;
  memcpy(GuidString->Buffer, wide.c_str(), bytes);
  GuidString->Length = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
  GuidString->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
  const std::string text = ToUtf8(FromUnicodeString(GuidString));
  unsigned d1, d2, d3, b[8];
  if (text.size() != 38 || std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0],
                                       &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
    return STATUS_INVALID_PARAMETER;
  }
  Guid->Data1 = d1;
  Guid->Data2 = static_cast<USHORT>(d2);
  Guid->Data3 = static_cast<USHORT>(d3);
  for (int i = 0; i < 8; ++i)
    Guid->Data4[i] = static_cast<UCHAR>(b[i]);
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
  return CopyBounded(pszDest, cchDest, FormatWide(pszFormat, argList));
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const NTSTATUS status = RtlStringCchVPrintfW(pszDest, cchDest, pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const NTSTATUS status = RtlStringCchVPrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const std::string text = FormatNarrow(pszFormat, args);
  va_end(args);
  return CopyBoundedA(pszDest, cchDest, text);
}

NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const std::string text = FormatNarrow(pszFormat, args);
  va_end(args);
  return CopyBoundedA(pszDest, cbDest, text);
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
  return CopyBounded(pszDest, cchDest, std::u16string(pszSrc, WideLength(pszSrc)));
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
  return RtlStringCchCopyW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
  if (pszDest == nullptr || cchDest == 0)
    return STATUS_INVALID_PARAMETER;
  size_t used = 0;
  while (used < cchDest && pszDest[used] != 0)
    ++used;
  if (used == cchDest)
    return STATUS_INVALID_PARAMETER;
  return CopyBounded(pszDest + used, cchDest - used, std::u16string(pszSrc, WideLength(pszSrc)));
}

NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
  return RtlStringCchCatW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength) {
  if (psz == nullptr || cchMax > NTSTRSAFE_MAX_CCH)
    return STATUS_INVALID_PARAMETER;
  size_t n = 0;
  while (n < cchMax && psz[n] != 0)
    ++n;
  if (n == cchMax) {
    if (pcchLength != nullptr)
      *pcchLength = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (pcchLength != nullptr)
    *pcchLength = n;
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength) {
  size_t cch = 0;
  const NTSTATUS status = RtlStringCchLengthW(psz, cbMax / sizeof(WCHAR), &cch);
  if (pcbLength != nullptr)
    *pcbLength = NT_SUCCESS(status) ? cch * sizeof(WCHAR) : 0;
  return status;
}

NTSTATUS RtlStringCchCopyA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
  return CopyBoundedA(pszDest, cchDest, pszSrc);
}
NTSTATUS RtlStringCbCopyA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) { return CopyBoundedA(pszDest, cbDest, pszSrc); }

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const std::u16string text = FormatWide(pszFormat, args);
  va_end(args);
  const size_t capacity = DestinationString->MaximumLength / sizeof(WCHAR);
  const size_t n = text.size() < capacity ? text.size() : capacity;
  memcpy(DestinationString->Buffer, text.data(), n * sizeof(WCHAR));
  DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (SourceString->Length > DestinationString->MaximumLength) {
    RtlCopyUnicodeString(DestinationString, SourceString);
    return STATUS_BUFFER_OVERFLOW;
  }
  RtlCopyUnicodeString(DestinationString, SourceString);
  return STATUS_SUCCESS;
}

}  // extern "C"
