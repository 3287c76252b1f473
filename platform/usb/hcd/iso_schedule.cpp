// Isochronous scheduling on the machine clock. For each 125 us microframe the schedule moves the
// devices' clocks to its end, then each pipe exchanges the packet that falls in it, and at its
// boundary a request whose last packet has passed completes (at DISPATCH_LEVEL, in the clock's
// context). When the schedule wakes is schedule_wakeups.cpp's. ASAP requests continue where the
// pipe's previous request ends, or begin at the next frame on a pipe that is not streaming;
// packets whose microframe is already over when a request arrives are not accessed by the
// hardware.
#include <algorithm>

#include "bus_internal.h"

namespace ruvo::usb {

namespace {

constexpr uint32_t kMaxPackets = 1024;
constexpr uint64_t kMicroframesPerFrame = 8;

BusDeviceExtension* ExtensionOf(PDEVICE_OBJECT deviceObject) {
  return static_cast<BusDeviceExtension*>(deviceObject->DeviceExtension);
}

VOID IsoCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  ExtensionOf(deviceObject)->bus->CancelIso(irp);
}

// Bytes packet `index` may carry: up to the next packet's offset or the buffer's end.
ULONG PacketRoom(const _URB_ISOCH_TRANSFER& iso, ULONG index) {
  // With offsets 0, 192 and 384 in a 500-byte buffer, packet 1 gets 192 bytes and packet 2 gets
  // 116.
  const ULONG end = index + 1 < iso.NumberOfPackets ? iso.IsoPacket[index + 1].Offset : iso.TransferBufferLength;
  return end - iso.IsoPacket[index].Offset;
}

USBD_STATUS ValidateIso(const _URB_ISOCH_TRANSFER& iso, const Pipe& pipe) {
  const ULONG packets = iso.NumberOfPackets;
  // Packets per frame at the pipe's spacing: spacing 2 gives 4, so a request must hold a multiple
  // of 4 packets; a spacing of 8 or more gives 1.
  const uint32_t perFrame =
      pipe.spacing < kMicroframesPerFrame ? static_cast<uint32_t>(kMicroframesPerFrame / pipe.spacing) : 1;
  if (packets == 0 || packets > kMaxPackets || packets % perFrame != 0) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  if (iso.Hdr.Length < GET_ISO_URB_SIZE(packets) - sizeof(USBD_ISO_PACKET_DESCRIPTOR)) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  if (iso.TransferBuffer == nullptr && iso.TransferBufferMDL == nullptr) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  const bool out = USB_ENDPOINT_DIRECTION_OUT(pipe.endpoint);
  // Offsets must not decrease and must stay inside the buffer. Only OUT packets are held to
  // maxPacket, because an IN packet is clamped to maxPacket when it is exchanged.
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG offset = iso.IsoPacket[i].Offset;
    const ULONG end = i + 1 < packets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
    if (offset > end || end > iso.TransferBufferLength || (out && end - offset > pipe.maxPacket)) {
      return USBD_STATUS_INVALID_PARAMETER;
    }
  }
  return USBD_STATUS_SUCCESS;
}

// Completion values of a request that has run (or been ended early).
void SetIsoResult(IsoRequest& request, USBD_STATUS urbStatus, NTSTATUS irpStatus) {
  auto& iso = request.urb->UrbIsochronousTransfer;
  iso.Hdr.Status = urbStatus;
  request.irp->IoStatus.Status = irpStatus;
  request.irp->IoStatus.Information = 0;
}

// Counts packets whose status is a USBD error; successful and pending packets do not count.
ULONG CountErrors(const _URB_ISOCH_TRANSFER& iso) {
  ULONG errors = 0;
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    errors += USBD_ERROR(iso.IsoPacket[i].Status) ? 1 : 0;
  }
  return errors;
}

}  // namespace

