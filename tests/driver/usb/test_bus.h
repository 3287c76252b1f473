// A small bus driver whose device stands in for the USB device's physical device object: it
// answers Plug and Play and power requests as a bus driver would, with a capabilities record that
// maps every sleep state to D3, and hands USB requests (internal device control) to the physical
// device object of the emulated interface on the stand-in USB bus.
#pragma once

#include "wdm.h"

namespace qentest {

struct BusPdoExtension {
  LONG startCount;
  LONG removeCount;
  LONG powerCount;
  NTSTATUS devicePowerStatus;  // answer to device power requests (success unless a test sets it)
  PDEVICE_OBJECT usbPdo;       // where USB requests go
  // While set, isochronous requests are kept here and never handed on, and a cancel does not
  // reach them: a USB stack that does not give requests back.
  volatile LONG holdIsochronous;
  KSPIN_LOCK heldLock;
  ULONG heldCount;
  PIRP held[64];
};

// Completes every request held so far with `status`, at DISPATCH_LEVEL as a stack would; answers
// how many there were.
ULONG CompleteHeldRequests(PDEVICE_OBJECT pdo, NTSTATUS status);

DRIVER_INITIALIZE BusDriverEntry;
PDEVICE_OBJECT CreateBusPdo(PDRIVER_OBJECT bus, const WCHAR* name, PDEVICE_OBJECT usbPdo);

}  // namespace qentest
