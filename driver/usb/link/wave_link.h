// The direct-call link that the WaveRT driver obtains on the child device with QUERY_INTERFACE.
#pragma once

#include "frame/extension.h"

struct LinkRequest;
typedef NTSTATUS WAVE_LINK_CALL(PVOID linkContext, ULONG command, LinkRequest* request);

// 64 bytes, filled by this driver for the WaveRT driver.
struct WaveLinkInterface {
  USHORT Size;     // 64
  USHORT Version;  // 1
  ULONG reserved04;
  PVOID Context;  // the parent's FunctionExtension
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  WAVE_LINK_CALL* WaveLinkCall;
  PVOID linkContext;  // the parent's DeviceContext
  ULONG reserved30;
  ULONG childIndex;
  ULONG startRate;
  ULONG one;
};
static_assert(sizeof(WaveLinkInterface) == 64, "WaveLinkInterface is 64 bytes");
static_assert(offsetof(WaveLinkInterface, WaveLinkCall) == 0x20, "WaveLinkCall at 0x20");
static_assert(offsetof(WaveLinkInterface, childIndex) == 0x34, "child index at 0x34");

// Answers QUERY_INTERFACE for the link type (and completes the request): TRUE. Other types: FALSE,
// the request is untouched.
BOOLEAN QenChildQueryInterface(ChildExtension* cx, PIRP irp);

WAVE_LINK_CALL WaveLinkCall;