// Rounds the clock up to a microframe boundary: with kMicroframeNs at 125000, 1,000,001 ns gives
// 9. It never returns less than lastProcessed, because the microframes before it have already been
// run.
uint64_t UsbBus::Impl::FirstFreeFrame() const {
  const uint64_t next = (NowNs() + UsbBus::kMicroframeNs - 1) / UsbBus::kMicroframeNs;
  return std::max(next, lastProcessed);
}

EndpointCounters& UsbBus::Impl::CountersOf(const Pipe& pipe) { return pipe.device->endpointCounters[pipe.endpoint]; }

// Decides under the lock whether the request fails, ends cancelled at once, or is queued. The
// first two complete after the lock is released; a queued request wakes the schedule by its
// finishing boundary.
NTSTATUS UsbBus::Impl::SubmitIso(AttachedDevice& device, PIRP irp, PURB urb) {
  auto& iso = urb->UrbIsochronousTransfer;
  std::vector<Completion> now;
  uint64_t finishes = 0;  // the boundary after the last microframe of a request that was queued
  {
    std::lock_guard<std::mutex> guard(lock);
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    Pipe* pipe = nullptr;
    if (!device.present) {
      status = USBD_STATUS_DEVICE_GONE;
    } else if (device.suspended) {
      status = USBD_STATUS_DEV_NOT_RESPONDING;
      ++counters.refusedSuspended;
    } else if ((pipe = FindPipe(device, iso.PipeHandle)) == nullptr || pipe->type != UsbdPipeTypeIsochronous) {
      status = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else {
      status = ValidateIso(iso, *pipe);
    }
    const ULONG packets = iso.NumberOfPackets;
    uint64_t start = 0;
    // Read once so that the choice of start and the marking of late packets below use the same
    // microframe.
    const uint64_t first = FirstFreeFrame();
    if (status == USBD_STATUS_SUCCESS) {
      if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // A pipe that is not streaming starts at the next frame: its first packet goes in the
        // frame's microframe 0, as the host controller driver places a new stream on the schedule.
        const uint64_t align = std::max<uint64_t>(pipe->spacing, kMicroframesPerFrame);
        // Example: first at 13 with spacing 1 gives align 8 and start 16, while spacing 32 gives
        // start 32. A streaming pipe ignores the clock and continues at nextFrame.
        start = pipe->streaming ? pipe->nextFrame : (first + align - 1) / align * align;
      } else {
        start = static_cast<uint64_t>(iso.StartFrame) * kMicroframesPerFrame;
        const bool overlaps = pipe->streaming && !pipe->queue.empty() && start < pipe->nextFrame;
        // Only a start inside a stream that still has queued requests counts as overlapping. A
        // start in the past is accepted and its expired packets are marked below; a start more
        // than 1024 frames ahead is refused.
        if (overlaps || start > first + kMaxPackets * kMicroframesPerFrame) {
          status = USBD_STATUS_BAD_START_FRAME;
        }
      }
    }
    // A failed request was never marked pending, so SubmitIso completes it and returns its status
    // directly.
    if (status != USBD_STATUS_SUCCESS) {
      iso.Hdr.Status = status;
      irp->IoStatus.Status = NtStatusFromUsbd(status);
      irp->IoStatus.Information = 0;
      ++counters.isoFailed;
      now.push_back({irp});
    } else {
      auto request = std::make_unique<IsoRequest>();
      request->irp = irp;
      request->urb = urb;
      request->pipe = pipe;
      request->firstFrame = start;
      request->captureId = nextCaptureId++;
      for (ULONG i = 0; i < packets; ++i) {
        iso.IsoPacket[i].Length = 0;
        iso.IsoPacket[i].Status = USBD_STATUS_PENDING;
      }
      // Packets whose microframe is over can no longer reach the wire.
      while (request->next < packets && start + request->next * pipe->spacing < first) {
        iso.IsoPacket[request->next].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        ++request->next;
        ++counters.latePackets;
        ++counters.packetErrors;
      }
      // A request entirely in the past ends the stream: the next one starts afresh.
      pipe->streaming = request->next < packets;
      // The microframe after the last packet's slot: start 16 with 8 packets at spacing 1 gives
      // 24, where the next ASAP request begins.
      pipe->nextFrame = start + static_cast<uint64_t>(packets) * pipe->spacing;
      iso.StartFrame = static_cast<ULONG>(start / kMicroframesPerFrame);
      iso.ErrorCount = 0;
      iso.Hdr.Status = USBD_STATUS_PENDING;
      ++counters.isoSubmitted;
      EndpointCounters& endpoint = CountersOf(*pipe);
      ++endpoint.requests;
      endpoint.lastRequestPackets = packets;
      CaptureIso(*request, 'S');
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, IsoCancelRoutine);
      // If the IRP was cancelled before the routine was set and taking the routine back succeeds,
      // no one else will cancel it, so it ends here. If the routine is already gone, the request
      // is queued under the lock, and the running cancel routine finds it there once it gets the
      // lock.
      if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        for (ULONG i = request->next; i < packets; ++i) {
          iso.IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        }
        iso.ErrorCount = CountErrors(iso);
        SetIsoResult(*request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        CaptureIso(*request, 'C');
        ++counters.isoCancelled;
        ++endpoint.endedEarly;
        pipe->streaming = false;
        now.push_back({irp});
      } else {
        // The boundary after the last packet's microframe; with the same example, 16 + 7 + 1 = 24.
        finishes = start + static_cast<uint64_t>(packets - 1) * pipe->spacing + 1;
        pipe->queue.push_back(std::move(request));
      }
    }
  }
  if (!now.empty()) {
    // Read before CompleteAll, after which the IRP may no longer be touched. A cancelled IRP was
    // marked pending above, so STATUS_PENDING must be returned for it.
    const bool pending = irp->IoStatus.Status == STATUS_CANCELLED;
    CompleteAll(now);
    return pending ? STATUS_PENDING : irp->IoStatus.Status;
  }
  WakeBy(finishes);
  return STATUS_PENDING;
}

