// Structured exception handling as drivers write it:
//
//   __try {
//     address = MmMapLockedPagesSpecifyCache(mdl, UserMode, ...);
//   } __except (EXCEPTION_EXECUTE_HANDLER) {
//     status = GetExceptionCode();
//   }
//
// Kernel routines that raise on Windows (ExRaiseStatus, a user-mode mapping that fails) raise
// here too. This compiler has no SEH, so a guarded block registers a frame on the thread and a
// raise returns to it with longjmp; driver code has no destructors for it to skip. The filter is
// evaluated once the frame is off the thread, so a raise inside a handler goes to the next frame
// out. A raise that no frame handles is a verifier stop, as an unhandled kernel exception
// bugchecks on Windows.
#pragma once

#include <setjmp.h>

#include "nt/status.h"

#define EXCEPTION_EXECUTE_HANDLER    1
#define EXCEPTION_CONTINUE_SEARCH    0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

struct RuvoSehFrame {
  jmp_buf jump;
  RuvoSehFrame* outer;
  NTSTATUS code;
  BOOLEAN active;
};

EXTERN_C_START
NTKERNELAPI VOID RuvoSehPush(RuvoSehFrame* Frame);
NTKERNELAPI VOID RuvoSehPop(RuvoSehFrame* Frame);
// Decides a caught raise by the filter's value: TRUE runs the handler, CONTINUE_SEARCH raises the
// same code to the next frame out (and does not return).
NTKERNELAPI BOOLEAN RuvoSehFilter(RuvoSehFrame* Frame, LONG Disposition);
__attribute__((noreturn)) NTKERNELAPI VOID ExRaiseStatus(NTSTATUS Status);
EXTERN_C_END

#ifdef __cplusplus
// Keeps the frame registered for exactly the guarded block's life.
struct RuvoSehScope {
  RuvoSehFrame frame;
  RuvoSehScope() { RuvoSehPush(&frame); }
  ~RuvoSehScope() { RuvoSehPop(&frame); }
  RuvoSehScope(const RuvoSehScope&) = delete;
  RuvoSehScope& operator=(const RuvoSehScope&) = delete;
};

#define RUVO_SEH_TRY            if (RuvoSehScope ruvoSeh_; setjmp(ruvoSeh_.frame.jump) == 0)
#define RUVO_SEH_EXCEPT(filter) else if (RuvoSehFilter(&ruvoSeh_.frame, (filter)))
#define RUVO_SEH_CODE()         (ruvoSeh_.frame.code)

// The C++ runtime's own headers use the name __try for their try blocks, so the SEH spelling is
// given only to driver code (built with RUVO_DRIVER_BUILD), which includes none of them.
// (The formatter takes __except for a keyword and would split the macro from its parameter.)
// clang-format off
#ifdef RUVO_DRIVER_BUILD
#undef __try
#define __try RUVO_SEH_TRY
#define __except(filter) RUVO_SEH_EXCEPT(filter)
#define GetExceptionCode() RUVO_SEH_CODE()
#endif
// clang-format on
#endif
