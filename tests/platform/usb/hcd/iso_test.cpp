// Isochronous requests on the microframe clock: when they complete, which microframes their
// packets occupy, what each packet reports, and how cancel, detach, late submission and the
// injected faults end them.
#include <atomic>
#include <thread>

#include "bus_fixture.h"

using namespace busfix;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMicroframe = ruvo::usb::UsbBus::kMicroframeNs;

class IsoTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    Configure();
    AlignToMicroframe();
    t0_ = NowNs();
  }

  const USBD_ISO_PACKET_DESCRIPTOR& Packet(usbfn::IsoTransfer* t, ULONG i) {
    return t->urb->UrbIsochronousTransfer.IsoPacket[i];
  }
  int64_t CompletedAtNs(usbfn::IsoTransfer* t) { return t->completionTime100ns * 100; }

  int64_t t0_ = 0;
};

TEST_F(IsoTest, SixteenPacketCaptureCompletesAfterExactlyTwoMilliseconds) {
  usbfn::IsoTransfer* t = SubmitCapture(16);
  Advance(1875us);
  EXPECT_EQ(t->completions, 0);
  Advance(125us);
  ASSERT_EQ(t->completions, 1);
  EXPECT_EQ(CompletedAtNs(t), t0_ + 2'000'000);
  EXPECT_EQ(t->completionIrql, DISPATCH_LEVEL);
  EXPECT_EQ(t->irpStatus, STATUS_SUCCESS);
  EXPECT_EQ(t->urbStatus, USBD_STATUS_SUCCESS);
  const auto& iso = t->urb->UrbIsochronousTransfer;
  EXPECT_EQ(iso.StartFrame, static_cast<ULONG>(t0_ / kMicroframe / 8));
  EXPECT_EQ(iso.ErrorCount, 0u);
  for (ULONG i = 0; i < 16; ++i) {
    EXPECT_EQ(Packet(t, i).Status, USBD_STATUS_SUCCESS) << "packet " << i;
    EXPECT_EQ(Packet(t, i).Length, 108u) << "six frames of 18 bytes per microframe at 48 kHz, packet " << i;
  }
  EXPECT_EQ(iso.TransferBufferLength, 16u * 108);
}

TEST_F(IsoTest, QueuedRequestsFollowBackToBack) {
  std::vector<usbfn::IsoTransfer*> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(SubmitCapture(8));
  }
  Advance(3ms);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(queued[i]->completions, 1) << "request " << i;
    EXPECT_EQ(CompletedAtNs(queued[i]), t0_ + (i + 1) * 1'000'000) << "request " << i;
    EXPECT_EQ(queued[i]->urb->UrbIsochronousTransfer.StartFrame, static_cast<ULONG>(t0_ / kMicroframe / 8 + i));
  }
  const auto counters = device_.Counters();
  EXPECT_EQ(counters.inPackets, 24u) << "one packet per microframe, none skipped or doubled";
  EXPECT_EQ(counters.framesOut, 24u * 6);
}

TEST_F(IsoTest, PlaybackPacketsReportTheirLengthsAndReachTheDevice) {
  usbfn::IsoTransfer* t = NewIso(16, 16 * ruvo::device::kDataMaxPacket);
  std::vector<ULONG> sizes(16, 108);
  sizes[5] = 90;  // a five-frame packet among six-frame ones
  usbfn::BuildIso(t, &dev_->playbackPipe, FALSE, sizes.data(), 0, TRUE);
  const auto before = device_.Counters();
  ASSERT_EQ(usbfn::SubmitIso(dev_, t), STATUS_PENDING);
  Advance(2ms);
  ASSERT_EQ(t->completions, 1);
  EXPECT_EQ(t->irpStatus, STATUS_SUCCESS);
  for (ULONG i = 0; i < 16; ++i) {
    EXPECT_EQ(Packet(t, i).Length, sizes[i]) << "packet " << i;
    EXPECT_EQ(Packet(t, i).Status, USBD_STATUS_SUCCESS) << "packet " << i;
  }
  const auto after = device_.Counters();
  EXPECT_EQ(after.outPackets - before.outPackets, 16u);
  EXPECT_EQ(after.framesIn - before.framesIn, 15u * 6 + 5);
}

