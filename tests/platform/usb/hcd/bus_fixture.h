// A booted kernel (manual clock) with the bus, the emulated interface attached, and the test
// function driver on its PDO. Helpers send PnP requests by hand, as the PnP manager would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ntemu/kernel.h"
#include "ruvo_device.h"
#include "usb_bus.h"
#include "usb_fn_driver.h"

namespace busfix {

inline NTSTATUS SendPnp(PDEVICE_OBJECT target, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                        ULONG_PTR* information = nullptr) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, nullptr, 0, nullptr, &event, &iosb);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = minor;
  if (fill) {
    fill(next);
  }
  if (IoCallDriver(target, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  if (information != nullptr) {
    *information = iosb.Information;
  }
  return iosb.Status;
}

// The strings of an ID list (ended by an empty string) or of a single ID; frees the pool copy.
inline std::vector<std::u16string> TakeIds(ULONG_PTR information, bool list) {
  std::vector<std::u16string> ids;
  auto* text = reinterpret_cast<PWCHAR>(information);
  if (text == nullptr) {
    return ids;
  }
  for (PWCHAR at = text; *at != 0;) {
    std::u16string id(at);
    at += id.size() + 1;
    ids.push_back(id);
    if (!list) {
      break;
    }
  }
  ExFreePool(text);
  return ids;
}

inline std::vector<std::u16string> QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, NTSTATUS* status = nullptr) {
  ULONG_PTR information = 0;
  const NTSTATUS s = SendPnp(
      pdo, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION l) { l->Parameters.QueryId.IdType = type; }, &information);
  if (status != nullptr) {
    *status = s;
  }
  const bool list = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
  return NT_SUCCESS(s) ? TakeIds(information, list) : std::vector<std::u16string>{};
}

// The relations the device reports; references and the list are released.
inline std::vector<PDEVICE_OBJECT> QueryRelations(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type,
                                                  NTSTATUS* status = nullptr) {
  ULONG_PTR information = 0;
  const NTSTATUS s = SendPnp(
      device, IRP_MN_QUERY_DEVICE_RELATIONS,
      [&](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = type; }, &information);
  if (status != nullptr) {
    *status = s;
  }
  std::vector<PDEVICE_OBJECT> out;
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
  if (NT_SUCCESS(s) && relations != nullptr) {
    for (ULONG i = 0; i < relations->Count; ++i) {
      out.push_back(relations->Objects[i]);
      ObDereferenceObject(relations->Objects[i]);
    }
    ExFreePool(relations);
  }
  return out;
}

// The kernel, the bus with a device model attached, and the test function driver on its PDO.
// Boot and Shutdown may run again, for another session on another model.
class BusRig {
 public:
  void Boot(ruvo::device::RuvoDevice& device, const ntemu::KernelOptions& options) {
    kernel_ = ntemu::Kernel::Boot(options);
    bus_ = ruvo::usb::UsbBus::Create(*kernel_);
    ASSERT_TRUE(bus_);
    pdo_ = bus_->Attach(device);
    ASSERT_NE(pdo_, nullptr);
    ObReferenceObject(pdo_);  // as the PnP manager holds it from the bus relations until removal
    fnDriver_ = kernel_->LoadDriver(u"RuvoTestUsbFn", usbfn::DriverEntry);
    ASSERT_NE(fnDriver_, nullptr);
    ASSERT_EQ(fnDriver_->DriverExtension->AddDevice(fnDriver_, pdo_), STATUS_SUCCESS);
    fdo_ = pdo_->AttachedDevice;
    dev_ = usbfn::DeviceOf(fdo_);
  }

  void Shutdown() {
    RemoveStack();
    for (usbfn::IsoTransfer* t : transfers_) {
      usbfn::FreeIso(t);
    }
    transfers_.clear();
    if (fnDriver_ != nullptr) {
      kernel_->UnloadDriver(fnDriver_);
      fnDriver_ = nullptr;
    }
    bus_.reset();
    if (pdo_ != nullptr) {
      ObDereferenceObject(pdo_);
      pdo_ = nullptr;
    }
    kernel_.reset();
  }

  // REMOVE_DEVICE through the whole stack: the function driver leaves, and the PDO too when
  // its device has been detached.
  void RemoveStack() {
    if (fdo_ != nullptr) {
      SendPnp(fdo_, IRP_MN_REMOVE_DEVICE, nullptr);
      fdo_ = nullptr;
      dev_ = nullptr;
    }
  }

  void Configure() {
    ASSERT_EQ(usbfn::Configure(dev_), STATUS_SUCCESS);
    USBD_STATUS usbd = 0;
    ASSERT_EQ(usbfn::SetSampleRate(dev_, 48000, &usbd), STATUS_SUCCESS);
  }

  std::unique_ptr<ntemu::Kernel> kernel_;
  std::unique_ptr<ruvo::usb::UsbBus> bus_;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDRIVER_OBJECT fnDriver_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  usbfn::FunctionDevice* dev_ = nullptr;
  std::vector<usbfn::IsoTransfer*> transfers_;
};

class BusTest : public ::testing::Test, protected BusRig {
 protected:
  void SetUp() override { Boot(device_, Options()); }
  void TearDown() override { Shutdown(); }

  virtual ntemu::KernelOptions Options() { return {}; }

  // Moves the clock to the next microframe boundary, so that requests start there.
  void AlignToMicroframe() {
    const auto now = kernel_->Clock().Now().count();
    const auto rest = now % static_cast<int64_t>(ruvo::usb::UsbBus::kMicroframeNs);
    if (rest != 0) {
      kernel_->Clock().Advance(std::chrono::nanoseconds(ruvo::usb::UsbBus::kMicroframeNs - rest));
    }
  }

  void Advance(std::chrono::nanoseconds step) { kernel_->Clock().Advance(step); }
  int64_t NowNs() const { return kernel_->Clock().Now().count(); }

  usbfn::IsoTransfer* NewIso(ULONG packets, ULONG bufferBytes) {
    usbfn::IsoTransfer* t = usbfn::AllocateIso(dev_, packets, bufferBytes);
    transfers_.push_back(t);
    return t;
  }

  // A capture request of `packets` packets of the largest size, submitted ASAP.
  usbfn::IsoTransfer* SubmitCapture(ULONG packets, usbfn::IsoTransfer* reuse = nullptr) {
    usbfn::IsoTransfer* t = reuse != nullptr ? reuse : NewIso(packets, packets * ruvo::device::kDataMaxPacket);
    std::vector<ULONG> sizes(packets, ruvo::device::kDataMaxPacket);
    usbfn::BuildIso(t, &dev_->capturePipe, TRUE, sizes.data(), 0, TRUE);
    EXPECT_EQ(usbfn::SubmitIso(dev_, t), STATUS_PENDING);
    return t;
  }

  ruvo::device::RuvoDevice device_;
};

}  // namespace busfix
