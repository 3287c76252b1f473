// The child's standard bus interface and the DMA adapter it hands out. The audio port driver asks
// the bus of every audio device for an adapter; this bus has no DMA, so the adapter gives out
// plain non-paged memory (logical address 0) for common buffers and map registers and answers the
// scatter/gather operations with nothing. One adapter serves the whole driver.
#include <wdmguid.h>

#include "link/wave_link.h"

// The operations table as far as Size 0x118 reaches. Windows headers of different versions declare
// DMA_OPERATIONS with more or fewer members, so the table has storage of its own of that size and
// every member past the ones set below is null.
#define QEN_DMA_OPERATIONS_BYTES 0x118u
// Map registers the adapter offers (GetDmaAdapter) and the most one channel may take.
#define QEN_DMA_MAP_REGISTERS 256u

union QenDmaOperations {
  DMA_OPERATIONS operations;
  UCHAR bytes[QEN_DMA_OPERATIONS_BYTES];
};
static_assert(sizeof(QenDmaOperations) >= QEN_DMA_OPERATIONS_BYTES, "room for the whole table");

struct QenDmaAdapter {
  DMA_ADAPTER adapter;
  PVOID volatile commonBuffer;   // the last common buffer handed out, until it is freed
  PVOID volatile channelMemory;  // map registers of the channel its routine kept (KeepObject)
};

static VOID PutDmaAdapter(PDMA_ADAPTER) {}

static PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN);
static VOID FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID virtualAddress, BOOLEAN);
static NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER, PDEVICE_OBJECT device, ULONG registers, PDRIVER_CONTROL routine,
                                       PVOID context);
static VOID FreeAdapterChannel(PDMA_ADAPTER);
static VOID FreeMapRegisters(PDMA_ADAPTER, PVOID base, ULONG);

static BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN) { return TRUE; }

static PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN) {
  PHYSICAL_ADDRESS none;
  none.QuadPart = 0;
  return none;
}

static ULONG GetDmaAlignment(PDMA_ADAPTER) { return 0; }

static ULONG ReadDmaCounter(PDMA_ADAPTER) { return 0; }

static NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                                     BOOLEAN) {
  return 0;
}

static VOID PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, BOOLEAN) {}

static NTSTATUS CalculateScatterGatherList(PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG) { return 0; }

static NTSTATUS BuildScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                                       BOOLEAN, PVOID, ULONG) {
  return 0;
}

static NTSTATUS BuildMdlFromScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, PMDL, PMDL*) { return 0; }

// Built at compile time (a kernel image runs no static constructors); members not set stay null.
static constexpr QenDmaOperations MakeOperations() {
  QenDmaOperations table{};
  DMA_OPERATIONS& ops = table.operations;
  ops.Size = QEN_DMA_OPERATIONS_BYTES;
  ops.PutDmaAdapter = PutDmaAdapter;
  ops.AllocateCommonBuffer = AllocateCommonBuffer;
  ops.FreeCommonBuffer = FreeCommonBuffer;
  ops.AllocateAdapterChannel = AllocateAdapterChannel;
  ops.FlushAdapterBuffers = FlushAdapterBuffers;
  ops.FreeAdapterChannel = FreeAdapterChannel;
  ops.FreeMapRegisters = FreeMapRegisters;
  ops.MapTransfer = MapTransfer;
  ops.GetDmaAlignment = GetDmaAlignment;
  ops.ReadDmaCounter = ReadDmaCounter;
  ops.GetScatterGatherList = GetScatterGatherList;
  ops.PutScatterGatherList = PutScatterGatherList;
  ops.CalculateScatterGatherList = CalculateScatterGatherList;
  ops.BuildScatterGatherList = BuildScatterGatherList;
  ops.BuildMdlFromScatterGatherList = BuildMdlFromScatterGatherList;
  return table;
}

static constinit QenDmaOperations g_dmaOperations = MakeOperations();

static constinit QenDmaAdapter g_dmaAdapter = {{1, sizeof(DMA_ADAPTER), &g_dmaOperations.operations}, nullptr, nullptr};

static PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN) {
  if (logicalAddress != nullptr) {
    logicalAddress->QuadPart = 0;
  }
  if (length == 0) {
    return nullptr;
  }
  PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, length, QEN_TAG_DMA);
  if (buffer != nullptr) {
    RtlZeroMemory(buffer, length);
    InterlockedExchangePointer(&g_dmaAdapter.commonBuffer, buffer);
  }
  return buffer;
}

static VOID FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID virtualAddress, BOOLEAN) {
  if (virtualAddress == nullptr) {
    return;
  }
  InterlockedCompareExchangePointer(&g_dmaAdapter.commonBuffer, nullptr, virtualAddress);
  ExFreePoolWithTag(virtualAddress, QEN_TAG_DMA);
}

// The channel's memory is given to the routine as its map-register base. What the routine answers
// decides who frees it, as on Windows: KeepObject keeps the channel until FreeAdapterChannel,
// DeallocateObjectKeepRegisters leaves the registers to FreeMapRegisters, DeallocateObject
// releases both at once. One channel at a time: a second request while one is kept is refused
// (Windows would queue it; nothing here can wait).
static NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER, PDEVICE_OBJECT device, ULONG registers, PDRIVER_CONTROL routine,
                                       PVOID context) {
  if (registers == 0 || registers > QEN_DMA_MAP_REGISTERS) {
    return STATUS_UNSUCCESSFUL;
  }
  if (device == nullptr || routine == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, static_cast<SIZE_T>(registers) * PAGE_SIZE, QEN_TAG_DMA);
  if (memory == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  if (InterlockedCompareExchangePointer(&g_dmaAdapter.channelMemory, memory, nullptr) != nullptr) {
    ExFreePoolWithTag(memory, QEN_TAG_DMA);
    return STATUS_UNSUCCESSFUL;
  }
  const IO_ALLOCATION_ACTION action = routine(device, device->CurrentIrp, memory, context);
  if (action != KeepObject) {
    InterlockedCompareExchangePointer(&g_dmaAdapter.channelMemory, nullptr, memory);
    if (action == DeallocateObject) {
      ExFreePoolWithTag(memory, QEN_TAG_DMA);
    }
  }
  return STATUS_SUCCESS;
}

static VOID FreeAdapterChannel(PDMA_ADAPTER) {
  PVOID memory = InterlockedExchangePointer(&g_dmaAdapter.channelMemory, nullptr);
  if (memory != nullptr) {
    ExFreePoolWithTag(memory, QEN_TAG_DMA);
  }
}

static VOID FreeMapRegisters(PDMA_ADAPTER, PVOID base, ULONG) {
  if (base == nullptr) {
    return;
  }
  InterlockedCompareExchangePointer(&g_dmaAdapter.channelMemory, nullptr, base);
  ExFreePoolWithTag(base, QEN_TAG_DMA);
}

// The bus interface's own routines: the child holds nothing for its callers, so references are
// not counted.
static VOID BusReference(PVOID) {}
static VOID BusDereference(PVOID) {}

static PDMA_ADAPTER GetDmaAdapter(PVOID, PDEVICE_DESCRIPTION, PULONG numberOfMapRegisters) {
  if (numberOfMapRegisters != nullptr) {
    *numberOfMapRegisters = QEN_DMA_MAP_REGISTERS;
  }
  return &g_dmaAdapter.adapter;
}

NTSTATUS QenAnswerBusInterface(ChildExtension* cx, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(stack->Parameters.QueryInterface.Interface);
  if (bus != nullptr) {
    // Filled in place: a buffer too small for the record would be written past its end.
    if (stack->Parameters.QueryInterface.Size < sizeof(BUS_INTERFACE_STANDARD)) {
      return QenCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // TranslateBusAddress, SetBusData and GetBusData stay as the caller set them.
    bus->Size = sizeof(BUS_INTERFACE_STANDARD);
    bus->Version = 1;
    bus->Context = cx->self;
    bus->InterfaceReference = BusReference;
    bus->InterfaceDereference = BusDereference;
    bus->GetDmaAdapter = GetDmaAdapter;
  }
  return QenCompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}
