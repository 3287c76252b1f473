// Building and destroying the per-device engine records: the composition of the engine (the
// transport with its client, the dsp engine), made at the first START and undone at REMOVE.
#include "dsp/stream_client.h"
#include "frame/device_lifecycle.h"
#include "frame/extension.h"
#include "shared/shared.h"

static VOID FreeRecords(DeviceContext* context) {
  if (context->engine != nullptr && context->engine->abandonedStreams != 0) {
    // Requests the USB stack never gave back still point at the engine and its buffers: leaving
    // them is a leak, freeing them would let the stack write into whatever is allocated there next.
    QenPrint("engine kept: %d streams still owned by the USB stack\n", context->engine->abandonedStreams);
    context->engine = nullptr;
    context->engineBuffer = nullptr;
  }
  if (context->engine != nullptr) {
    ExFreePoolWithTag(context->engine, QEN_TAG_ENGINE);
  }
  if (context->statusBlock != nullptr) {
    ExFreePoolWithTag(context->statusBlock, QEN_TAG_BUFFER);
  }
  if (context->engineBuffer != nullptr) {
    ExFreePoolWithTag(context->engineBuffer, QEN_TAG_BUFFER);
  }
  ExFreePoolWithTag(context, QEN_TAG_CONTEXT);
}

VOID QenConstructEngine(StreamEngine* engine, DeviceContext* context, PDEVICE_OBJECT functionDevice,
                        PDEVICE_OBJECT physicalDevice) {
  engine->functionDevice = functionDevice;
  engine->usbTarget = physicalDevice;
  engine->owner = context;
  engine->client = &QenEngineStreamClient;
  engine->interfaceSelection = 0x01010201u;
  engine->playbackSampleBytes = 3;
  engine->captureSampleBytes = 3;
  engine->playbackChannels = RUVO_CHANNELS_PER_DIRECTION;
  engine->captureChannels = RUVO_CHANNELS_PER_DIRECTION;
  engine->clientPlaybackChannels = RUVO_CHANNELS_PER_DIRECTION;
  engine->clientCaptureChannels = RUVO_CHANNELS_PER_DIRECTION;
  engine->playbackFrameBytes = engine->playbackSampleBytes * engine->playbackChannels;
  engine->captureFrameBytes = engine->captureSampleBytes * engine->captureChannels;
  KeInitializeSpinLock(&engine->playbackLock);
  KeInitializeSpinLock(&engine->captureLock);
  KeInitializeSpinLock(&engine->feedbackLock);
}

DeviceContext* createDevice(PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT physicalDevice, NTSTATUS* status) {
  PAGED_CODE();
  *status = STATUS_INSUFFICIENT_RESOURCES;
  auto* context =
      static_cast<DeviceContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DeviceContext), QEN_TAG_CONTEXT));
  if (context == nullptr) {
    return nullptr;
  }
  RtlZeroMemory(context, sizeof(*context));
  KeInitializeMutex(&context->engineLock, 0);
  KeInitializeSpinLock(&context->eventLock);
  context->startedFlag = 1;
  context->engine =
      static_cast<StreamEngine*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(StreamEngine), QEN_TAG_ENGINE));
  context->engineBuffer =
      static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, QEN_ENGINE_BUFFER_BYTES, QEN_TAG_BUFFER));
  // The status block has pages of its own: they are mapped into clients and must show nothing else.
  context->statusBlock =
      static_cast<StatusBlock*>(ExAllocatePoolWithTag(NonPagedPoolNx, QEN_STATUS_PAGES_BYTES, QEN_TAG_BUFFER));
  if (context->engine == nullptr || context->engineBuffer == nullptr || context->statusBlock == nullptr) {
    FreeRecords(context);
    return nullptr;
  }
  RtlZeroMemory(context->engine, sizeof(StreamEngine));
  RtlZeroMemory(context->engineBuffer, QEN_ENGINE_BUFFER_BYTES);
  RtlZeroMemory(context->statusBlock, QEN_STATUS_PAGES_BYTES);
  QenConstructEngine(context->engine, context, functionDevice, physicalDevice);
  context->engine->statusBlock = context->statusBlock;
  if (!QenRegisterDevice(context)) {
    QenPrint("too many devices\n");
    FreeRecords(context);
    return nullptr;
  }

  *status = engineStart(context->engine, FALSE);
  if (!NT_SUCCESS(*status)) {
    QenPrint("engine start failed %X\n", static_cast<ULONG>(*status));
    destroyDevice(context);
    return nullptr;
  }
  return context;
}

VOID destroyDevice(DeviceContext* context) {
  PAGED_CODE();
  if (InterlockedExchange(reinterpret_cast<volatile LONG*>(&context->tornDown), 1) != 0) {
    return;
  }
  QenLockEngine(context);
  QenEngineTeardown(context->engine);
  QenUnmapStatus(&context->panelMapping);
  QenUnmapStatus(&context->asioMapping);
  QenUnlockEngine(context);
  QenReleaseSharedBuffer();
  QenUnregisterDevice(context);
  QenForgetEventSlots(context);
  FreeRecords(context);
}
