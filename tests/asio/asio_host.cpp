#include "asio_host.h"

#include <cstring>

namespace asiotest {

namespace {

std::vector<HostCall> g_calls;
bool g_timeInfo = false;

void BufferSwitch(LONG, ASIOBool) {}

void SampleRateDidChange(ASIOSampleRate rate) { g_calls.push_back({kRateChanged, rate}); }

LONG AsioMessage(LONG selector, LONG, void*, double*) {
  g_calls.push_back({selector, 0.0});
  return selector == kAsioSupportsTimeInfo && g_timeInfo ? 1 : 0;
}

ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, LONG, ASIOBool) { return params; }

ASIOCallbacks g_callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};

}  // namespace

ASIOCallbacks* HostCallbacks(bool supportsTimeInfo) {
  g_timeInfo = supportsTimeInfo;
  g_calls.clear();
  return &g_callbacks;
}

std::vector<HostCall>& Calls() { return g_calls; }

IASIO* CreateDriver(HRESULT* result) {
  void* driver = nullptr;
  const HRESULT created = CoCreateInstance(CLSID_RuvoAsio, nullptr, CLSCTX_INPROC_SERVER, CLSID_RuvoAsio, &driver);
  if (result != nullptr)
    *result = created;
  return static_cast<IASIO*>(driver);
}

std::string ErrorMessage(IASIO* driver) {
  char text[ASIO_ERROR_MESSAGE_BYTES * 2];
  std::memset(text, 0x5A, sizeof text);
  driver->getErrorMessage(text);
  for (size_t i = ASIO_ERROR_MESSAGE_BYTES; i < sizeof text; ++i) {
    if (text[i] != 0x5A)
      return "the driver wrote past the host's 124 bytes";
  }
  return std::string(text, strnlen(text, ASIO_ERROR_MESSAGE_BYTES));
}

}  // namespace asiotest
