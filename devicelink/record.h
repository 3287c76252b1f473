// The layer's one way of starting a request record, and of putting a client address into one.
#pragma once

#include <cstdint>
#include <cstring>

#include "control_request.h"

namespace ruvo::devicelink::detail {

// Every byte zero but the class and command: a field an operation does not name goes out as 0.
inline ControlRequest NewRequest(uint32_t requestClass, uint32_t command) {
  ControlRequest request;
  std::memset(&request, 0, sizeof request);
  request.requestClass = requestClass;
  request.command = command;
  return request;
}

// An address in the record's 8-byte form: zero-extended in 32-bit code.
inline uint64_t ClientAddress(const void* address) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
}

}  // namespace ruvo::devicelink::detail
