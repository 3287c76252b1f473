// What a client can reach through the views the driver maps into its process, and how those views
// live and die with the process that owns them.
#include <cstring>
#include <string>

#include "ntemu/kernel.h"
#include "shared/shared.h"
#include "usb_driver_fixture.h"

namespace qentest {
namespace {

// Fixture helpers for the tests below. CommandIn sends a request from any emulated process.
// MapStatus maps the status block through the fixture's client, and View turns a returned address
// into a pointer that the tests read and write directly.
class Mappings : public StartedWithClient {
 protected:
  // The same record is both the input and the output buffer, so the driver's answer overwrites the
  // request. The byte count returned by DeviceIoControl is dropped.
  static NTSTATUS CommandIn(ntemu::Process& process, HANDLE handle, ULONG requestClass, ULONG command,
                            ControlRequest& request) {
    request.requestClass = requestClass;
    request.command = command;
    return process.DeviceIoControl(handle, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                   nullptr);
  }
  // mapFlag 1 asks for a mapping. REQ_CLASS_ASIO sends ASIO_MAP_STATUS, and any other class sends
  // DEVICE_MAP_STATUS. EXPECT rather than ASSERT lets the caller go on, and the record is returned
  // with statusAddress and statusHandle filled.
  ControlRequest MapStatus(ULONG requestClass) {
    ControlRequest map{};
    map.mapFlag = 1;
    EXPECT_EQ(Command(requestClass, requestClass == REQ_CLASS_ASIO ? ASIO_MAP_STATUS : DEVICE_MAP_STATUS, map),
              STATUS_SUCCESS);
    EXPECT_NE(map.statusAddress, 0u);
    return map;
  }
  static UCHAR* View(ULONG64 address) { return reinterpret_cast<UCHAR*>(static_cast<uintptr_t>(address)); }
};

TEST_F(Mappings, StatusViewShowsNothingButTheBlockAndWritesPastItStayInItsPage) {
  const ControlRequest map = MapStatus(REQ_CLASS_DEVICE);
  UCHAR* view = View(map.statusAddress);
  const auto* status = reinterpret_cast<const StatusBlock*>(view);
  // A zero byte offset means the view starts on a page boundary, so the block sits at the start of
  // its page.
  ASSERT_EQ(BYTE_OFFSET(view), 0u);
  ASSERT_TRUE(client_->HasView(view, PAGE_SIZE));
  EXPECT_FALSE(client_->HasView(view, PAGE_SIZE + 1));  // exactly one page, the block's own
  // Every byte from the end of the block to the end of the page must be zero, so the rest of the
  // page shows nothing else.
  for (ULONG i = sizeof(StatusBlock); i < PAGE_SIZE; ++i) {
    ASSERT_EQ(view[i], 0) << "byte " << i << " of the view shows other kernel memory";
  }

  // The settings written through the view right behind the block land in the block's own page.
  ControlRequest get{};
  // The destination lies just behind the block, still inside the one mapped page.
  get.clientPointer = map.statusAddress + sizeof(StatusBlock);
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, get), STATUS_SUCCESS);
  MixerSettings settings{};
  std::memcpy(&settings, view + sizeof(StatusBlock), sizeof settings);
  EXPECT_EQ(settings.rate, status->sampleRate);
  // Aimed across the end of the view: the copy is refused, and the block's own bytes stay as they were.
  const StatusBlock before = *status;
  // The copy starts 100 bytes before the page ends. The test expects STATUS_ACCESS_VIOLATION,
  // which means the settings copy would run past the end of the one-page view.
  get.clientPointer = map.statusAddress + PAGE_SIZE - 100;
  EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, get), STATUS_ACCESS_VIOLATION);
  // The refused copy must not have changed any byte of the block.
  EXPECT_EQ(std::memcmp(&before, status, sizeof before), 0);
  // The machine goes on answering.
  ControlRequest size{};
  EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE, size), STATUS_SUCCESS);
  // The buffer size the driver answers matches blockFrames in the block, so the view reflects the
  // driver's live state.
  EXPECT_EQ(size.value, status->blockFrames);
}

TEST_F(Mappings, HandlesAreOpaqueNumbersNotKernelAddresses) {
  const ControlRequest panel = MapStatus(REQ_CLASS_DEVICE);
  const ControlRequest asio = MapStatus(REQ_CLASS_ASIO);
  // Each handle must be nonzero and must not lie inside the emulated nonpaged pool.
  for (ULONG64 handle : {panel.statusHandle, asio.statusHandle}) {
    std::uint64_t offset = 0;
    EXPECT_NE(handle, 0u);
    EXPECT_FALSE(ntemu::NonPagedPoolOffset(reinterpret_cast<void*>(static_cast<uintptr_t>(handle)), &offset))
        << std::hex << handle << " lies in kernel pool";
  }
  // The two mappings get distinct handles.
  EXPECT_NE(panel.statusHandle, asio.statusHandle);
}

