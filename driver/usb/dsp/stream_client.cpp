// The engine's side of the streaming path (see dsp/stream_client.h).
#include "dsp/stream_client.h"

#include "dsp/blocks.h"
#include "dsp/client_rings.h"
#include "frame/extension.h"
#include "link/wave_link.h"
#include "shared/shared.h"

static VOID PreparePlayback(StreamEngine* engine, QenRequest* request) {
  QenProducePlaybackBlocks(engine, request);
  packPlayback(engine, request);
}

// The WaveRT side's period clock counts the frames scheduled for the next request.
static VOID PlaybackAdvanced(StreamEngine* engine, const QenRequest* request) {
  QenLinkPeriodElapsed(engine->owner, request->framesNext);
}

static VOID RetireCapture(StreamEngine* engine, const QenRequest* request) {
  unpackCapture(engine, request);
  const ULONG blocks = processCaptureBlocks(engine);
  QenNotifyPeriod(QenFunction(engine->functionDevice), engine, blocks);
  QenLinkCapturePeriodElapsed(engine->owner, blocks * QenBlockFrames(engine));
}

const QenStreamClient QenEngineStreamClient = {PreparePlayback,        PlaybackAdvanced,       RetireCapture,
                                               QenConfigureBlockRings, QenResetBlockPositions, QenClearStreamPositions,
                                               QenClearPeakMeters};
