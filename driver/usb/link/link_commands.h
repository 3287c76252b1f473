// The link's commands, one routine each; WaveLinkCall (wave_link.cpp) picks the routine by code.
#pragma once

#include "link/wave_link.h"
#include "transport/device_context.h"

// Reading commands (link_readers.cpp): no lock, non-paged data only, any IRQL up to DISPATCH_LEVEL.
// Without an engine LINK_GET_STATE and LINK_GET_PERIOD answer 0; the others change nothing.
NTSTATUS QenLinkGetState(const DeviceContext* context, LinkStateRecord* state);
NTSTATUS QenLinkGetPeriod(const DeviceContext* context, LinkValueRecord* period);
NTSTATUS QenLinkGetReserved(const DeviceContext* context, LinkStateRecord* state);
NTSTATUS QenLinkGetChannelCounts(const DeviceContext* context, LinkPairRecord* counts);
NTSTATUS QenLinkGetSampleBits(const DeviceContext* context, LinkPairRecord* bits);
NTSTATUS QenLinkPollStarted(DeviceContext* context, LinkValueRecord* started);
// LINK_REGISTER_BUFFER and LINK_REGISTER_STREAM: checked and accepted, without effect.
NTSTATUS QenLinkRegister(const DeviceContext* context, ULONG command, const LinkRequest* request);

// Configuration commands (link_commands.cpp): LINK_START_CHANNELS, LINK_STOP_CHANNELS,
// LINK_SET_FORMAT, LINK_SET_RATE, LINK_SET_RING and LINK_SET_NOTIFY, one at a time per device
// under the engine lock, as the control commands are.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    QenLinkConfigure(DeviceContext* context, ULONG command, LinkRequest* request);

inline BOOLEAN QenLinkHasEngine(const DeviceContext* context) {
  return context != nullptr && context->engine != nullptr ? TRUE : FALSE;
}
