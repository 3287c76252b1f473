// What every part of RuvoKelMWdmRt shares: pool tags, the debugger output, pool-allocated objects,
// and the device extension of the adapter device (the port class's part, the link to the USB
// driver, the adapter).
#pragma once

#include "portcls.h"
#include "link/wave_link.h"

// Pool tags, one per purpose.
constexpr ULONG QEN_TAG_ADAPTER = RUVO_POOL_TAG('Q', 'r', 't', '0');    // adapter, subdevice records
constexpr ULONG QEN_TAG_MINIPORT = RUVO_POOL_TAG('Q', 'r', 't', '1');   // miniports, content-id arrays
constexpr ULONG QEN_TAG_STREAM = RUVO_POOL_TAG('Q', 'r', 't', '2');     // streams, format copies, event nodes
constexpr ULONG QEN_TAG_RING = RUVO_POOL_TAG('Q', 'r', 't', '3');       // frame ring storage
constexpr ULONG QEN_TAG_STRING = RUVO_POOL_TAG('Q', 'r', 't', '4');     // the registry path copy
constexpr ULONG QEN_TAG_FRAMEWORK = RUVO_POOL_TAG('S', 'y', 'A', 'u');  // what KMDF allocates for us

#define QenPrint(...) DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, __VA_ARGS__)

struct IAdapterCommon;

// The adapter device's extension: the port class's part first, then the driver's.
struct AdapterExtension {
  UCHAR portClass[PORT_CLASS_DEVICE_EXTENSION_SIZE];
  // Filled by the USB driver at start; its field at 0x34 is the endpoint-index cell while the
  // endpoints are installed (QenEndpointIndexCell).
  WaveLinkInterface link;
  // The adapter from the end of start to stop or removal, referenced; changed under adapterLock.
  IAdapterCommon* adapter;
  KSPIN_LOCK adapterLock;
};
constexpr ULONG QEN_EXTENSION_SIZE = sizeof(AdapterExtension);

inline AdapterExtension* QenExtension(PDEVICE_OBJECT device) {
  return static_cast<AdapterExtension*>(device->DeviceExtension);
}

// The endpoint index (0..2) the start sequence installs, read by the miniports as they are made.
inline volatile ULONG* QenEndpointIndexCell(AdapterExtension* extension) { return &extension->link.childIndex; }

// Objects of this driver are zero-filled pool of their class's tag. Allocation returns null on
// failure (never throws), so every creation checks it.
template <ULONG Tag>
class PoolAllocated {
 public:
  static void* operator new(size_t size, POOL_TYPE pool) noexcept {
    void* memory = ExAllocatePoolWithTag(pool, size, Tag);
    if (memory != nullptr) {
      RtlZeroMemory(memory, size);
    }
    return memory;
  }
  static void operator delete(void* memory) { ExFreePoolWithTag(memory, Tag); }
  static void operator delete(void* memory, POOL_TYPE) { ExFreePoolWithTag(memory, Tag); }
};
