// The child's standard bus interface and the emulated DMA adapter it hands out, as the audio port
// driver would use them: common buffers, an adapter channel with its routine, and the operations
// that have nothing to do on a bus without DMA. What the adapter hands out is counted by its pool
// tag, so a test sees a leak or a double free.
#include <cstring>

#include "link/wave_link.h"
#include "ntemu/kernel.h"
#include "usb_driver_fixture.h"
#include "wdmguid.h"

namespace qentest {
namespace {

// Every block the adapter allocates carries this tag. TearDown requires none to be outstanding.
constexpr ULONG kDmaTag = RUVO_POOL_TAG('Q', 'e', 'n', '0');

// These stubs belong to the caller. Being distinct functions, they show whether the query
// overwrote the caller's members.
BOOLEAN Translate(PVOID, PHYSICAL_ADDRESS, ULONG, PULONG, PPHYSICAL_ADDRESS) { return FALSE; }
ULONG BusData(PVOID, ULONG, PVOID, ULONG, ULONG) { return 0; }

class DmaAdapter : public UsbDriverTest {
 protected:
  // Adds and starts the device, queries the first child's standard bus interface and takes its DMA
  // adapter. Every test starts with these members filled.
  void SetUp() override {
    UsbDriverTest::SetUp();
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    StartDevice();
    bus_ = Caller();
    ASSERT_EQ(QueryBus(&bus_, sizeof bus_), STATUS_SUCCESS);
    ULONG registers = 0;
    // No device description is passed. registers receives the adapter's map register count, which
    // later bounds AllocateAdapterChannel.
    adapter_ = bus_.GetDmaAdapter(bus_.Context, nullptr, &registers);
    ASSERT_NE(adapter_, nullptr);
    ops_ = adapter_->DmaOperations;
    registers_ = registers;
  }
  void TearDown() override {
    // Checked before the base TearDown, so a leak is reported against the test that left it.
    EXPECT_EQ(ntemu::PoolOutstanding(kDmaTag).blocks, 0u) << "the adapter's memory was not all given back";
    UsbDriverTest::TearDown();
  }

  PDEVICE_OBJECT Child() const { return Fx()->children[0]; }

  // The interface as a caller prepares it: the members the bus does not fill are the caller's.
  static BUS_INTERFACE_STANDARD Caller() {
    BUS_INTERFACE_STANDARD bus{};
    bus.TranslateBusAddress = Translate;
    bus.SetBusData = BusData;
    bus.GetBusData = BusData;
    return bus;
  }

  // The size is passed apart from the buffer, so a test can claim a smaller interface than it
  // supplies, or pass no buffer at all.
  NTSTATUS QueryBus(BUS_INTERFACE_STANDARD* bus, USHORT size) {
    return SendPnp(Child(), IRP_MN_QUERY_INTERFACE,
                   [&](PIO_STACK_LOCATION s) {
                     s->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
                     s->Parameters.QueryInterface.Size = size;
                     s->Parameters.QueryInterface.Version = 1;
                     s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bus);
                   })
        .status;
  }

  // The number of live blocks under kDmaTag.
  static uint64_t Outstanding() { return ntemu::PoolOutstanding(kDmaTag).blocks; }

