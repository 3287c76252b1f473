// Which channels of which client kind are active, per direction.
#include "dsp/channels.h"

VOID setChannelEnabled(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, BOOLEAN enable) {
  if (engine == nullptr || kind >= RUVO_CLIENT_KINDS || direction >= QEN_DIRECTIONS ||
      channel >= RUVO_CHANNELS_PER_DIRECTION) {
    return;
  }
  if (enable) {
    engine->channelMask[kind][direction] |= 1u << channel;
  } else {
    engine->channelMask[kind][direction] &= ~(1u << channel);
  }
  // The sample-block issue adds here the ring resets of a newly enabled channel and the restart
  // of a stream that has died out.
}

static BOOLEAN KindActive(const StreamEngine* engine, ULONG kind, LONG direction) {
  const ULONG bits = (1u << RUVO_CHANNELS_PER_DIRECTION) - 1;
  if (direction < 0) {
    return ((engine->channelMask[kind][0] | engine->channelMask[kind][1]) & bits) != 0;
  }
  if (direction >= static_cast<LONG>(QEN_DIRECTIONS)) {
    return FALSE;
  }
  return (engine->channelMask[kind][direction] & bits) != 0;
}

BOOLEAN anyChannelActive(const StreamEngine* engine) {
  for (ULONG kind = 0; kind < RUVO_CLIENT_KINDS; ++kind) {
    if (KindActive(engine, kind, -1))
      return TRUE;
  }
  return FALSE;
}

ULONG queryActive(const StreamEngine* engine, ULONG kind, LONG direction) {
  if (kind < RUVO_CLIENT_KINDS) {
    return KindActive(engine, kind, direction) ? 1 : 0;
  }
  for (ULONG k = 0; k < RUVO_CLIENT_KINDS; ++k) {
    if (KindActive(engine, k, -1))
      return k + 1;
  }
  return 0;
}

VOID clearBlockFlags(StreamEngine* engine) {
  engine->blockReady = 0;
  engine->needData = 0;
}
