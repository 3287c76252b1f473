// Which channels of which client kind are active, per direction.
#include "dsp/channels.h"

#include "dsp/blocks.h"
#include "transport/engine.h"

// The streams die out by themselves when the device stops answering (their requests are dropped
// one by one); a stream with fewer than two requests left cannot carry audio any more.
static BOOLEAN StreamsHealthy(StreamEngine* engine) {
  if (engine->playbackStream != nullptr && ReadAcquire(&engine->playbackStream->outstanding) < 2) {
    InterlockedExchange(&engine->playbackAlive, 0);
  } else if (engine->captureStream != nullptr && ReadAcquire(&engine->captureStream->outstanding) < 2) {
    InterlockedExchange(&engine->captureAlive, 0);
  }
  return ReadAcquire(&engine->playbackAlive) != 0 && ReadAcquire(&engine->captureAlive) != 0;
}

// The last channel went off: the next first channel starts from clean positions and FIFOs.
static VOID ResetAfterLastChannel(StreamEngine* engine) {
  KIRQL irql;
  QenLockStreams(engine, &irql);
  if (engine->playbackStream != nullptr) {
    engine->capturePos = 0;
    engine->playbackPos = 0;
    engine->urbCycle = 0;
    QenClearRoutingFifos(engine);
  }
  QenClearBlockFlags(engine);
  QenUnlockStreams(engine, irql);
}

// Called with the device's engine lock held: it may stop and start the streams.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    setChannelEnabled(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, BOOLEAN enable) {
  PAGED_CODE();
  if (engine == nullptr || engine->statusBlock == nullptr || kind >= RUVO_CLIENT_KINDS || direction >= QEN_DIRECTIONS ||
      channel >= RUVO_CHANNELS_PER_DIRECTION) {
    return;
  }
  const ULONG bit = 1u << channel;
  if (!enable) {
    engine->channelMask[kind][direction] &= ~bit;
    if (!anyChannelActive(engine)) {
      ResetAfterLastChannel(engine);
    }
    QenClearPeakMeters(engine);
  } else {
    BOOLEAN restart = FALSE;
    if (!StreamsHealthy(engine)) {
      stopStreaming(engine);
      restart = TRUE;
    }
    const BOOLEAN wasActive = anyChannelActive(engine);
    if (kind != RUVO_KIND_ASIO) {
      engine->channelMask[kind][direction] |= bit;
    }
    // A stream that died is brought back even when other channels were active: they would
    // otherwise stay silent until their client stops and starts again.
    if (!wasActive || restart) {
      if (!QenRunning(engine)) {
        startStreaming(engine);
      }
      QenClearBlockFlags(engine);
      engine->urbCycle = 0;
      if (!QenRunning(engine)) {
        engine->channelMask[kind][direction] &= ~bit;
      }
    }
  }
  engine->fifoWrite[kind][direction][channel] = 0;
  engine->fifoRead[kind][direction][channel] = 0;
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

ULONG QenQueryActive(const StreamEngine* engine, ULONG kind, LONG direction) {
  if (kind < RUVO_CLIENT_KINDS) {
    return KindActive(engine, kind, direction) ? 1 : 0;
  }
  for (ULONG k = 0; k < RUVO_CLIENT_KINDS; ++k) {
    if (KindActive(engine, k, -1))
      return k + 1;
  }
  return 0;
}

VOID QenClearBlockFlags(StreamEngine* engine) {
  engine->blockReady = 0;
  engine->needData = 0;
}