TEST_F(Mappings, TwoProcessesSeeTheSameBytesAndEachViewIsRemovedInItsOwnProcess) {
  ntemu::Process& asio = kernel_->CreateProcess("asio");
  HANDLE asioHandle = OpenInterfaceIn(asio);
  const ControlRequest panel = MapStatus(REQ_CLASS_DEVICE);
  ControlRequest asioMap{};
  asioMap.mapFlag = 1;
  ASSERT_EQ(CommandIn(asio, asioHandle, REQ_CLASS_ASIO, ASIO_MAP_STATUS, asioMap), STATUS_SUCCESS);
  // The same block gets a different address in each process, and the ASIO address is not a view in
  // the client.
  ASSERT_NE(asioMap.statusAddress, panel.statusAddress);
  EXPECT_TRUE(asio.HasView(View(asioMap.statusAddress), sizeof(StatusBlock)));
  EXPECT_FALSE(client_->HasView(View(asioMap.statusAddress), sizeof(StatusBlock)));
  // Writing 7 through the ASIO view is read back through the panel's view, so both map the same
  // bytes.
  View(asioMap.statusAddress)[offsetof(StatusBlock, asioActivity)] = 7;
  EXPECT_EQ(View(panel.statusAddress)[offsetof(StatusBlock, asioActivity)], 7);

  // The ASIO process removes the panel's mapping: the view goes from the panel's process.
  const size_t panelViews = client_->ViewCount();
  ControlRequest unmap{};
  // A zeroed record, with mapFlag 0, sent as DEVICE_MAP_STATUS unmaps. Though it is sent from the
  // ASIO process, it removes exactly one view from the client and leaves the ASIO view in place.
  ASSERT_EQ(CommandIn(asio, asioHandle, REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, unmap), STATUS_SUCCESS);
  EXPECT_EQ(client_->ViewCount(), panelViews - 1);
  EXPECT_TRUE(asio.HasView(View(asioMap.statusAddress), sizeof(StatusBlock)));

  // Closing its handle takes the ASIO process's view with it.
  ASSERT_EQ(asio.Close(asioHandle), STATUS_SUCCESS);
  // Closing the handle alone removes every view that process holds.
  EXPECT_EQ(asio.ViewCount(), 0u);
  kernel_->DestroyProcess(asio);
}

