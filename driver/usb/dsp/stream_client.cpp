// The engine's side of the streaming path (see dsp/stream_client.h).
#include "dsp/stream_client.h"

#include "dsp/blocks.h"
#include "frame/extension.h"
#include "shared/shared.h"

static VOID PreparePlayback(StreamEngine* engine, QenRequest* request) {
  producePlaybackBlocks(engine, request);
  packPlayback(engine, request);
}

static VOID RetireCapture(StreamEngine* engine, const QenRequest* request) {
  unpackCapture(engine, request);
  const ULONG blocks = processCaptureBlocks(engine);
  QenNotifyPeriod(QenFunction(engine->functionDevice), engine, blocks);
}

const QenStreamClient QenEngineStreamClient = {PreparePlayback, RetireCapture};
