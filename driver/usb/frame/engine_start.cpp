// Engine start (first start at START, restart on the way back to D0) and engine teardown.
#include "dsp/blocks.h"
#include "frame/device_lifecycle.h"
#include "transport/engine.h"
#include "clock/clock.h"
#include "settings/settings.h"
#include "transport/iso_stream.h"
#include "transport/usb_requests.h"

static VOID DeriveStatusFromSettings(StreamEngine* engine, MixerSettings* loaded) {
  if (!QenIsLegalRate(loaded->rate)) {
    loaded->rate = QEN_DEFAULT_RATE;
  }
  if (loaded->bufferFrames < QEN_MIN_BLOCK_FRAMES || loaded->bufferFrames > QEN_MAX_BLOCK_FRAMES) {
    loaded->bufferFrames = QEN_DEFAULT_BLOCK_FRAMES;
  }
  if (loaded->urbCount < QEN_MIN_PLAYBACK_REQUESTS || loaded->urbCount > QEN_MAX_PLAYBACK_REQUESTS) {
    loaded->urbCount = QEN_DEFAULT_PLAYBACK_REQUESTS;
  }
  StatusBlock* block = engine->statusBlock;
  block->sampleRate = loaded->rate;
  block->blockFrames = loaded->bufferFrames;
  block->playbackUrbCount = loaded->urbCount;
  block->metersEnabled = loaded->metersOn;
}

static NTSTATUS AllocateFeedbackSlots(StreamEngine* engine) {
  // Requests of an abandoned stream may still read into the old slots: those are left to them.
  if (engine->feedbackSlots != nullptr && engine->abandonedStreams == 0) {
    ExFreePoolWithTag(engine->feedbackSlots, QEN_TAG_FEEDBACK);
  }
  engine->feedbackSlots = static_cast<ULONG*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, QEN_FEEDBACK_REQUESTS * sizeof(ULONG), QEN_TAG_FEEDBACK));
  if (engine->feedbackSlots == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(engine->feedbackSlots, QEN_FEEDBACK_REQUESTS * sizeof(ULONG));
  return STATUS_SUCCESS;
}

static VOID CarveTransferBuffers(StreamEngine* engine) {
  for (ULONG i = 0; i < QEN_TRANSFER_BUFFERS; ++i) {
    engine->transferBuffers[i] = engine->owner->engineBuffer + i * QEN_TRANSFER_BUFFER_BYTES;
  }
}

static NTSTATUS FirstStart(StreamEngine* engine) {
  NTSTATUS status = QenReadDeviceDescriptors(engine);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  status = QenSelectConfiguration(engine);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  auto* loaded = static_cast<MixerSettings*>(ExAllocatePoolWithTag(PagedPool, sizeof(MixerSettings), QEN_TAG_SETTINGS));
  if (loaded == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  loadSettings(engine, loaded);
  DeriveStatusFromSettings(engine, loaded);
  CarveTransferBuffers(engine);
  status = AllocateFeedbackSlots(engine);
  if (NT_SUCCESS(status)) {
    applySettings(engine, loaded);
    status = QenAllocateRoutingFifos(engine);
  }
  ExFreePoolWithTag(loaded, QEN_TAG_SETTINGS);
  return status;
}

NTSTATUS engineStart(StreamEngine* engine, BOOLEAN restart) {
  PAGED_CODE();
  NTSTATUS status;
  if (!restart) {
    status = FirstStart(engine);
  } else {
    // The feedback requests of a stream still standing read into the old slots: that stream
    // stops before they go.
    stopStreaming(engine);
    status = AllocateFeedbackSlots(engine);
    if (NT_SUCCESS(status)) {
      applySettings(engine, &engine->settings);
    }
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return startStreaming(engine);
}

VOID QenEngineTeardown(StreamEngine* engine) {
  PAGED_CODE();
  if (engine == nullptr) {
    return;
  }
  stopStreaming(engine);
  // A moment for the bus to finish with the last requests; a busy wait, as this may run where
  // nothing else moves the clock.
  KeStallExecutionProcessor(1000);
  QenDeconfigureDevice(engine);
  saveSettings(engine);
  QenFreeRequestPools(engine);
  QenFreeBlockMemory(engine);
  if (engine->feedbackSlots != nullptr && engine->abandonedStreams == 0) {
    ExFreePoolWithTag(engine->feedbackSlots, QEN_TAG_FEEDBACK);
  }
  engine->feedbackSlots = nullptr;
}
