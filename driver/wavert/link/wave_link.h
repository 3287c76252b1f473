// The WaveRT driver's side of the direct-call link to the USB driver: the interface record the
// USB driver fills at QUERY_INTERFACE, and the commands this driver sends through it. The
// commands and their records are shared with the USB driver (common/link_request.h); the
// interface record is the USB driver's 64-byte layout, checked here field by field.
//
// Every call goes through a WaveLink (a copy of the function and its context). The configuration
// commands run at PASSIVE_LEVEL; LINK_GET_STATE and LINK_GET_PERIOD only read and may be sent up
// to DISPATCH_LEVEL, but never while a stream's position lock is held.
#pragma once

#include "wdm.h"
#include "link_request.h"
#include "link_ring.h"

// The query-interface type of the link (the USB driver's device interface class has the same value).
DEFINE_GUID(GUID_WAVE_LINK, 0xB3EF9474, 0x7407, 0x4116, 0x95, 0x2C, 0xFF, 0x92, 0x10, 0xAF, 0x14, 0x74);

typedef NTSTATUS WAVE_LINK_CALL(PVOID linkContext, ULONG command, LinkRequest* request);

struct WaveLinkInterface {
  USHORT Size;  // 64
  USHORT Version;
  ULONG reserved04;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;      // never called by this driver
  PINTERFACE_DEREFERENCE InterfaceDereference;  // never called by this driver
  WAVE_LINK_CALL* WaveLinkCall;
  PVOID linkContext;
  ULONG reserved30;
  ULONG childIndex;  // reused as the endpoint-index cell during start
  ULONG startRate;
  ULONG one;
};
static_assert(sizeof(WaveLinkInterface) == 64, "WaveLinkInterface is 64 bytes");
static_assert(offsetof(WaveLinkInterface, Context) == 0x08 && offsetof(WaveLinkInterface, InterfaceReference) == 0x10 &&
                  offsetof(WaveLinkInterface, InterfaceDereference) == 0x18 &&
                  offsetof(WaveLinkInterface, WaveLinkCall) == 0x20 &&
                  offsetof(WaveLinkInterface, linkContext) == 0x28 && offsetof(WaveLinkInterface, childIndex) == 0x34 &&
                  offsetof(WaveLinkInterface, startRate) == 0x38,
              "the USB driver's layout");

// What a component keeps of the link: the function and its first argument. Both set, or no link.
struct WaveLink {
  WAVE_LINK_CALL* call;
  PVOID context;
};

inline WaveLink QenWaveLinkOf(const WaveLinkInterface* link) { return WaveLink{link->WaveLinkCall, link->linkContext}; }
inline BOOLEAN QenLinkPresent(const WaveLink* link) { return link->call != nullptr && link->context != nullptr; }

// Asks the USB driver, below this driver's own stack, for the link; fills `link` (64 bytes).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QenQueryWaveLink(PDEVICE_OBJECT functionalDevice, WaveLinkInterface* link);

// The device's current rate in Hz, 0 while the USB driver has no engine.
ULONG QenLinkCurrentRate(const WaveLink* link);
// The USB driver's period in frames.
ULONG QenLinkPeriodFrames(const WaveLink* link);

// An endpoint's channel pair: direction (0 render, 1 capture), endpoint index, the wave pin.
struct LinkEndpoint {
  ULONG direction;
  ULONG endpointIndex;
  ULONG pin;
  ULONG channels;
};

_IRQL_requires_max_(PASSIVE_LEVEL) VOID QenLinkStartChannels(const WaveLink* link, const LinkEndpoint* endpoint);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID QenLinkStopChannels(const WaveLink* link, const LinkEndpoint* endpoint);
// Hands `ring` over for the endpoint; null withdraws it.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    QenLinkSetRing(const WaveLink* link, const LinkEndpoint* endpoint, LinkRing* ring);
// Registers `callback` with `context` every `periodFrames`; a null callback withdraws it.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    QenLinkSetNotify(const WaveLink* link, const LinkEndpoint* endpoint, ULONG periodFrames,
                     LinkPeriodCallback* callback, PVOID context);
