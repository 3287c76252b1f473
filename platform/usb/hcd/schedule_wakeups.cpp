// When the schedule wakes on the machine clock. One one-shot timer is armed at a time, at a
// microframe boundary: the next one (EveryMicroframe), or the next one at which a request
// completes (AtCompletions), since nothing the host sees happens in between. A wake-up runs in
// the clock's context and sees its boundary as the time, however late the host lets it run, so
// the pacing never moves an event on the machine's timeline; it only decides how many
// microframes one wake-up of the host thread runs.
#include "bus_internal.h"

namespace ruvo::usb {

namespace {

uint64_t LastFrameOf(const IsoRequest& request) {
  const ULONG packets = request.urb->UrbIsochronousTransfer.NumberOfPackets;
  return request.firstFrame + static_cast<uint64_t>(packets - 1) * request.pipe->spacing;
}

}  // namespace

void UsbBus::Impl::StartSchedule() {
  lastProcessed = (NowNs() + kMicroframeNs - 1) / kMicroframeNs;
  pacing = kernel->Clock().Mode() == ntemu::ClockMode::Manual ? Pacing::EveryMicroframe : Pacing::AtCompletions;
  gate->bus = this;
  std::lock_guard<std::mutex> guard(wakeLock);
  ArmWake(lastProcessed + 1);
}

void UsbBus::Impl::StopSchedule() {
  std::lock_guard<std::mutex> guard(gate->lock);  // a wake-up that runs finishes first
  gate->bus = nullptr;
  std::lock_guard<std::mutex> wake(wakeLock);
  wakeStopped = true;
  kernel->Clock().Cancel(wakeTimer);
  wakeAt = 0;
}

void UsbBus::Impl::ArmWake(uint64_t boundary) {
  if (wakeStopped) {
    return;
  }
  auto shared = gate;
  wakeAt = boundary;
  wakeTimer = kernel->Clock().ScheduleAt(std::chrono::nanoseconds(boundary * kMicroframeNs), [shared] {
    std::lock_guard<std::mutex> guard(shared->lock);
    if (shared->bus != nullptr) {
      shared->bus->Wake();
    }
  });
}

void UsbBus::Impl::Wake() {
  {
    std::lock_guard<std::mutex> guard(wakeLock);
    waking = true;
    wakeAt = 0;
  }
  Tick(NowNs());
  uint64_t next = 0;
  uint64_t soonest = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    next = NextWake();
    soonest = lastProcessed + 1;
  }
  std::lock_guard<std::mutex> guard(wakeLock);
  waking = false;
  next = std::max(std::min(next, wakeWanted), soonest);
  wakeWanted = UINT64_MAX;
  ArmWake(next);
}

void UsbBus::Impl::WakeBy(uint64_t boundary) {
  std::lock_guard<std::mutex> guard(wakeLock);
  if (!waking && wakeAt != 0 && wakeAt <= boundary) {
    return;  // armed early enough (or firing now: that wake-up sees the request)
  }
  if (waking || (wakeAt != 0 && !kernel->Clock().Cancel(wakeTimer))) {
    // A wake-up runs, or its timer has just fired: it arms the next one and takes this in.
    wakeWanted = std::min(wakeWanted, boundary);
    return;
  }
  ArmWake(boundary);
}

uint64_t UsbBus::Impl::NextWake() const {
  const uint64_t soonest = lastProcessed + 1;
  if (pacing == Pacing::EveryMicroframe) {
    return soonest;
  }
  uint64_t wake = lastProcessed + kIdleWakeMicroframes;
  if (lastProcessed < holdUntil) {
    wake = std::min(wake, holdUntil);
  }
  for (const auto& device : devices) {
    if (!device->present) {
      continue;
    }
    for (const auto& [number, interface] : device->interfaces) {
      for (const auto& pipe : interface->pipes) {
        if (!pipe->queue.empty()) {
          wake = std::min(wake, LastFrameOf(*pipe->queue.front()) + 1);
        }
      }
    }
  }
  return std::max(wake, soonest);
}

void UsbBus::SetPacing(Pacing pacing) {
  uint64_t next = 0;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->pacing = pacing;
    impl_->CatchUp();
    next = impl_->NextWake();
  }
  impl_->WakeBy(next);
}

}  // namespace ruvo::usb
