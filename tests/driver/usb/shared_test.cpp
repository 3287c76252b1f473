// Status block mappings, the ASIO shared buffer and the queue of notification requests.
#include <cstring>
#include <utility>
#include <vector>

#include "ntemu/kernel.h"
#include "shared/shared.h"
#include "usb_driver_fixture.h"

namespace qentest {
namespace {

class Shared : public UsbDriverTest {
 protected:
  void SetUp() override {
    UsbDriverTest::SetUp();
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    StartDevice();
    OpenInterface();
  }
  struct Pending {
    ControlRequest request{};
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
  };
  void SendNotify(Pending& p, ULONG command) {
    p.request.command = command;
    const NTSTATUS status =
        client_->DeviceIoControlAsync(handle_, IOCTL_RUVO_NOTIFY, &p.request, sizeof(ControlRequest), &p.request,
                                      sizeof(ControlRequest), [&p](NTSTATUS s, ULONG_PTR info) {
                                        p.status = s;
                                        p.information = info;
                                      });
    EXPECT_EQ(status, STATUS_PENDING);
  }
  // The ASIO client's own view of the status block, which it writes (ASIO_MAP_STATUS).
  StatusBlock* AsioStatusView() {
    ControlRequest map{};
    map.mapFlag = 1;
    EXPECT_EQ(Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
    return reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(map.statusAddress));
  }
};

TEST_F(Shared, PanelMappingShowsTheStatusBlockInTheClientProcess) {
  ControlRequest map{};
  map.mapFlag = 1;
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, map), STATUS_SUCCESS);
  ASSERT_NE(map.statusAddress, 0u);
  ASSERT_NE(map.statusHandle, 0u);
  auto* view = reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(map.statusAddress));
  std::uint64_t poolOffset = 0;
  EXPECT_FALSE(ntemu::NonPagedPoolOffset(view, &poolOffset)) << "a view of its own, not the kernel's address";
  EXPECT_TRUE(client_->HasView(view, sizeof(StatusBlock)));
  EXPECT_EQ(view->sampleRate, 48000u);
  // What the driver writes into the block shows in the view.
  ControlRequest change{};
  change.value = 96000;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, change), STATUS_SUCCESS);
  EXPECT_EQ(view->sampleRate, 96000u);

  ControlRequest unmap{};
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, unmap), STATUS_SUCCESS);
  EXPECT_FALSE(client_->HasView(view, sizeof(StatusBlock)));
}

TEST_F(Shared, AsioMappingTwiceLeavesExactlyOneMapping) {
  const size_t before = client_->ViewCount();
  ControlRequest map{};
  map.mapFlag = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
  const ULONG64 first = map.statusAddress;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
  EXPECT_EQ(client_->ViewCount(), before + 1);
  EXPECT_TRUE(first != 0 && map.statusAddress != 0);
  EXPECT_TRUE(
      client_->HasView(reinterpret_cast<const void*>(static_cast<uintptr_t>(map.statusAddress)), sizeof(StatusBlock)));
}

TEST_F(Shared, FailedMappingLeavesTheClientFieldsAlone) {
  const size_t views = client_->ViewCount();
  ntemu::FailUserMappings(1);
  ControlRequest map{};
  map.mapFlag = 1;
  map.statusAddress = 0x77;
  map.statusHandle = 0x88;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
  EXPECT_EQ(map.statusAddress, 0x77u);
  EXPECT_EQ(map.statusHandle, 0x88u);
  EXPECT_EQ(client_->ViewCount(), views);
}

TEST_F(Shared, SharedBufferIsMappedTranslatedAndRefusedWhileAsioRuns) {
  ULONG64 clientAddress = 0xFFFF;
  ControlRequest alloc{};
  alloc.bufferBytes = 2 * CHANNEL_RING_BYTES;
  alloc.bufferKey = 0x1234;
  alloc.resultPointer = reinterpret_cast<ULONG_PTR>(&clientAddress);
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
  ASSERT_NE(clientAddress, 0u);
  ASSERT_TRUE(client_->HasView(reinterpret_cast<void*>(static_cast<uintptr_t>(clientAddress)), 2 * CHANNEL_RING_BYTES));
  SharedBufferRecord* record = QenSharedBuffer();
  ASSERT_NE(record, nullptr);

  ControlRequest channel{};
  channel.bufferKey = 0x1234;
  channel.direction = RUVO_DIRECTION_CAPTURE;
  channel.channel = 5;
  channel.channelAddress = clientAddress + CHANNEL_RING_BYTES;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER, channel), STATUS_SUCCESS);
  EXPECT_EQ(Context()->engine->asioRings[1][5], static_cast<UCHAR*>(record->kernelAddress) + 32808);
  channel.channelAddress = clientAddress + 2 * CHANNEL_RING_BYTES;  // past the end
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER, channel), STATUS_SUCCESS);
  EXPECT_EQ(Context()->engine->asioRings[1][5], nullptr);

  // While the ASIO client streams, the same key cannot replace its buffer.
  ControlRequest start{};
  start.maskIn = 1;
  start.enable = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);
  StatusBlock* asioStatus = AsioStatusView();
  ASSERT_NE(asioStatus, nullptr);
  asioStatus->asioActivity = 20;
  EXPECT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(clientAddress, 0u);
  EXPECT_EQ(QenSharedBuffer(), record);

  asioStatus->asioActivity = 0;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
  EXPECT_NE(clientAddress, 0u);

  ControlRequest release{};
  release.bufferKey = 0x1234;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, release), STATUS_SUCCESS);
  EXPECT_EQ(QenSharedBuffer(), nullptr);
  EXPECT_FALSE(client_->HasView(reinterpret_cast<void*>(static_cast<uintptr_t>(clientAddress)), 1));
}

