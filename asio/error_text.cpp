/*
 * Appends messages into a fixed buffer that always stays NUL-terminated, silently dropping
 * whatever would overflow it.
 */
#include "error_text.h"

#include <cstring>

namespace ruvo::asio {

void ErrorText::Append(const char* message) {
  for (; *message != '\0' && length_ + 1 < sizeof text_; ++message)
    text_[length_++] = *message;
  text_[length_] = '\0';
}

void ErrorText::CopyTo(char* destination) const { std::memcpy(destination, text_, length_ + 1); }

}  // namespace ruvo::asio