void UsbBus::Impl::CancelIso(PIRP irp) {
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Microframes already over are exchanged first, so only packets still ahead are marked not
    // accessed.
    CatchUp();
    for (auto& device : devices) {
      for (auto& [number, interface] : device->interfaces) {
        for (auto& pipe : interface->pipes) {
          auto& queue = pipe->queue;
          auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& r) { return r->irp == irp; });
          if (it == queue.end()) {
            continue;
          }
          IsoRequest& request = **it;
          auto& iso = request.urb->UrbIsochronousTransfer;
          for (ULONG i = request.next; i < iso.NumberOfPackets; ++i) {
            iso.IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
          }
          iso.ErrorCount = CountErrors(iso);
          SetIsoResult(request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
          CaptureIso(request, 'C');
          ++counters.isoCancelled;
          ++CountersOf(*pipe).endedEarly;
          queue.erase(it);
          // Later requests on the pipe keep their slots, so streaming ends only when none remain.
          if (queue.empty()) {
            pipe->streaming = false;
          }
          done.push_back({irp});
        }
      }
    }
  }
  CompleteAll(done);
}

// Ends every queued request of the pipe from the front. Packets not yet exchanged get
// packetStatus, and usbd decides whether the request counts as cancelled or failed.
void UsbBus::Impl::EndRequests(Pipe& pipe, USBD_STATUS usbd, NTSTATUS nt, USBD_STATUS packetStatus,
                               std::vector<Completion>& out) {
  while (!pipe.queue.empty()) {
    IsoRequest& request = *pipe.queue.front();
    IoSetCancelRoutine(request.irp, nullptr);
    auto& iso = request.urb->UrbIsochronousTransfer;
    for (ULONG i = request.next; i < iso.NumberOfPackets; ++i) {
      iso.IsoPacket[i].Status = packetStatus;
    }
    iso.ErrorCount = CountErrors(iso);
    SetIsoResult(request, usbd, nt);
    CaptureIso(request, 'C');
    if (usbd == USBD_STATUS_CANCELED) {
      ++counters.isoCancelled;
    } else {
      ++counters.isoFailed;
    }
    ++CountersOf(pipe).endedEarly;
    out.push_back({request.irp});
    pipe.queue.pop_front();
  }
  // The next ASAP request then starts at a new frame rather than at nextFrame.
  pipe.streaming = false;
}

