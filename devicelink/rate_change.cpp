// The rate-change messages to the WaveRT driver's notification interface. The WaveRT driver reads
// only the class and command; the rates go along for whoever listens there.
#include <cstdio>
#include <memory>
#include <new>

#include "cfgmgr32.h"
#include "interface_classes.h"
#include "rate_change.h"
#include "record.h"

namespace ruvo::devicelink {

namespace {

// The present interfaces of the class as the configuration manager lists them (each path
// NUL-terminated, then one more NUL); null when the list cannot be had.
std::unique_ptr<WCHAR[]> WaveControlPaths() {
  GUID interfaceClass = GUID_DEVINTERFACE_WAVE_CONTROL;
  ULONG length = 0;
  if (CM_Get_Device_Interface_List_SizeW(&length, &interfaceClass, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
          CR_SUCCESS ||
      length == 0) {
    return nullptr;
  }
  std::unique_ptr<WCHAR[]> list(new (std::nothrow) WCHAR[length]());
  if (list == nullptr || CM_Get_Device_Interface_ListW(&interfaceClass, nullptr, list.get(), length,
                                                       CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS) {
    return nullptr;
  }
  return list;
}

// Sends command 15 or 16 (the commands share the operations' names) to the first interface listed: +0x44 the new rate, +0x48 the old one (0 for
// RateChangeEnd). Answers the u32 at +0x0C of the reply.
ULONG SendRateChange(ULONG command, ULONG newRate, ULONG oldRate, bool reportOpenFailure) {
  const std::unique_ptr<WCHAR[]> paths = WaveControlPaths();
  HANDLE device = CreateFileW(paths.get(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    if (reportOpenFailure) {
      std::printf("Failed to open device. Error %d\n", static_cast<int>(GetLastError()));
      std::fflush(stdout);
    }
    return 0;
  }
  ControlRequest request = detail::NewRequest(REQ_CLASS_INFO, command);
  request.wideMask = newRate;  // +0x44
  request.enable = oldRate;    // +0x48
  DWORD bytes = 0;
  DeviceIoControl(device, IOCTL_RUVO_NOTIFY, &request, sizeof request, &request, sizeof request, &bytes, nullptr);
  CloseHandle(device);
  return request.mapFlag;  // +0x0C
}

}  // namespace

ULONG RateChangeBegin(ULONG oldRate, ULONG newRate) {
  return SendRateChange(::RateChangeBegin, newRate, oldRate, false);
}

ULONG RateChangeEnd(ULONG newRate) { return SendRateChange(::RateChangeEnd, newRate, 0, true); }

}  // namespace ruvo::devicelink