TEST_F(IsoTest, OversizedPlaybackPacketIsRefusedAtSubmission) {
  usbfn::IsoTransfer* t = NewIso(8, 8 * 2048);
  std::vector<ULONG> sizes(8, 108);
  sizes[2] = 1025;
  usbfn::BuildIso(t, &dev_->playbackPipe, FALSE, sizes.data(), 0, TRUE);
  EXPECT_EQ(usbfn::SubmitIso(dev_, t), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(t->urbStatus, USBD_STATUS_INVALID_PARAMETER);
}

TEST_F(IsoTest, LateResubmissionGetsPacketsNotAccessedByHardware) {
  usbfn::IsoTransfer* t = SubmitCapture(16);
  Advance(2ms);
  ASSERT_EQ(t->completions, 1);

  // One millisecond late: the first eight microframes of the continued stream are gone.
  Advance(1ms);
  SubmitCapture(16, t);
  Advance(1ms);
  ASSERT_EQ(t->completions, 2);
  EXPECT_EQ(CompletedAtNs(t), t0_ + 4'000'000) << "the stream's microframes do not move";
  EXPECT_EQ(t->irpStatus, STATUS_SUCCESS);
  EXPECT_EQ(t->urbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(t->urb->UrbIsochronousTransfer.ErrorCount, 8u);
  for (ULONG i = 0; i < 16; ++i) {
    EXPECT_EQ(Packet(t, i).Status, i < 8 ? USBD_STATUS_ISO_NOT_ACCESSED_BY_HW : USBD_STATUS_SUCCESS) << i;
    if (i < 8) {
      EXPECT_EQ(Packet(t, i).Length, 0u) << i;
    } else {
      // The first packet on the wire also carries what the device queued during the gap.
      EXPECT_EQ(Packet(t, i).Length % ruvo::device::kFrameBytes, 0u) << i;
      EXPECT_GE(Packet(t, i).Length, 108u) << i;
    }
  }
  EXPECT_EQ(bus_->Counters().latePackets, 8u);

  // Entirely late: every packet not accessed, the request failed; the next one starts afresh.
  Advance(3ms);
  SubmitCapture(16, t);
  Advance(125us);
  ASSERT_EQ(t->completions, 3);
  EXPECT_EQ(t->irpStatus, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(t->urbStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
  EXPECT_EQ(t->urb->UrbIsochronousTransfer.ErrorCount, 16u);
  // A new stream begins at the next frame (its microframe 0), not in the middle of this one.
  const int64_t restart = NowNs();
  const int64_t nextFrame = (restart + 999'999) / 1'000'000 * 1'000'000;
  ASSERT_NE(restart, nextFrame) << "the resubmission falls inside a frame";
  SubmitCapture(16, t);
  Advance(std::chrono::nanoseconds(nextFrame - restart) + 2ms);
  ASSERT_EQ(t->completions, 4);
  EXPECT_EQ(CompletedAtNs(t), nextFrame + 2'000'000);
  EXPECT_EQ(t->urb->UrbIsochronousTransfer.ErrorCount, 0u);
}

TEST_F(IsoTest, CancelCompletesWithCancelledStatuses) {
  usbfn::IsoTransfer* t = SubmitCapture(16);
  Advance(500us);
  EXPECT_TRUE(IoCancelIrp(t->irp));
  ASSERT_EQ(t->completions, 1);
  EXPECT_EQ(t->irpStatus, STATUS_CANCELLED);
  EXPECT_EQ(t->urbStatus, USBD_STATUS_CANCELED);
  for (ULONG i = 0; i < 16; ++i) {
    EXPECT_EQ(Packet(t, i).Status, i < 4 ? USBD_STATUS_SUCCESS : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) << i;
  }
  Advance(2ms);
  EXPECT_EQ(t->completions, 1) << "a cancelled request is not completed again";
  EXPECT_EQ(bus_->Counters().isoCancelled, 1u);
}

TEST_F(IsoTest, DetachFailsOutstandingAndNewRequests) {
  usbfn::IsoTransfer* first = SubmitCapture(16);
  usbfn::IsoTransfer* second = SubmitCapture(16);
  Advance(500us);
  bus_->Detach(pdo_);
  for (usbfn::IsoTransfer* t : {first, second}) {
    ASSERT_EQ(t->completions, 1);
    EXPECT_EQ(t->irpStatus, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(t->urbStatus, USBD_STATUS_DEVICE_GONE);
  }
  EXPECT_EQ(Packet(first, 15).Status, USBD_STATUS_DEVICE_GONE);

  usbfn::IsoTransfer* late = NewIso(16, 16 * ruvo::device::kDataMaxPacket);
  std::vector<ULONG> sizes(16, ruvo::device::kDataMaxPacket);
  usbfn::BuildIso(late, &dev_->capturePipe, TRUE, sizes.data(), 0, TRUE);
  EXPECT_EQ(usbfn::SubmitIso(dev_, late), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(late->urbStatus, USBD_STATUS_DEVICE_GONE);
  USBD_STATUS usbd = 0;
  EXPECT_EQ(usbfn::SetSampleRate(dev_, 48000, &usbd), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);
}

TEST_F(IsoTest, InjectedPacketErrorMarksOnlyItsPacket) {
  const uint64_t first = bus_->NextMicroframe();
  bus_->SetPacketFault([&](uint8_t endpoint, uint64_t microframe) -> std::optional<USBD_STATUS> {
    if (endpoint == ruvo::device::kCaptureEndpoint && microframe == first + 3) {
      return USBD_STATUS_XACT_ERROR;
    }
    return std::nullopt;
  });
  usbfn::IsoTransfer* t = SubmitCapture(8);
  Advance(1ms);
  ASSERT_EQ(t->completions, 1);
  EXPECT_EQ(t->irpStatus, STATUS_SUCCESS);
  EXPECT_EQ(t->urb->UrbIsochronousTransfer.ErrorCount, 1u);
  EXPECT_EQ(Packet(t, 3).Status, USBD_STATUS_XACT_ERROR);
  EXPECT_EQ(Packet(t, 3).Length, 0u);
  EXPECT_EQ(Packet(t, 4).Status, USBD_STATUS_SUCCESS);
}

TEST_F(IsoTest, LateClockHoldsCompletionsBack) {
  bus_->InjectLateClock(16);
  usbfn::IsoTransfer* a = SubmitCapture(8);
  usbfn::IsoTransfer* b = SubmitCapture(8);
  Advance(1875us);
  EXPECT_EQ(a->completions, 0) << "due after 1 ms, held by the late clock";
  Advance(125us);
  ASSERT_EQ(a->completions, 1);
  ASSERT_EQ(b->completions, 1);
  EXPECT_EQ(CompletedAtNs(a), t0_ + 2'000'000);
  EXPECT_EQ(Packet(a, 7).Status, USBD_STATUS_SUCCESS) << "the data moved in time; only its completion was late";
}

}  // namespace

namespace {

// The same schedule on a clock that runs by itself: completions come from the clock's thread.
class RealTimeIsoTest : public BusTest {
 protected:
  ntemu::KernelOptions Options() override {
    ntemu::KernelOptions options;
    options.clock = ntemu::ClockMode::RealTime;
    return options;
  }
};

TEST_F(RealTimeIsoTest, QueuedRequestsCompleteInOrderFromTheClockThread) {
  Configure();
  std::vector<usbfn::IsoTransfer*> queued;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(NewIso(8, 8 * ruvo::device::kDataMaxPacket));
  }
  // Submitted from the clock's own thread, as a completion routine would: no microframe passes
  // between the four, however slowly this thread runs.
  std::atomic<bool> submitted{false};
  kernel_->Clock().ScheduleAfter(std::chrono::nanoseconds(0), [&] {
    for (usbfn::IsoTransfer* t : queued) {
      SubmitCapture(8, t);
    }
    submitted = true;
  });
  // Generous: four 1 ms requests; the wait only bounds a hang, it measures nothing.
  for (int wait = 0; wait < 500 && !submitted; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(submitted);
  for (int wait = 0; wait < 500 && __atomic_load_n(&queued.back()->completions, __ATOMIC_ACQUIRE) == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(__atomic_load_n(&queued[i]->completions, __ATOMIC_ACQUIRE), 1) << "request " << i;
    EXPECT_EQ(queued[i]->irpStatus, STATUS_SUCCESS);
    EXPECT_EQ(queued[i]->completionIrql, DISPATCH_LEVEL);
    if (i > 0) {
      EXPECT_EQ(queued[i]->urb->UrbIsochronousTransfer.StartFrame,
                queued[i - 1]->urb->UrbIsochronousTransfer.StartFrame + 1);
    }
  }
}

}  // namespace

namespace {

enum class PipeEnd { AbortPipe, AlternateZero, Deconfigure };

class PipeReplaced : public IsoTest, public ::testing::WithParamInterface<PipeEnd> {};

TEST_P(PipeReplaced, QueuedRequestsAreCancelled) {
  usbfn::IsoTransfer* running = SubmitCapture(16);
  usbfn::IsoTransfer* waiting = SubmitCapture(16);
  Advance(500us);
  switch (GetParam()) {
    case PipeEnd::AbortPipe: {
      URB urb;
      RtlZeroMemory(&urb, sizeof(urb));
      urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
      urb.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
      urb.UrbPipeRequest.PipeHandle = dev_->capturePipe.PipeHandle;
      ASSERT_EQ(usbfn::SubmitUrbSync(dev_, &urb), STATUS_SUCCESS);
      break;
    }
    case PipeEnd::AlternateZero:
      ASSERT_EQ(usbfn::SelectAlternate(dev_, 2, 0), STATUS_SUCCESS);
      EXPECT_EQ(device_.Usb().alternate[2], 0);
      break;
    case PipeEnd::Deconfigure:
      ASSERT_EQ(usbfn::Deconfigure(dev_), STATUS_SUCCESS);
      break;
  }
  for (usbfn::IsoTransfer* t : {running, waiting}) {
    ASSERT_EQ(t->completions, 1);
    EXPECT_EQ(t->irpStatus, STATUS_CANCELLED);
    EXPECT_EQ(t->urbStatus, USBD_STATUS_CANCELED);
  }
  EXPECT_EQ(Packet(running, 3).Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(Packet(running, 4).Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
  Advance(4ms);
  EXPECT_EQ(running->completions, 1);
  EXPECT_EQ(waiting->completions, 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, PipeReplaced,
                         ::testing::Values(PipeEnd::AbortPipe, PipeEnd::AlternateZero, PipeEnd::Deconfigure));

}  // namespace
