// The driver's error text: the driver name, then every failure message appended behind it without
// separator for the object's lifetime, cut where it would no longer fit the host's 124-byte buffer.
#pragma once

#include <cstddef>

#include "iasiodrv.h"

namespace ruvo::asio {

class ErrorText {
 public:
  explicit ErrorText(const char* start) { Append(start); }
  void Append(const char* message);
  // Writes the text and its NUL: never more than ASIO_ERROR_MESSAGE_BYTES bytes.
  void CopyTo(char* destination) const;
  const char* Text() const { return text_; }

 private:
  char text_[ASIO_ERROR_MESSAGE_BYTES] = {};
  size_t length_ = 0;
};

}  // namespace ruvo::asio