TEST_F(Mappings, RemovalTakesDownViewsOfProcessesThatStillHoldThem) {
  ntemu::Process& asio = kernel_->CreateProcess("asio");
  HANDLE asioHandle = OpenInterfaceIn(asio);
  MapStatus(REQ_CLASS_DEVICE);
  ULONG64 bufferAddress = 0;
  ControlRequest alloc{};
  // Three channel rings' worth of shared buffer, mapped into the ASIO process.
  alloc.bufferBytes = 3 * CHANNEL_RING_BYTES;
  alloc.bufferKey = 0x51;
  alloc.resultPointer = reinterpret_cast<ULONG_PTR>(&bufferAddress);
  ASSERT_EQ(CommandIn(asio, asioHandle, REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
  ASSERT_NE(bufferAddress, 0u);
  ASSERT_GT(asio.ViewCount(), 0u);
  // REMOVE runs in the system process; every view goes from the process that holds it, while
  // both processes still have their handles open.
  SurpriseRemove();
  RemoveDevice();
  EXPECT_EQ(asio.ViewCount(), 0u);
  EXPECT_EQ(client_->ViewCount(), 0u);
  asio.Close(asioHandle);
  kernel_->DestroyProcess(asio);
}

TEST_F(Mappings, SharedBufferIsWholePagesAndHasACap) {
  // 0xFFFF is a sentinel, so a refused request is seen to have written zero back.
  ULONG64 address = 0xFFFF;
  ControlRequest alloc{};
  alloc.bufferKey = 0x99;
  alloc.resultPointer = reinterpret_cast<ULONG_PTR>(&address);
  // One byte over the cap is refused, and no shared buffer is created.
  alloc.bufferBytes = QEN_SHARED_BUFFER_MAX_BYTES + 1;
  EXPECT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(QenSharedBuffer(), nullptr);

  alloc.bufferBytes = 100;  // less than a page: the rest of the page is the buffer's, zeroed
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
  ASSERT_NE(address, 0u);
  // A 100-byte request still yields a full page view.
  ASSERT_TRUE(client_->HasView(View(address), PAGE_SIZE));
  for (ULONG i = 0; i < PAGE_SIZE; ++i)
    ASSERT_EQ(View(address)[i], 0) << "byte " << i;

  // A second allocation with the same key at exactly the cap succeeds and overwrites address.
  alloc.bufferBytes = QEN_SHARED_BUFFER_MAX_BYTES;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
  EXPECT_TRUE(client_->HasView(View(address), QEN_SHARED_BUFFER_MAX_BYTES));
}

TEST_F(Mappings, FailedBufferMappingAnswersAZeroAddress) {
  // The next single user mapping fails. The request still succeeds, but it answers address 0 and
  // leaves no view.
  ntemu::FailUserMappings(1);
  ULONG64 address = 0xFFFF;
  ControlRequest alloc{};
  alloc.bufferKey = 0x42;
  alloc.bufferBytes = 4096;
  alloc.resultPointer = reinterpret_cast<ULONG_PTR>(&address);
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(client_->ViewCount(), 0u);
}

TEST_F(Mappings, ReleasingTheSharedBufferClearsTheRingsOfEveryEngine) {
  ULONG64 address = 0;
  ControlRequest alloc{};
  alloc.bufferKey = 0x77;
  alloc.bufferBytes = 2 * CHANNEL_RING_BYTES;
  alloc.resultPointer = reinterpret_cast<ULONG_PTR>(&address);
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
  ControlRequest channel{};
  channel.bufferKey = 0x77;
  // The ring is placed at the second CHANNEL_RING_BYTES slot of the buffer. The zeroed direction
  // and channel fields make it ring [0][0].
  channel.channelAddress = address + CHANNEL_RING_BYTES;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER, channel), STATUS_SUCCESS);
  ASSERT_NE(Context()->engine->asioRings[0][0], nullptr);
  // A second device's engine attached to the same driver-wide buffer.
  DeviceContext other{};
  StreamEngine otherEngine{};
  KeInitializeSpinLock(&otherEngine.playbackLock);
  KeInitializeSpinLock(&otherEngine.captureLock);
  other.engine = &otherEngine;
  ASSERT_TRUE(QenRegisterDevice(&other));
  // Copying the pointer makes a second engine point into the same buffer.
  otherEngine.asioRings[1][3] = Context()->engine->asioRings[0][0];

  ControlRequest release{};
  release.bufferKey = 0x77;
  // bufferBytes left at zero with the same key releases the buffer. The release must clear the
  // rings of both registered engines.
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, release), STATUS_SUCCESS);
  EXPECT_EQ(Context()->engine->asioRings[0][0], nullptr);
  EXPECT_EQ(otherEngine.asioRings[1][3], nullptr);
  // other and otherEngine live on the stack, so they are unregistered before the test returns.
  QenUnregisterDevice(&other);
}

TEST_F(Mappings, AnswerBytesPastTheRecordCarryNoKernelMemory) {
  // The buffer is prefilled with 0xEE. Only the record is sent in, but the whole 200 bytes are
  // offered as output.
  std::vector<UCHAR> buffer(200, 0xEE);
  auto* request = reinterpret_cast<ControlRequest*>(buffer.data());
  *request = ControlRequest{};
  request->requestClass = REQ_CLASS_INFO;
  request->command = INFO_GET_VERSION;
  ULONG_PTR information = 0;
  ASSERT_EQ(client_->DeviceIoControl(handle_, IOCTL_RUVO_CONTROL, buffer.data(), sizeof(ControlRequest), buffer.data(),
                                     static_cast<ULONG>(buffer.size()), &information),
            STATUS_SUCCESS);
  // The driver reports the whole output buffer as written, so every byte past the record must read
  // zero.
  ASSERT_EQ(information, buffer.size());
  for (size_t i = sizeof(ControlRequest); i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], 0) << "byte " << i;
}

TEST_F(Mappings, HugeOrUnbackedBuffersFailTheRequestNotTheMachine) {
  struct Case {
    const char* name;
    void* buffer;
    ULONG length;
  };
  // One real, page-aligned page, offered with a 64 MiB length so that most of the claimed range
  // has no backing.
  static UCHAR page[PAGE_SIZE] __attribute__((aligned(PAGE_SIZE)));
  const Case cases[] = {
      {"2 GiB, no buffer", nullptr, 0x80000000u},
      {"64 MiB, 4 KiB buffer", page, 64u << 20},
  };
  for (const Case& c : cases) {
    const NTSTATUS status =
        client_->DeviceIoControl(handle_, IOCTL_RUVO_CONTROL, c.buffer, c.length, c.buffer, c.length, nullptr);
    EXPECT_FALSE(NT_SUCCESS(status)) << c.name;
  }
  // After both failed requests, an ordinary request still succeeds.
  ControlRequest version{};
  EXPECT_EQ(Command(REQ_CLASS_INFO, INFO_GET_VERSION, version), STATUS_SUCCESS);
}

}  // namespace
}  // namespace qentest