  BUS_INTERFACE_STANDARD bus_{};
  PDMA_ADAPTER adapter_ = nullptr;
  PDMA_OPERATIONS ops_ = nullptr;
  ULONG registers_ = 0;
};

TEST_F(DmaAdapter, BusInterfaceNamesTheChildAndLeavesTheCallersMembers) {
  EXPECT_EQ(bus_.Size, sizeof(BUS_INTERFACE_STANDARD));
  EXPECT_EQ(bus_.Version, 1);
  EXPECT_EQ(bus_.Context, Child());
  EXPECT_EQ(bus_.TranslateBusAddress, Translate);
  EXPECT_EQ(bus_.SetBusData, BusData);
  EXPECT_EQ(bus_.GetBusData, BusData);
  // Its references count nothing: the link's count, which blocks removal, stays as it was.
  bus_.InterfaceReference(bus_.Context);
  bus_.InterfaceDereference(bus_.Context);
  bus_.InterfaceDereference(bus_.Context);
  EXPECT_EQ(Fx()->interfaceRefs, 0);
}

TEST_F(DmaAdapter, BusInterfaceTooSmallIsRefusedUntouchedAndWithoutABufferItSucceeds) {
  BUS_INTERFACE_STANDARD small = Caller();
  const BUS_INTERFACE_STANDARD before = small;
  // Size 32 is below the interface's size. The query is refused and the buffer is compared byte
  // for byte against its copy.
  EXPECT_EQ(QueryBus(&small, 32), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(std::memcmp(&small, &before, sizeof small), 0);
  // A null buffer with the full size still succeeds.
  EXPECT_EQ(QueryBus(nullptr, sizeof(BUS_INTERFACE_STANDARD)), STATUS_SUCCESS);
}

TEST_F(DmaAdapter, AdapterIsVersionOneWithAnOperationsTableOf0x118Bytes) {
  EXPECT_EQ(adapter_->Version, 1);
  EXPECT_EQ(adapter_->Size, 16);
  EXPECT_GT(registers_, 0u);
  // All fifteen members listed below must be present in a table of this size.
  ASSERT_EQ(ops_->Size, 0x118u);
  const void* const members[] = {reinterpret_cast<const void*>(ops_->PutDmaAdapter),
                                 reinterpret_cast<const void*>(ops_->AllocateCommonBuffer),
                                 reinterpret_cast<const void*>(ops_->FreeCommonBuffer),
                                 reinterpret_cast<const void*>(ops_->AllocateAdapterChannel),
                                 reinterpret_cast<const void*>(ops_->FlushAdapterBuffers),
                                 reinterpret_cast<const void*>(ops_->FreeAdapterChannel),
                                 reinterpret_cast<const void*>(ops_->FreeMapRegisters),
                                 reinterpret_cast<const void*>(ops_->MapTransfer),
                                 reinterpret_cast<const void*>(ops_->GetDmaAlignment),
                                 reinterpret_cast<const void*>(ops_->ReadDmaCounter),
                                 reinterpret_cast<const void*>(ops_->GetScatterGatherList),
                                 reinterpret_cast<const void*>(ops_->PutScatterGatherList),
                                 reinterpret_cast<const void*>(ops_->CalculateScatterGatherList),
                                 reinterpret_cast<const void*>(ops_->BuildScatterGatherList),
                                 reinterpret_cast<const void*>(ops_->BuildMdlFromScatterGatherList)};
  for (const void* member : members)
    EXPECT_NE(member, nullptr);
  // Every later member up to Size is absent.
  const auto* bytes = reinterpret_cast<const unsigned char*>(ops_);
  // From GetDmaAdapterInfo up to Size, every byte must be zero. The ASSERT stops at the first byte
  // that is not.
  for (size_t offset = offsetof(DMA_OPERATIONS, GetDmaAdapterInfo); offset < ops_->Size; ++offset)
    ASSERT_EQ(bytes[offset], 0) << "byte " << offset;
  // Two queries hand out the same adapter.
  BUS_INTERFACE_STANDARD again = Caller();
  ASSERT_EQ(QueryBus(&again, sizeof again), STATUS_SUCCESS);
  // The second query passes no register pointer and must still hand back the same adapter pointer.
  EXPECT_EQ(again.GetDmaAdapter(again.Context, nullptr, nullptr), adapter_);
}

TEST_F(DmaAdapter, CommonBufferIsZeroedNonPagedMemoryAtLogicalAddressZero) {
  PHYSICAL_ADDRESS logical;
  // Preset to 0x1234, so the allocation is seen writing logical address 0.
  logical.QuadPart = 0x1234;
  // 8192 bytes are cached and must come back zeroed, as one outstanding block.
  auto* buffer = static_cast<unsigned char*>(ops_->AllocateCommonBuffer(adapter_, 8192, &logical, TRUE));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(logical.QuadPart, 0);
  EXPECT_EQ(Outstanding(), 1u);
  for (size_t i = 0; i < 8192; ++i)
    ASSERT_EQ(buffer[i], 0) << i;
  // The second buffer is uncached. The outstanding count is not checked between the two
  // allocations.
  PVOID second = ops_->AllocateCommonBuffer(adapter_, 64, &logical, FALSE);
  ASSERT_NE(second, nullptr);
  // Filling the buffer before the free shows that freeing does not depend on its contents.
  std::memset(buffer, 0x7F, 8192);
  // Freed in either order, each once.
  ops_->FreeCommonBuffer(adapter_, 8192, logical, buffer, TRUE);
  ops_->FreeCommonBuffer(adapter_, 64, logical, second, FALSE);
  EXPECT_EQ(Outstanding(), 0u);
  // A zero-length request returns null and allocates nothing.
  EXPECT_EQ(ops_->AllocateCommonBuffer(adapter_, 0, &logical, TRUE), nullptr);
}

// Records what the channel routine received. answer is what the routine returns to the adapter.
struct ChannelCall {
  int calls = 0;
  PDEVICE_OBJECT device = nullptr;
  PIRP irp = nullptr;
  PVOID base = nullptr;
  IO_ALLOCATION_ACTION answer = KeepObject;
};

// Writes two pages at base, which is only valid when two registers were asked for. The
// one-register request in the test is refused before the routine runs.
IO_ALLOCATION_ACTION OnChannel(PDEVICE_OBJECT device, PIRP irp, PVOID base, PVOID context) {
  auto* call = static_cast<ChannelCall*>(context);
  call->calls += 1;
  call->device = device;
  call->irp = irp;
  call->base = base;
  std::memset(base, 0x3C, 2 * PAGE_SIZE);  // the registers are the routine's memory
  return call->answer;
}

// The routine gets the device, its current request and the channel's memory; what it answers
// decides who gives the memory back: FreeAdapterChannel, FreeMapRegisters, or the adapter at once.
TEST_F(DmaAdapter, AdapterChannelCallsItsRoutineAndTheAnswerDecidesWhoFreesTheRegisters) {
  struct Case {
    const char* name;
    IO_ALLOCATION_ACTION answer;
    // keptAfterCall is the number of blocks still outstanding once the routine has returned.
    uint64_t keptAfterCall;
  };
  int marker = 0;
  // The marker's address stands in as the current IRP. It is only compared, never dereferenced.
  PIRP current = reinterpret_cast<PIRP>(&marker);  // never touched, only handed through
  for (const Case& c :
       {Case{"keep the channel", KeepObject, 1}, Case{"keep the registers", DeallocateObjectKeepRegisters, 1},
        Case{"release both", DeallocateObject, 0}}) {
    SCOPED_TRACE(c.name);
    ChannelCall call;
    call.answer = c.answer;
    // CurrentIrp is set just for the call, so the child is not left pointing at the marker.
    Child()->CurrentIrp = current;
    EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, Child(), 2, OnChannel, &call), STATUS_SUCCESS);
    Child()->CurrentIrp = nullptr;
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.device, Child());
    EXPECT_EQ(call.irp, current);
    EXPECT_NE(call.base, nullptr);
    EXPECT_EQ(Outstanding(), c.keptAfterCall);
    // While a channel is kept, a second request is refused without calling its routine.
    // FreeAdapterChannel then gives back the one block.
    if (c.answer == KeepObject) {
      ChannelCall second;
      EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, Child(), 1, OnChannel, &second), STATUS_UNSUCCESSFUL)
          << "one channel at a time";
      EXPECT_EQ(second.calls, 0);
      ops_->FreeAdapterChannel(adapter_);
    }
    // With only the registers kept, FreeMapRegisters with the routine's base and the count of 2
    // returns the block.
    if (c.answer == DeallocateObjectKeepRegisters) {
      ops_->FreeAdapterChannel(adapter_);  // the channel is gone already: frees nothing
      EXPECT_EQ(Outstanding(), 1u);
      ops_->FreeMapRegisters(adapter_, call.base, 2);
    }
    // Each case must end with nothing outstanding, so the next case starts from zero.
    EXPECT_EQ(Outstanding(), 0u);
  }
}

