// The test driver's objects: pool allocation with the driver's tag, and its miniports' creation.
#pragma once

#include "test_wavert.h"
#include "wdm.h"

constexpr ULONG kTestTag = RUVO_POOL_TAG('T', 'w', 'r', '1');

// Objects live in the driver's non-paged pool, zero-filled.
class PoolObject {
 public:
  static void* operator new(size_t size, POOL_TYPE pool, ULONG tag) {
    void* p = ExAllocatePoolWithTag(pool, size, tag);
    if (p != nullptr)
      RtlZeroMemory(p, size);
    return p;
  }
  static void operator delete(void* p) { ExFreePoolWithTag(p, kTestTag); }
  static void operator delete(void* p, POOL_TYPE, ULONG) { ExFreePoolWithTag(p, kTestTag); }
  virtual ~PoolObject() = default;
};

// Reference counting for the objects below (none is aggregated).
#define TEST_IMPLEMENT_REFCOUNT                                                   \
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); } \
  STDMETHODIMP_(ULONG) Release() override {                                       \
    const LONG left = InterlockedDecrement(&refs_);                               \
    if (left == 0)                                                                \
      delete this;                                                                \
    return static_cast<ULONG>(left);                                              \
  }                                                                               \
  volatile LONG refs_ = 1

NTSTATUS CreateTopologyMiniport(PUNKNOWN* miniport);
NTSTATUS CreateWaveMiniport(PUNKNOWN* miniport);
NTSTATUS CreateTestStream(PPORTWAVERTSTREAM portStream, PMINIPORTWAVERTSTREAM* stream);

// The driver's switches and the device's interrupt (test_wavert_stream.cpp).
extern volatile ULONG g_misbehaviour;
extern volatile ULONG g_positionStep;  // bytes; 0: the position moves frame by frame
void WriteIntoPortClassExtension();
