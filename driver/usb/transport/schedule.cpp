// The playback packet schedule.
#include "transport/schedule.h"

VOID QenResetPlaybackSchedule(StreamEngine* engine, ULONG rate) {
  engine->baseFrames = rate / QEN_MICROFRAMES_PER_SECOND;
  engine->remainderHz = rate % QEN_MICROFRAMES_PER_SECOND;
  engine->lastFeedback = 0;
  engine->scheduleAccumulator = 0;
  QenScheduleNextUrb(engine);
}

// The feedback completion changes base and remainder under its own lock while the playback side
// reads them under playbackLock: each is read and written whole, and a change shows from the next
// packet on.
ULONG nextPacketFrames(StreamEngine* engine) {
  const ULONG before = engine->scheduleAccumulator;
  const ULONG remainder = ReadULongAcquire(&engine->remainderHz);
  ULONG extra = 0;
  if (before < QEN_MICROFRAMES_PER_SECOND) {
    engine->scheduleAccumulator = before + remainder;
  } else {
    engine->scheduleAccumulator = before + remainder - QEN_MICROFRAMES_PER_SECOND;
    extra = 1;
  }
  return ReadULongAcquire(&engine->baseFrames) + extra;
}

VOID QenScheduleNextUrb(StreamEngine* engine) {
  ULONG total = 0;
  for (ULONG i = 0; i < engine->packetsPerUrb && i < QEN_MAX_PACKETS; ++i) {
    engine->nextPacketFrames[i] = nextPacketFrames(engine);
    total += engine->nextPacketFrames[i];
  }
  engine->nextUrbFrames = total;
}

VOID QenAdoptFeedback(StreamEngine* engine, ULONG value, ULONG maxPacketBytes) {
  if (value == engine->lastFeedback) {
    return;
  }
  const ULONG64 hz = (static_cast<ULONG64>(value) * QEN_MICROFRAMES_PER_SECOND) >> 16;
  // A packet carries at most base + 1 frames; a value beyond what the pipe's packets and the
  // transfer buffer can carry would make requests overrun their buffer, so it is not believed.
  const ULONG64 largestPacket = (hz / QEN_MICROFRAMES_PER_SECOND + 1) * engine->playbackFrameBytes;
  if (largestPacket > maxPacketBytes || largestPacket * engine->packetsPerUrb > QEN_TRANSFER_BUFFER_BYTES) {
    return;
  }
  WriteULongRelease(&engine->baseFrames, static_cast<ULONG>(hz / QEN_MICROFRAMES_PER_SECOND));
  WriteULongRelease(&engine->remainderHz, static_cast<ULONG>(hz % QEN_MICROFRAMES_PER_SECOND));
  engine->lastFeedback = value;
}
