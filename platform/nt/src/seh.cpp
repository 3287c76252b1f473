// Structured exception frames: one chain per thread, innermost first (see nt/seh.h).
#include "internal.h"

using namespace ntemu::detail;

namespace {
thread_local RuvoSehFrame* t_innermost = nullptr;

std::string StatusText(NTSTATUS status) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}
}  // namespace

extern "C" {

VOID RuvoSehPush(RuvoSehFrame* Frame) {
  Frame->outer = t_innermost;
  Frame->code = STATUS_SUCCESS;
  Frame->active = TRUE;
  t_innermost = Frame;
}

VOID RuvoSehPop(RuvoSehFrame* Frame) {
  if (!Frame->active)
    return;  // a raise already took it off
  if (t_innermost != Frame)
    VerifierFail("exception frames left out of order", "frame " + AddressText(Frame));
  t_innermost = Frame->outer;
  Frame->active = FALSE;
}

BOOLEAN RuvoSehFilter(RuvoSehFrame* Frame, LONG Disposition) {
  switch (Disposition) {
    case EXCEPTION_EXECUTE_HANDLER:
      return TRUE;
    case EXCEPTION_CONTINUE_SEARCH:
      ExRaiseStatus(Frame->code);
    default:
      VerifierFail("exception filter asked to continue execution, which a raised status cannot",
                   "status " + StatusText(Frame->code));
  }
}

VOID ExRaiseStatus(NTSTATUS Status) {
  RuvoSehFrame* frame = t_innermost;
  if (frame == nullptr) {
    VerifierFail("kernel exception raised with no handler (unhandled, a bugcheck on Windows)",
                 "status " + StatusText(Status));
  }
  t_innermost = frame->outer;
  frame->active = FALSE;
  frame->code = Status;
  longjmp(frame->jump, 1);
}

}  // extern "C"
