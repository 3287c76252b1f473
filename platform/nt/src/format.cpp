// printf-style formatting with the Windows rules, for narrow and wide formats.
#include <cstdio>

#include "internal.h"

namespace ntemu::detail {

namespace {

enum class Size { Default, Short, Char, Long32, Long64, Pointer, Wide };

template <typename CharT>
struct Output {
  std::basic_string<CharT> text;
  void Narrow(const std::string& s) {
    for (char c : s)
      text.push_back(static_cast<CharT>(static_cast<unsigned char>(c)));
  }
  void Wide(const std::u16string& s) {
    if constexpr (sizeof(CharT) == 2) {
      text.append(s);
    } else {
      text.append(ToUtf8(s));
    }
  }
};

size_t WideLength(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0)
    ++n;
  return n;
}

template <typename CharT>
void Pad(Output<CharT>& out, size_t width, size_t length, bool left, const std::function<void()>& body) {
  if (!left)
    for (size_t i = length; i < width; ++i)
      out.text.push_back(static_cast<CharT>(' '));
  body();
  if (left)
    for (size_t i = length; i < width; ++i)
      out.text.push_back(static_cast<CharT>(' '));
}

template <typename CharT>
std::basic_string<CharT> Format(const CharT* format, va_list args) {
  Output<CharT> out;
  const bool wideFormat = sizeof(CharT) == 2;
  for (const CharT* p = format; *p != 0; ++p) {
    if (*p != '%') {
      out.text.push_back(*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      out.text.push_back('%');
      continue;
    }
    std::string flags;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
      flags.push_back(static_cast<char>(*p++));
    int width = -1;
    if (*p == '*') {
      width = va_arg(args, int);
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = 0;
      while (*p >= '0' && *p <= '9')
        width = width * 10 + (*p++ - '0');
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9')
          precision = precision * 10 + (*p++ - '0');
      }
    }
    Size size = Size::Default;
    if (*p == 'h') {
      ++p;
      size = Size::Short;
      if (*p == 'h') {
        ++p;
        size = Size::Char;
      }
    } else if (*p == 'l') {
      ++p;
      size = Size::Long32;
      if (*p == 'l') {
        ++p;
        size = Size::Long64;
      }
    } else if (*p == 'w') {
      ++p;
      size = Size::Wide;
    } else if (*p == 'z' || *p == 'j' || *p == 't') {
      ++p;
      size = Size::Pointer;
    } else if (*p == 'I') {
      ++p;
      if (p[0] == '6' && p[1] == '4') {
        p += 2;
        size = Size::Long64;
      } else if (p[0] == '3' && p[1] == '2') {
        p += 2;
        size = Size::Long32;
      } else {
        size = Size::Pointer;
      }
    } else if (*p == 'L') {
      ++p;
    }
    const char conversion = static_cast<char>(*p);
    if (conversion == 0)
      break;
    const bool left = flags.find('-') != std::string::npos;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const bool isSigned = conversion == 'd' || conversion == 'i';
        long long value;
        if (size == Size::Long64 || size == Size::Pointer) {
          value = va_arg(args, long long);
        } else {
          const int raw = va_arg(args, int);
          if (size == Size::Short)
            value = isSigned ? static_cast<short>(raw) : static_cast<unsigned short>(raw);
          else if (size == Size::Char)
            value = isSigned ? static_cast<signed char>(raw) : static_cast<unsigned char>(raw);
          else
            value = isSigned ? static_cast<long long>(raw) : static_cast<long long>(static_cast<unsigned>(raw));
        }
        std::string directive = "%" + flags;
        if (width >= 0)
          directive += std::to_string(width);
        if (precision >= 0)
          directive += "." + std::to_string(precision);
        directive += "ll";
        directive.push_back(conversion);
        char buffer[80];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(buffer, sizeof buffer, directive.c_str(), value);
#pragma GCC diagnostic pop
        out.Narrow(buffer);
        break;
      }
      case 'p': {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
        out.Narrow(buffer);
        break;
      }
      case 'c':
      case 'C': {
        const int raw = va_arg(args, int);
        const bool wideChar = size == Size::Wide || size == Size::Long32 ||
                              (size == Size::Default && ((conversion == 'c') == wideFormat));
        std::u16string one(
            1, wideChar ? static_cast<char16_t>(raw) : static_cast<char16_t>(static_cast<unsigned char>(raw)));
        Pad(out, width < 0 ? 0 : static_cast<size_t>(width), 1, left, [&] { out.Wide(one); });
        break;
      }
      case 's':
      case 'S': {
        const void* arg = va_arg(args, const void*);
        const bool wideString = size == Size::Wide || size == Size::Long32 ||
                                (size == Size::Default && ((conversion == 's') == wideFormat));
        std::u16string text;
        if (arg == nullptr) {
          text = u"(null)";
        } else if (wideString) {
          const auto* s = static_cast<const char16_t*>(arg);
          size_t n = WideLength(s);
          text.assign(s, n);
        } else {
          text = ToU16(static_cast<const char*>(arg));
        }
        if (precision >= 0 && text.size() > static_cast<size_t>(precision))
          text.resize(static_cast<size_t>(precision));
        Pad(out, width < 0 ? 0 : static_cast<size_t>(width), text.size(), left, [&] { out.Wide(text); });
        break;
      }
      case 'Z': {
        const void* arg = va_arg(args, const void*);
        std::u16string text;
        if (arg == nullptr) {
          text = u"(null)";
        } else if (size == Size::Wide) {
          text = FromUnicodeString(static_cast<PCUNICODE_STRING>(arg));
        } else {
          auto* ansi = static_cast<PCANSI_STRING>(arg);
          text = ToU16(std::string(ansi->Buffer, ansi->Length));
        }
        Pad(out, width < 0 ? 0 : static_cast<size_t>(width), text.size(), left, [&] { out.Wide(text); });
        break;
      }
      default:
        out.text.push_back('%');
        out.text.push_back(static_cast<CharT>(conversion));
        break;
    }
  }
  return out.text;
}

}  // namespace

std::string FormatNarrow(const char* format, va_list args) { return Format<char>(format, args); }
std::u16string FormatWide(const char16_t* format, va_list args) { return Format<char16_t>(format, args); }

}  // namespace ntemu::detail
