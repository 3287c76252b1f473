// Several client processes changing the device at once: rates, buffer sizes, request counts,
// stops and starts from many threads while the streams run. Every change that builds or tears
// down streams is serialised per device, so the storm ends with streams running, nothing left
// with the USB stack that the driver forgot, and a clean removal (the verifier checks pool and
// requests at unload).
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ntemu/kernel.h"
#include "test_bus.h"
#include "usb_driver_fixture.h"

namespace qentest {
namespace {

using ruvo::device::kCaptureEndpoint;
using ruvo::device::kPlaybackEndpoint;

using Storm = StartedWithClient;

// One client's share of the storm: a fixed script of changes, each sent as the clients send them.
void RunScript(ntemu::Process& process, HANDLE handle, unsigned seed, int rounds) {
  static const ULONG kRates[] = {44100, 48000, 96000, 192000};
  static const ULONG kFrames[] = {32, 48, 256, 2048};
  for (int i = 0; i < rounds; ++i) {
    ControlRequest request{};
    const unsigned pick = (seed * 7 + static_cast<unsigned>(i) * 13) % 5;
    switch (pick) {
      case 0:
        request.requestClass = REQ_CLASS_ASIO;
        request.command = ASIO_SET_SAMPLE_RATE;
        request.value = kRates[(seed + i) % 4];
        break;
      case 1:
        request.requestClass = REQ_CLASS_ASIO;
        request.command = ASIO_RUN;
        request.enable = 1;
        break;
      case 2:
        request.requestClass = REQ_CLASS_DEVICE;
        request.command = DEVICE_STOP_STREAMS;
        break;
      case 3:
        request.requestClass = REQ_CLASS_DEVICE;
        request.command = DEVICE_SET_BUFFER_SIZE;
        request.value = kFrames[(seed + i) % 4];
        break;
      default: {
        MixerSettings settings{};
        MixerSettingsSetDefaults(&settings);
        settings.rate = kRates[(seed + 2 * i) % 4];
        settings.urbCount = 2 + (seed + i) % 8;
        request.requestClass = REQ_CLASS_DEVICE;
        request.command = DEVICE_SET_SETTINGS;
        request.clientPointer = reinterpret_cast<ULONG_PTR>(&settings);
        process.DeviceIoControl(handle, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                nullptr);
        continue;
      }
    }
    process.DeviceIoControl(handle, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request, nullptr);
  }
}

TEST_F(Storm, ChangesFromSeveralProcessesAtOnceLeaveTheStreamsWholeAndRemovalClean) {
  constexpr int kProcesses = 3;
  constexpr int kThreadsEach = 2;
  constexpr int kRounds = 400;
  std::vector<ntemu::Process*> processes;
  std::vector<HANDLE> handles;
  for (int p = 0; p < kProcesses; ++p) {
    processes.push_back(&kernel_->CreateProcess("storm" + std::to_string(p)));
    handles.push_back(OpenInterfaceIn(*processes.back()));
  }
  // Machine time moves while the clients work, as it would on a running machine.
  std::atomic<bool> storming{true};
  std::thread clock([&] {
    while (storming.load()) {
      kernel_->Clock().Advance(std::chrono::microseconds(500));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int p = 0; p < kProcesses; ++p) {
    for (int t = 0; t < kThreadsEach; ++t) {
      clients.emplace_back(RunScript, std::ref(*processes[p]), handles[p], static_cast<unsigned>(p * kThreadsEach + t),
                           kRounds);
    }
  }
  for (std::thread& client : clients)
    client.join();
  storming = false;
  clock.join();

  // Once the storm is over, one start brings the streams back as if nothing had happened.
  ControlRequest run{};
  run.enable = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_RUN, run), STATUS_SUCCESS);
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  const ULONG requests = status->playbackUrbCount;
  EXPECT_EQ(usb_->Endpoint(usbPdo_, kPlaybackEndpoint).Outstanding(),
            requests < 2 ? 2u : (requests > 9 ? 9u : requests));
  const uint64_t before = usb_->Endpoint(usbPdo_, kPlaybackEndpoint).packets;
  kernel_->Clock().Advance(std::chrono::milliseconds(100));
  EXPECT_GT(usb_->Endpoint(usbPdo_, kPlaybackEndpoint).packets, before);

  for (int p = 0; p < kProcesses; ++p) {
    processes[p]->Close(handles[p]);
    kernel_->DestroyProcess(*processes[p]);
  }
  // TearDown removes the device and unloads the driver: the verifier reports anything left.
}

// A stack that keeps requests past a stop's wait: the stop gives the streams up, and when the
// requests finally come back (after streaming has started again with new streams) they are not
// sent down again, and the memory they reach is still there for them.
TEST_F(Storm, StreamsGivenUpAtAStopAreNeverSentAgainAndGoWhenTheirRequestsReturn) {
  auto* bus = static_cast<BusPdoExtension*>(pdo_->DeviceExtension);
  InterlockedExchange(&bus->holdIsochronous, 1);
  // Every request in flight comes back from the bus once and goes down again, into the hold.
  kernel_->Clock().Advance(std::chrono::milliseconds(50));
  const uint64_t playbackBefore = usb_->Endpoint(usbPdo_, kPlaybackEndpoint).requests;
  const uint64_t captureBefore = usb_->Endpoint(usbPdo_, kCaptureEndpoint).requests;
  ASSERT_EQ(usb_->Endpoint(usbPdo_, kPlaybackEndpoint).Outstanding(), 0u);
  ASSERT_EQ(usb_->Endpoint(usbPdo_, kCaptureEndpoint).Outstanding(), 0u);

  // The stop waits for the held requests in machine time, which moves meanwhile.
  std::atomic<bool> stopping{true};
  std::thread stop([&] {
    ControlRequest request{};
    EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_STOP_STREAMS, request), STATUS_SUCCESS);
    stopping = false;
  });
  while (stopping.load()) {
    kernel_->Clock().Advance(std::chrono::milliseconds(10));
    std::this_thread::yield();
  }
  stop.join();

  // Streaming starts again with new streams while the old requests are still held.
  InterlockedExchange(&bus->holdIsochronous, 0);
  ControlRequest run{};
  run.enable = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_RUN, run), STATUS_SUCCESS);
  const uint64_t playbackStarted = usb_->Endpoint(usbPdo_, kPlaybackEndpoint).requests - playbackBefore;
  const uint64_t captureStarted = usb_->Endpoint(usbPdo_, kCaptureEndpoint).requests - captureBefore;
  ASSERT_GT(playbackStarted, 0u);
  ASSERT_EQ(captureStarted, QEN_STREAM_REQUESTS);

  // The old requests come back successful: none of them goes down again.
  EXPECT_GT(CompleteHeldRequests(pdo_, STATUS_SUCCESS), 0u);
  EXPECT_EQ(usb_->Endpoint(usbPdo_, kPlaybackEndpoint).requests - playbackBefore, playbackStarted);
  EXPECT_EQ(usb_->Endpoint(usbPdo_, kCaptureEndpoint).requests - captureBefore, captureStarted);
  EXPECT_EQ(usb_->Endpoint(usbPdo_, kCaptureEndpoint).Outstanding(), QEN_STREAM_REQUESTS);
  // The new streams run on; teardown and unload find nothing left behind.
  kernel_->Clock().Advance(std::chrono::milliseconds(20));
  EXPECT_EQ(usb_->Endpoint(usbPdo_, kCaptureEndpoint).Outstanding(), QEN_STREAM_REQUESTS);
}

}  // namespace
}  // namespace qentest
