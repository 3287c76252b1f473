// Requests the I/O manager sends on a file object for a caller.
#pragma once

#include <functional>

#include "internal.h"

namespace ntemu::detail {

// Fills the request's first stack location; a failure status ends the request unsent.
using RequestSetup = std::function<NTSTATUS(PIRP irp, PIO_STACK_LOCATION stack)>;

void FileInit();
PFILE_OBJECT NewFileObject(PDEVICE_OBJECT device, const std::u16string& name);
// Sends a request down the file's device stack; info.done runs once at completion.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode, const RequestSetup& setup,
                         ThreadIrpInfo info);
NTSTATUS SendFileRequestAndWait(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode, const RequestSetup& setup,
                                ULONG_PTR* information, ThreadIrpInfo info = {});
// Finishes a request that was built but never sent (a bad caller buffer).
void FailUnsentRequest(PIRP irp);

}  // namespace ntemu::detail