void UsbBus::Impl::EndDeviceRequests(AttachedDevice& device, USBD_STATUS usbd, NTSTATUS nt, USBD_STATUS packetStatus,
                                     std::vector<Completion>& out) {
  for (auto& [number, interface] : device.interfaces) {
    for (auto& pipe : interface->pipes) {
      EndRequests(*pipe, usbd, nt, packetStatus, out);
    }
  }
}

namespace {

// A non-null fault fails the packet with that status without calling the model or moving data.
void ExchangePacket(UsbFunction& model, Pipe& pipe, IsoRequest& request, ULONG index, USBD_STATUS* fault) {
  auto& iso = request.urb->UrbIsochronousTransfer;
  USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[index];
  if (fault != nullptr) {
    packet.Length = 0;
    packet.Status = *fault;
    return;
  }
  auto* buffer = static_cast<uint8_t*>(UrbBuffer(iso.TransferBuffer, iso.TransferBufferMDL)) + packet.Offset;
  const ULONG room = PacketRoom(iso, index);
  if (USB_ENDPOINT_DIRECTION_OUT(pipe.endpoint)) {
    // An isochronous OUT packet has no handshake: the host sent it whatever the device did.
    model.DeliverOut(pipe.endpoint, std::span<const uint8_t>(buffer, room));
    packet.Length = room;
    packet.Status = USBD_STATUS_SUCCESS;
    return;
  }
  // An IN packet offers the model at most maxPacket bytes even when its room is larger;
  // result.bytes becomes its Length.
  const ULONG size = std::min<ULONG>(room, pipe.maxPacket);
  const device::IsoResult result = model.ProduceIn(pipe.endpoint, std::span<uint8_t>(buffer, size));
  if (result.status == device::IsoStatus::Ok) {
    packet.Length = result.bytes;
    packet.Status = USBD_STATUS_SUCCESS;
  } else {
    packet.Length = 0;
    packet.Status = USBD_STATUS_XACT_ERROR;
  }
}

}  // namespace

// Runs every microframe that ended by nowNs and completes requests at each boundary where one
// finished. While end is below holdUntil, completions collect in held and go out in arrival order
// once end reaches it.
void UsbBus::Impl::Tick(uint64_t nowNs) {
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> guard(lock);
    ++counters.wakeups;
    const uint64_t end = nowNs / UsbBus::kMicroframeNs;
    // RunMicroframes stops after a microframe in which a request finished, so
    // TakeFinished(lastProcessed) completes that request before any later microframe runs.
    while (lastProcessed < end) {
      RunMicroframes(end);
      TakeFinished(lastProcessed, done);
    }
    TakeFinished(end, done);  // microframes a caller outside the clock's context ran ahead
    if (end < holdUntil) {
      held.insert(held.end(), done.begin(), done.end());
      done.clear();
    } else if (!held.empty()) {
      held.insert(held.end(), done.begin(), done.end());
      done.swap(held);
      held.clear();
    }
  }
  CompleteAll(done);
}

// Only exchanges packets; finished requests wait for Tick to complete them.
void UsbBus::Impl::CatchUp() { RunMicroframes(NowNs() / UsbBus::kMicroframeNs); }

void UsbBus::Impl::RunMicroframes(uint64_t end) {
  while (lastProcessed < end) {
    // lastProcessed advances before the exchange, so a microframe is never run twice, even when
    // the loop returns early.
    const uint64_t frame = lastProcessed++;
    ++counters.microframes;
    bool finished = false;
    for (auto& device : devices) {
      if (!device->present) {
        continue;
      }
      // Each present device's clock moves to the end of the microframe before its pipes exchange;
      // frame 5 at 125000 ns gives 750000.
      device->model->Advance((frame + 1) * UsbBus::kMicroframeNs);
      for (auto& [number, interface] : device->interfaces) {
        for (auto& pipe : interface->pipes) {
          // The exchange comes first in the expression, so once finished is true the remaining
          // pipes are still exchanged.
          finished = ExchangeMicroframe(*pipe, frame) || finished;
        }
      }
    }
    if (finished) {
      return;  // its completion comes first, at the microframe's boundary
    }
  }
}

