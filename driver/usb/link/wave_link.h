// The direct-call link that the WaveRT driver obtains on the child device with QUERY_INTERFACE,
// the standard bus interface the child answers beside it, and the period callbacks the playback and
// capture completions drive. The commands and their records are shared with the WaveRT driver
// (common/link_request.h).
#pragma once

#include "frame/extension.h"
#include "link_request.h"

struct DeviceContext;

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

// Answers QUERY_INTERFACE for the link type and for the standard bus interface, completes the
// request and gives the status it completed with (the request itself may be gone by then): TRUE.
// Other types: FALSE, the request is untouched.
BOOLEAN QenChildQueryInterface(ChildExtension* cx, PIRP irp, NTSTATUS* status);

// Fills the standard bus interface (its GetDmaAdapter hands out the emulated DMA adapter) and
// completes the request (dma_adapter.cpp).
NTSTATUS QenAnswerBusInterface(ChildExtension* cx, PIRP irp);

// The link's one entry point. Reading commands (LINK_GET_STATE, LINK_GET_PERIOD,
// LINK_GET_RESERVED, LINK_GET_CHANNEL_COUNTS, LINK_GET_SAMPLE_BITS, LINK_POLL_STARTED) take no lock
// and may be called at DISPATCH_LEVEL; the configuration commands at PASSIVE_LEVEL only. The WaveRT
// driver does not look at the result; it says whether the command was carried out.
WAVE_LINK_CALL WaveLinkCall;

// Counts the frames the next playback request will carry towards the registered period of every
// playback endpoint and calls back those whose period is complete. Called by the playback
// completion with playbackLock held.
_IRQL_requires_(DISPATCH_LEVEL) VOID QenLinkPeriodElapsed(DeviceContext* context, ULONG framesNext);
// The same for every capture endpoint, with the frames just delivered to the capture rings. Called
// by the capture completion with captureLock held.
_IRQL_requires_(DISPATCH_LEVEL) VOID QenLinkCapturePeriodElapsed(DeviceContext* context, ULONG framesDelivered);
