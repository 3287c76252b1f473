// Compile-time checks for the fixed byte layouts shared between the drivers and user mode.
#pragma once

#include <cstddef>
#include <type_traits>

// Every shared record is a plain, fixed-width structure whose offsets are part of a wire or
// storage format. RUVO_FIELD_AT pins one field; RUVO_RECORD_SIZE pins the whole record and that
// it can be copied byte for byte across the user/kernel boundary.
#define RUVO_FIELD_AT(Type, field, offset) \
  static_assert(offsetof(Type, field) == (offset), #Type "::" #field " must be at " #offset)

#define RUVO_RECORD_SIZE(Type, size)                                                \
  static_assert(sizeof(Type) == (size), #Type " must be " #size " bytes");          \
  static_assert(std::is_standard_layout_v<Type>, #Type " must be standard layout"); \
  static_assert(std::is_trivially_copyable_v<Type>, #Type " must be trivially copyable")
