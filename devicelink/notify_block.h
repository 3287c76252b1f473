// A queued buffer-switch notification of the ASIO driver: the request's OVERLAPPED and the record
// it carries, in one block. The OVERLAPPED comes first: a completion hands back its address, and
// the block is found from it.
#pragma once

#include <cstddef>

#include "control_request.h"
#include "windows.h"

namespace ruvo::devicelink {

struct NotifyBlock {
  OVERLAPPED overlapped;
  ControlRequest request;
};

static_assert(offsetof(NotifyBlock, overlapped) == 0, "the OVERLAPPED opens the block");
static_assert(offsetof(NotifyBlock, request) == sizeof(OVERLAPPED), "the record follows it without a gap");
static_assert(sizeof(void*) != 8 || sizeof(NotifyBlock) == 168, "168 bytes in 64-bit code");

// The block a completed request belongs to, from the OVERLAPPED the completion names.
inline NotifyBlock* NotifyBlockOf(OVERLAPPED* overlapped) { return reinterpret_cast<NotifyBlock*>(overlapped); }

}  // namespace ruvo::devicelink