TEST_F(DmaAdapter, AdapterChannelWithoutRegistersOrBeyondTheAdaptersIsRefusedWithoutCallingTheRoutine) {
  ChannelCall call;
  // Zero registers, one more than the adapter has, and 0xFFFFFFFF are all refused as unsuccessful.
  EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, Child(), 0, OnChannel, &call), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, Child(), registers_ + 1, OnChannel, &call), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, Child(), 0xFFFFFFFFu, OnChannel, &call), STATUS_UNSUCCESSFUL);
  // A null device or a null routine is refused as an invalid parameter instead.
  EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, nullptr, 1, OnChannel, &call), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, Child(), 1, nullptr, &call), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(call.calls, 0);
  EXPECT_EQ(Outstanding(), 0u);
}

// Counts the calls. Each operation in the test below must leave the count at zero.
VOID OnList(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST, PVOID context) { *static_cast<int*>(context) += 1; }

TEST_F(DmaAdapter, ScatterGatherAndTransferOperationsAnswerNothing) {
  int listCalls = 0;
  // length, size and count are preset to 512 and 7, and target to null, so the test can show that
  // no operation writes through its pointers.
  ULONG length = 512;
  ULONG size = 7;
  ULONG count = 7;
  PMDL target = nullptr;
  char buffer[512] = {};
  // Flushing reports success even though there is no transfer.
  EXPECT_TRUE(ops_->FlushAdapterBuffers(adapter_, nullptr, nullptr, buffer, length, TRUE));
  EXPECT_EQ(ops_->MapTransfer(adapter_, nullptr, nullptr, buffer, &length, TRUE).QuadPart, 0);
  EXPECT_EQ(ops_->GetDmaAlignment(adapter_), 0u);
  EXPECT_EQ(ops_->ReadDmaCounter(adapter_), 0u);
  EXPECT_EQ(ops_->GetScatterGatherList(adapter_, Child(), nullptr, buffer, length, OnList, &listCalls, TRUE), 0);
  EXPECT_EQ(ops_->CalculateScatterGatherList(adapter_, nullptr, buffer, length, &size, &count), 0);
  EXPECT_EQ(ops_->BuildScatterGatherList(adapter_, Child(), nullptr, buffer, length, OnList, &listCalls, TRUE, buffer,
                                         sizeof buffer),
            0);
  EXPECT_EQ(ops_->BuildMdlFromScatterGatherList(adapter_, nullptr, nullptr, &target), 0);
  ops_->PutScatterGatherList(adapter_, nullptr, TRUE);
  // Neither PutDmaAdapter nor FreeMapRegisters with a null base and count 0 frees a block, so the
  // outstanding count stays 0.
  ops_->PutDmaAdapter(adapter_);
  ops_->FreeMapRegisters(adapter_, nullptr, 0);
  EXPECT_EQ(listCalls, 0);
  EXPECT_EQ(length, 512u);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(Outstanding(), 0u);
}

}  // namespace
}  // namespace qentest
