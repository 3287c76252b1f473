// What the tests use as an ASIO host: the driver created by its class id through COM (the module
// is loaded from its registration, never linked), and callbacks that note what the driver asked.
#pragma once

#include <string>
#include <vector>

#include "iasiodrv.h"

namespace asiotest {

// {A45B5745-3C9D-4FFD-BCDE-10F29A329021}, as the installer registers it.
DEFINE_GUID(CLSID_RuvoAsio, 0xA45B5745, 0x3C9D, 0x4FFD, 0xBC, 0xDE, 0x10, 0xF2, 0x9A, 0x32, 0x90, 0x21);

// One call the driver made into the host: the selector of asioMessage, or kRateChanged with the rate.
struct HostCall {
  LONG selector;
  double rate;
  bool operator==(const HostCall&) const = default;
};
inline constexpr LONG kRateChanged = -1;

// The host's callbacks; what they were called with lands in Calls(). Time info is supported when
// asked for with supportsTimeInfo.
ASIOCallbacks* HostCallbacks(bool supportsTimeInfo = false);
std::vector<HostCall>& Calls();

// The driver created by class id (null when COM refuses; `result` says why).
IASIO* CreateDriver(HRESULT* result = nullptr);

// The error text the driver answers, read into a buffer larger than the host's.
std::string ErrorMessage(IASIO* driver);

}  // namespace asiotest
