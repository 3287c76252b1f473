// The test in-process server's class and interface, as a host and the server both see them.
#pragma once

#include "objbase.h"

// {5C7A1E22-8F3B-4D61-A0C4-19E6B2D7F318}
DEFINE_GUID(CLSID_RuvoTestCounter, 0x5c7a1e22, 0x8f3b, 0x4d61, 0xa0, 0xc4, 0x19, 0xe6, 0xb2, 0xd7, 0xf3, 0x18);
// {0E4D9B71-2C55-4A8E-9F03-7B1A6C2E5D40}
DEFINE_GUID(IID_ITestCounter, 0x0e4d9b71, 0x2c55, 0x4a8e, 0x9f, 0x03, 0x7b, 0x1a, 0x6c, 0x2e, 0x5d, 0x40);

// A counter: Increment adds one, Value tells it.
struct ITestCounter : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Increment() = 0;
  virtual ULONG STDMETHODCALLTYPE Value() = 0;

 protected:
  ~ITestCounter() = default;
};
