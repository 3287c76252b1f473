// The link's reading commands. The WaveRT driver asks for the period from its position queries,
// which may run at DISPATCH_LEVEL: nothing here waits, takes a lock or touches paged memory, and
// each command writes only its own fields of the caller's record.
#include "clock/clock.h"
#include "link/link_commands.h"

NTSTATUS QenLinkGetState(const DeviceContext* context, LinkStateRecord* state) {
  const BOOLEAN known = QenLinkHasEngine(context) && context->statusBlock != nullptr;
  state->rate = known ? context->statusBlock->sampleRate : 0;
  state->zero08 = 0;
  state->zero04 = 0;
  return STATUS_SUCCESS;
}

NTSTATUS QenLinkGetPeriod(const DeviceContext* context, LinkValueRecord* period) {
  // QenCurrentBufferSize answers B, 256 without a status block and 0 without an engine.
  period->value = context != nullptr ? QenCurrentBufferSize(context) : 0;
  return STATUS_SUCCESS;
}

NTSTATUS QenLinkGetReserved(const DeviceContext* context, LinkStateRecord* state) {
  if (!QenLinkHasEngine(context)) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  state->zero08 = 0;
  return STATUS_SUCCESS;
}

NTSTATUS QenLinkGetChannelCounts(const DeviceContext* context, LinkPairRecord* counts) {
  if (!QenLinkHasEngine(context)) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  counts->playback = RUVO_CHANNELS_PER_DIRECTION;
  counts->capture = RUVO_CHANNELS_PER_DIRECTION;
  return STATUS_SUCCESS;
}

NTSTATUS QenLinkGetSampleBits(const DeviceContext* context, LinkPairRecord* bits) {
  if (!QenLinkHasEngine(context)) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Inside the engine every sample is a 32-bit word, whatever the wire carries.
  bits->playback = 32;
  bits->capture = 32;
  return STATUS_SUCCESS;
}

NTSTATUS QenLinkPollStarted(DeviceContext* context, LinkValueRecord* started) {
  if (!QenLinkHasEngine(context)) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Read and cleared in one step: two callers never both see the start.
  started->value =
      static_cast<uint32_t>(InterlockedExchange(reinterpret_cast<volatile LONG*>(&context->startedFlag), 0));
  return STATUS_SUCCESS;
}

NTSTATUS QenLinkRegister(const DeviceContext* context, ULONG command, const LinkRequest* request) {
  if (!QenLinkHasEngine(context)) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Accepted for the record's sake: the WaveRT driver does not send these, and streaming does not
  // depend on them.
  if (command == LINK_REGISTER_BUFFER) {
    const LinkBufferRecord buffer = request->buffer;
    const BOOLEAN inRange = buffer.direction < QEN_DIRECTIONS && buffer.endpoint < LINK_REGISTER_ENDPOINTS &&
                            buffer.slot < LINK_REGISTER_SLOTS;
    return inRange ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  return request->stream.stream < LINK_REGISTER_STREAMS ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
