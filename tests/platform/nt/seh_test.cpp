// Structured exception handling: a raise returns to the innermost guarded block, a filter that
// keeps searching hands it outwards, and a raise nobody handles stops the machine.
#include "kernel_fixture.h"

namespace {

using SehTest = KernelTest;

NTSTATUS Guarded(NTSTATUS raise, LONG disposition, int* handlerRuns) {
  RUVO_SEH_TRY {
    if (raise != STATUS_SUCCESS)
      ExRaiseStatus(raise);
    return STATUS_SUCCESS;
  }
  RUVO_SEH_EXCEPT(disposition) {
    ++*handlerRuns;
    return RUVO_SEH_CODE();
  }
  return STATUS_UNSUCCESSFUL;
}

TEST_F(SehTest, RaiseReachesTheInnermostHandlerThatTakesIt) {
  int inner = 0;
  int outer = 0;
  EXPECT_EQ(Guarded(STATUS_SUCCESS, EXCEPTION_EXECUTE_HANDLER, &inner), STATUS_SUCCESS);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(Guarded(STATUS_ACCESS_VIOLATION, EXCEPTION_EXECUTE_HANDLER, &inner), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(inner, 1);
  // The inner filter searches on: the outer block handles it, the inner handler never runs.
  NTSTATUS seen = STATUS_SUCCESS;
  RUVO_SEH_TRY { Guarded(STATUS_INSUFFICIENT_RESOURCES, EXCEPTION_CONTINUE_SEARCH, &inner); }
  RUVO_SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
    ++outer;
    seen = RUVO_SEH_CODE();
  }
  EXPECT_EQ(seen, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(outer, 1);
  // Every frame is off the thread again: a raise now has no handler.
  EXPECT_DEATH(ExRaiseStatus(STATUS_INVALID_PARAMETER),
               "RUVO VERIFIER: kernel exception raised with no handler.*0xC000000D");
}

TEST_F(SehTest, FailedUserMappingWithoutAGuardStopsTheMachine) {
  PVOID page = ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, RUVO_POOL_TAG('Q', 'e', 'n', '2'));
  PMDL mdl = IoAllocateMdl(page, PAGE_SIZE, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  ntemu::Process& process = kernel_->CreateProcess("client");
  ntemu::FailUserMappings(1);
  EXPECT_DEATH(process.RunInContext(
                   [&] { MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority); }),
               "RUVO VERIFIER: kernel exception raised with no handler.*0xC000009A");
  IoFreeMdl(mdl);
  ExFreePoolWithTag(page, RUVO_POOL_TAG('Q', 'e', 'n', '2'));
}

}  // namespace
