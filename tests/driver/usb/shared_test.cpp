// Status block mappings, the ASIO shared buffer and the queue of notification requests.
#include <cstring>
#include <vector>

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
};

TEST_F(Shared, PanelMappingShowsTheStatusBlockInTheClientProcess) {
  ControlRequest map{};
  map.mapFlag = 1;
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, map), STATUS_SUCCESS);
  ASSERT_NE(map.statusAddress, 0u);
  ASSERT_NE(map.statusHandle, 0u);
  auto* view = reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(map.statusAddress));
  EXPECT_NE(static_cast<const void*>(view), static_cast<const void*>(Context()->statusBlock));
  EXPECT_TRUE(client_->HasView(view, sizeof(StatusBlock)));
  EXPECT_EQ(view->sampleRate, 48000u);
  Context()->statusBlock->outputPeaks[5] = 99;
  EXPECT_EQ(view->outputPeaks[5], 99);

  ControlRequest unmap{};
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, unmap), STATUS_SUCCESS);
  EXPECT_FALSE(client_->HasView(view, sizeof(StatusBlock)));
  EXPECT_EQ(Context()->panelMapping.mdl, nullptr);
}

TEST_F(Shared, AsioMappingTwiceLeavesExactlyOneMapping) {
  const size_t before = client_->ViewCount();
  ControlRequest map{};
  map.mapFlag = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
  const ULONG64 first = map.statusAddress;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
  EXPECT_EQ(client_->ViewCount(), before + 1);
  EXPECT_NE(Context()->asioMapping.mdl, nullptr);
  EXPECT_TRUE(first != 0 && map.statusAddress != 0);
}

TEST_F(Shared, FailedMappingLeavesTheClientFieldsAlone) {
  ntemu::FailUserMappings(1);
  ControlRequest map{};
  map.mapFlag = 1;
  map.statusAddress = 0x77;
  map.statusHandle = 0x88;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
  EXPECT_EQ(map.statusAddress, 0x77u);
  EXPECT_EQ(map.statusHandle, 0x88u);
  EXPECT_EQ(Context()->asioMapping.mdl, nullptr);
}

TEST_F(Shared, SharedBufferIsMappedTranslatedAndRefusedWhileAsioRuns) {
  ULONG64 clientAddress = 0xFFFF;
  ControlRequest alloc{};
  alloc.bufferBytes = 65616;
  alloc.bufferKey = 0x1234;
  alloc.resultPointer = reinterpret_cast<ULONG_PTR>(&clientAddress);
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
  ASSERT_NE(clientAddress, 0u);
  ASSERT_TRUE(client_->HasView(reinterpret_cast<void*>(static_cast<uintptr_t>(clientAddress)), 65616));
  SharedBufferRecord* record = QenSharedBuffer();
  ASSERT_NE(record, nullptr);

  ControlRequest channel{};
  channel.bufferKey = 0x1234;
  channel.direction = 1;
  channel.channel = 5;
  channel.channelAddress = clientAddress + 32808;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER, channel), STATUS_SUCCESS);
  EXPECT_EQ(Context()->engine->asioRings[1][5], static_cast<UCHAR*>(record->kernelAddress) + 32808);
  channel.channelAddress = clientAddress + 65616;  // past the end
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER, channel), STATUS_SUCCESS);
  EXPECT_EQ(Context()->engine->asioRings[1][5], nullptr);

  // While the ASIO client streams, the same key cannot replace its buffer.
  ControlRequest start{};
  start.maskIn = 1;
  start.enable = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);
  Context()->statusBlock->asioActivity = 20;
  EXPECT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(clientAddress, 0u);
  EXPECT_EQ(QenSharedBuffer(), record);

  Context()->statusBlock->asioActivity = 0;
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
  other.request.command = 3;
  ULONG_PTR information = 0;
  other.request.command = 3;
  EXPECT_EQ(Control(other.request, &information, IOCTL_RUVO_NOTIFY), STATUS_SUCCESS);
  EXPECT_EQ(information, sizeof(ControlRequest));

  RemoveDevice();
  EXPECT_EQ(waits[1].status, STATUS_CANCELLED);
  EXPECT_EQ(waits[2].status, STATUS_CANCELLED);
  EXPECT_EQ(signal.status, STATUS_CANCELLED);
}

TEST_F(Shared, PeriodNotificationsCompleteOneWaitEachAndCountMissedPeriods) {
  StreamEngine* engine = Context()->engine;
  engine->channelMask[RUVO_KIND_ASIO][1] = 1;
  Pending first;
  for (int i = 0; i < 3; ++i) {
    ntemu::RunAtDispatchLevel([&] { QenNotifyPeriod(Fx(), engine, 1); });
  }
  SendNotify(first, NOTIFY_WAIT);
  ntemu::RunAtDispatchLevel([&] { QenNotifyPeriod(Fx(), engine, 2); });
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.request.missedCount, 3u);
  EXPECT_EQ(Context()->statusBlock->pendingFrames, 512);
  EXPECT_EQ(engine->missedPeriods, 0u);
}

TEST_F(Shared, CancelledWaitsAreCompletedAsCancelled) {
  Pending wait;
  SendNotify(wait, NOTIFY_WAIT);
  ASSERT_EQ(client_->CancelIo(handle_), STATUS_SUCCESS);
  EXPECT_EQ(wait.status, STATUS_CANCELLED);
  EXPECT_EQ(wait.information, 0u);
}

}  // namespace
}  // namespace qentest