// Walks the queue in order, exchanging each packet whose slot is at or before frame; several
// packets may run in one call when a request started in the past. Returns true when a request's
// last packet ran in this call.
bool UsbBus::Impl::ExchangeMicroframe(Pipe& pipe, uint64_t frame) {
  bool finished = false;
  for (auto& queued : pipe.queue) {
    IsoRequest& request = *queued;
    auto& iso = request.urb->UrbIsochronousTransfer;
    const ULONG before = request.next;
    // Example: firstFrame 16, spacing 2 and next 3 give packet 3 the slot 22, so it runs once
    // frame reaches 22.
    while (request.next < iso.NumberOfPackets && request.firstFrame + request.next * pipe.spacing <= frame) {
      std::optional<USBD_STATUS> fault;
      // The optional packetFault hook decides for each packet, by endpoint and microframe, whether
      // it fails.
      if (packetFault) {
        fault = packetFault(pipe.endpoint, frame);
      }
      ExchangePacket(*pipe.device->model, pipe, request, request.next, fault ? &*fault : nullptr);
      ++counters.isoPackets;
      EndpointCounters& endpoint = CountersOf(pipe);
      ++endpoint.packets;
      endpoint.bytes += iso.IsoPacket[request.next].Length;
      if (USBD_ERROR(iso.IsoPacket[request.next].Status)) {
        ++counters.packetErrors;
      }
      ++request.next;
    }
    if (request.next < iso.NumberOfPackets) {
      break;  // the requests behind it start later
    }
    // A request that finished in an earlier call, such as one whose packets were all late, does
    // not count again.
    finished = finished || request.next > before;
  }
  return finished;
}

// Completes requests from the front of each pipe once all their packets have run and their last
// microframe is below end: lastFrame 23 completes at end 24 but not at end 23. Devices no longer
// present are skipped.
void UsbBus::Impl::TakeFinished(uint64_t end, std::vector<Completion>& done) {
  for (auto& device : devices) {
    if (!device->present) {
      continue;
    }
    for (auto& [number, interface] : device->interfaces) {
      for (auto& pipe : interface->pipes) {
        auto& queue = pipe->queue;
        while (!queue.empty()) {
          IsoRequest& request = *queue.front();
          auto& iso = request.urb->UrbIsochronousTransfer;
          const uint64_t lastFrame =
              request.firstFrame + static_cast<uint64_t>(iso.NumberOfPackets - 1) * pipe->spacing;
          if (request.next < iso.NumberOfPackets || lastFrame >= end) {
            break;
          }
          if (IoSetCancelRoutine(request.irp, nullptr) == nullptr) {
            break;  // being cancelled: its cancel routine takes it
          }
          iso.ErrorCount = CountErrors(iso);
          // The request fails only when every packet failed; otherwise it succeeds, and ErrorCount
          // tells how many packets did not.
          const USBD_STATUS status =
              iso.ErrorCount == iso.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
          if (USB_ENDPOINT_DIRECTION_IN(pipe->endpoint)) {
            ULONG total = 0;
            // For IN, TransferBufferLength becomes the bytes actually received; packets of 192, 0
            // and 100 give 292.
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
              total += iso.IsoPacket[i].Length;
            }
            iso.TransferBufferLength = total;
          }
          SetIsoResult(request, status, NtStatusFromUsbd(status));
          CaptureIso(request, 'C');
          ++counters.isoCompleted;
          ++CountersOf(*pipe).completed;
          done.push_back({request.irp});
          queue.pop_front();
        }
      }
    }
  }
}

}  // namespace ruvo::usb