TEST_F(Shared, NotifySignalCompletesTheOldestWaitAndRemovalCancelsTheRest) {
  std::vector<Pending> waits(3);
  for (Pending& p : waits)
    SendNotify(p, NOTIFY_WAIT);
  for (const Pending& p : waits)
    EXPECT_EQ(p.status, STATUS_PENDING);

  Pending signal;
  SendNotify(signal, NOTIFY_SIGNAL);
  EXPECT_EQ(waits[0].status, STATUS_SUCCESS);
  EXPECT_EQ(waits[0].information, sizeof(ControlRequest));
  EXPECT_EQ(waits[0].request.missedCount, 1u);
  EXPECT_EQ(waits[1].status, STATUS_PENDING);
  EXPECT_EQ(signal.status, STATUS_PENDING);  // queued in place of the one it completed

  Pending other;
  other.request.command = 3;  // neither a wait nor a signal
  ULONG_PTR information = 0;
  EXPECT_EQ(Control(other.request, &information, IOCTL_RUVO_NOTIFY), STATUS_SUCCESS);
  EXPECT_EQ(information, sizeof(ControlRequest));

  RemoveDevice();
  EXPECT_EQ(waits[1].status, STATUS_CANCELLED);
  EXPECT_EQ(waits[2].status, STATUS_CANCELLED);
  EXPECT_EQ(signal.status, STATUS_CANCELLED);
}

// The periods come from the streaming path; here they are raised by hand.
TEST_F(Shared, PeriodNotificationsCompleteOneWaitEachAndCountMissedPeriods) {
  ControlRequest start{};
  start.maskIn = 1;  // an ASIO capture channel
  start.enable = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);
  StreamEngine* engine = Context()->engine;
  const auto period = [&](ULONG count) { ntemu::RunAtDispatchLevel([&] { QenNotifyPeriod(Fx(), engine, count); }); };
  Pending first;
  for (int i = 0; i < 3; ++i)
    period(1);
  SendNotify(first, NOTIFY_WAIT);
  period(2);
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.request.missedCount, 3u);
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->pendingFrames, 512);
  // The count started again: the next wait has missed nothing.
  Pending second;
  SendNotify(second, NOTIFY_WAIT);
  period(1);
  EXPECT_EQ(second.status, STATUS_SUCCESS);
  EXPECT_EQ(second.request.missedCount, 0u);
}

TEST_F(Shared, CancelledWaitsAreCompletedAsCancelled) {
  Pending wait;
  SendNotify(wait, NOTIFY_WAIT);
  ASSERT_EQ(client_->CancelIo(handle_), STATUS_SUCCESS);
  EXPECT_EQ(wait.status, STATUS_CANCELLED);
  EXPECT_EQ(wait.information, 0u);
}

TEST_F(Shared, ClosingTheHandleCancelsTheWaitsQueuedThroughItOnly) {
  HANDLE second = OpenInterfaceIn(*client_);
  ASSERT_NE(second, nullptr);
  Pending mine;
  SendNotify(mine, NOTIFY_WAIT);
  std::swap(handle_, second);
  Pending other;
  SendNotify(other, NOTIFY_WAIT);
  std::swap(handle_, second);

  ASSERT_EQ(client_->Close(second), STATUS_SUCCESS);
  EXPECT_EQ(other.status, STATUS_CANCELLED);
  EXPECT_EQ(mine.status, STATUS_PENDING);
  ASSERT_EQ(client_->CancelIo(handle_), STATUS_SUCCESS);
  EXPECT_EQ(mine.status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace qentest
