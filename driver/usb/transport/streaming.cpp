// Engine start, streaming start and stop, and teardown: the bookkeeping that needs no USB traffic.
// The USB side (descriptors, configuration and interface selection, the isochronous requests on
// the three pipes and their completion routines) is added with the isochronous transport.
#include "transport/engine.h"

static VOID DeriveStatusFromSettings(StreamEngine* engine, MixerSettings* loaded) {
  if (!isLegalRate(loaded->rate)) {
    loaded->rate = 48000;
  }
  if (loaded->bufferFrames < 32 || loaded->bufferFrames > 2048) {
    loaded->bufferFrames = 256;
  }
  if (loaded->urbCount < 2 || loaded->urbCount > 9) {
    loaded->urbCount = 4;
  }
  StatusBlock* block = engine->statusBlock;
  block->sampleRate = loaded->rate;
  block->blockFrames = loaded->bufferFrames;
  block->playbackUrbCount = loaded->urbCount;
  block->metersEnabled = loaded->metersOn;
}

static NTSTATUS AllocateFeedbackSlots(StreamEngine* engine) {
  if (engine->feedbackSlots != nullptr) {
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

NTSTATUS engineStart(StreamEngine* engine, BOOLEAN restart) {
  NTSTATUS status;
  if (!restart) {
    // The transport adds here: the device and configuration descriptors, the string descriptors
    // and the configuration selection with the pipe list.
    auto* loaded = static_cast<MixerSettings*>(ExAllocatePoolWithTag(PagedPool, sizeof(MixerSettings), QEN_TAG_SETTINGS));
    if (loaded == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    loadSettings(engine, loaded);
    DeriveStatusFromSettings(engine, loaded);
    for (ULONG i = 0; i < QEN_TRANSFER_BUFFERS; ++i) {
      engine->transferBuffers[i] = engine->owner->engineBuffer + i * QEN_TRANSFER_BUFFER_BYTES;
    }
    status = AllocateFeedbackSlots(engine);
    if (NT_SUCCESS(status)) {
      applySettings(engine, loaded);
    }
    ExFreePoolWithTag(loaded, QEN_TAG_SETTINGS);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    // The routing FIFOs are allocated here with the sample blocks and routing.
  } else {
    status = AllocateFeedbackSlots(engine);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    applySettings(engine, &engine->settings);
  }
  return startStreaming(engine);
}

NTSTATUS configureStreams(StreamEngine* engine) {
  // The transport computes here the packet count per request, the packet schedule and the block
  // rings for the current rate and period.
  UNREFERENCED_PARAMETER(engine);
  return STATUS_SUCCESS;
}

NTSTATUS startStreaming(StreamEngine* engine) {
  if (engine->running) {
    stopStreaming(engine);
  }
  const NTSTATUS status = configureStreams(engine);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (engine->statusBlock != nullptr) {
    engine->statusBlock->asioActivity = 0;
  }
  // The transport adds here: interface selection, the device rate, and the requests on the three
  // pipes; `running` becomes 1 only when they are in flight.
  return STATUS_SUCCESS;
}

VOID stopStreaming(StreamEngine* engine) {
  // The transport adds here: cancelling each stream's requests and waiting for them to drain.
  engine->running = 0;
  engine->playbackAlive = 0;
  engine->captureAlive = 0;
  if (engine->statusBlock != nullptr) {
    engine->statusBlock->asioActivity = 0;
  }
}

VOID engineTeardown(StreamEngine* engine) {
  if (engine == nullptr) {
    return;
  }
  stopStreaming(engine);
  // The transport adds here: deconfiguring the device and freeing the descriptors, interface
  // copies and the request pools.
  saveSettings(engine);
  if (engine->feedbackSlots != nullptr) {
    ExFreePoolWithTag(engine->feedbackSlots, QEN_TAG_FEEDBACK);
    engine->feedbackSlots = nullptr;
  }
}
