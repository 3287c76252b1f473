/*
 * Drives the USB driver under test by hand in an emulated kernel, acting both as the Plug and Play
 * manager and as a user-mode client. SetUp builds the whole stack in order: kernel, in-memory
 * registry, the emulated interface wrapped in a RecordedInterface and attached to the USB bus, the
 * test bus driver and its PDO, then the driver under test and a client process. Tests then call
 * AddDevice, which records the device attached above pdo_ as fdo_. They start it with a START IRP,
 * open the interface handle and send control requests. Every IRP goes through SendAndWait, which
 * blocks until completion and frees the IRP. TearDown undoes the setup in reverse: client, removal
 * if fdo_ is still set, the in-driver helper, the PDO, both drivers, the bus and the kernel.
 */
#include "usb_driver_fixture.h"

#include "support/driver_key.h"
#include "support/irp_helpers.h"
#include "test_bus.h"

namespace qentest {

namespace {

// The completion routine is requested on success, error and cancel alike, with the event as its
// context, so the wait ends however the IRP finishes. Status and information are copied out before
// IoFreeIrp, so callers must not touch the IRP afterwards.
IrpResult SendAndWait(PDEVICE_OBJECT device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, testsupport::SignalEvent, &done, TRUE, TRUE, TRUE);
  IoCallDriver(device, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const IrpResult result{irp->IoStatus.Status, irp->IoStatus.Information};
  IoFreeIrp(irp);
  return result;
}

}  // namespace

void UsbDriverTest::SetUp() {
  // Order matters: the registry is attached before any driver can read it, and the interface is
  // built from interfaceOptions_, which a test may set before SetUp.
  kernel_ = ntemu::Kernel::Boot();
  ntemu::AttachRegistry(ruvo::registry::Store::InMemory());
  interface_ = std::make_unique<ruvo::device::RuvoDevice>(interfaceOptions_);
  usb_ = ruvo::usb::UsbBus::Create(*kernel_);
  ASSERT_NE(usb_, nullptr);
  recorded_ = std::make_unique<RecordedInterface>(*interface_);
  usbPdo_ = usb_->Attach(*recorded_);
  ASSERT_NE(usbPdo_, nullptr);
  bus_ = kernel_->LoadDriver(u"QenTestBus", BusDriverEntry);
  ASSERT_NE(bus_, nullptr);
  pdo_ = CreateBusPdo(bus_, kPdoName, usbPdo_);
  ASSERT_NE(pdo_, nullptr);
  // kInstance is the same instance string InstallDriverKey passes to SetDriverValue, so the driver
  // key it installs belongs to this PDO.
  ASSERT_EQ(ntemu::SetDeviceInstance(pdo_, kInstance, kPdoName), STATUS_SUCCESS);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Starts as unsuccessful so the assertion fails if LoadDriver never writes the status.
  driver_ = kernel_->LoadDriver(u"RuvoKelMDRV", DriverEntry, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  client_ = &kernel_->CreateProcess("client");
}

// The client goes first, and client_ is cleared, so RemoveDevice below skips closing handle_
// through a destroyed process. RemoveDevice runs only when a test has not already removed the
// device.
void UsbDriverTest::TearDown() {
  if (client_ != nullptr) {
    kernel_->DestroyProcess(*client_);
    client_ = nullptr;
  }
  if (fdo_ != nullptr) {
    RemoveDevice();
  }
  inDriver_.reset();
  ntemu::ForgetDeviceInstance(pdo_);
  IoDeleteDevice(pdo_);
  kernel_->UnloadDriver(driver_);
  kernel_->UnloadDriver(bus_);
  usb_.reset();
  kernel_.reset();
}

// The InDriver helper is created once, on the first call, and reused by every later call until
// TearDown resets it.
void UsbDriverTest::RunInDriver(const std::function<void()>& work) {
  if (inDriver_ == nullptr) {
    inDriver_ = std::make_unique<InDriver>(*kernel_);
  }
  inDriver_->Run(work);
}

NTSTATUS UsbDriverTest::AddDevice() {
  const NTSTATUS status = driver_->DriverExtension->AddDevice(driver_, pdo_);
  // On failure fdo_ stays null, so TearDown does not try a removal and Fx() is not used on a
  // device that was never added.
  fdo_ = NT_SUCCESS(status) ? pdo_->AttachedDevice : nullptr;
  return status;
}

// The IRP's status is preset to `initial` (STATUS_NOT_SUPPORTED by default), so an IRP the driver
// passes on untouched still reports that value. `information` lets a test pre-fill the field.
// `fill` edits the next stack location after the major and minor codes are set.
IrpResult UsbDriverTest::SendPnp(PDEVICE_OBJECT device, UCHAR minor,
                                 const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR information,
                                 NTSTATUS initial) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  irp->IoStatus.Status = initial;
  irp->IoStatus.Information = information;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  if (fill)
    fill(next);
  return SendAndWait(device, irp);
}

// The same pattern as SendPnp for power IRPs, with the type and state written into the stack
// location and the status preset to STATUS_NOT_SUPPORTED.
IrpResult UsbDriverTest::SendPower(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.Type = type;
  next->Parameters.Power.State = state;
  return SendAndWait(device, irp);
}

IrpResult UsbDriverTest::SendInternalControl(PDEVICE_OBJECT device) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  irp->IoStatus.Status = STATUS_PENDING;
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  return SendAndWait(device, irp);
}

// The record starts from the defaults, and only rate and bufferFrames change. It is stored as its
// raw bytes; for example, StartAt(96000, 256) stores sizeof(MixerSettings) bytes holding those two
// values.
void UsbDriverTest::StartAt(ULONG rate, ULONG blockFrames) {
  MixerSettings stored{};
  MixerSettingsSetDefaults(&stored);
  stored.rate = rate;
  stored.bufferFrames = blockFrames;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&stored);
  StartWithStored(std::vector<uint8_t>(bytes, bytes + sizeof(stored)));
}

// The key must exist before SetValue, and the value must be written before AddDevice so the driver
// finds it when the device is added and started.
void UsbDriverTest::StartWithStored(const std::vector<uint8_t>& value) {
  InstallDriverKey();
  ntemu::Registry().SetValue(DriverKeyPath(), kSettingsValueName, REG_BINARY, value);
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  StartDevice();
}

void UsbDriverTest::StartDevice() { ASSERT_EQ(SendPnp(fdo_, IRP_MN_START_DEVICE).status, STATUS_SUCCESS); }

void UsbDriverTest::SurpriseRemove() { ASSERT_EQ(SendPnp(fdo_, IRP_MN_SURPRISE_REMOVAL).status, STATUS_SUCCESS); }

// handle_ is closed through the client before any REMOVE is sent. The children's REMOVE results
// are not checked.
void UsbDriverTest::RemoveDevice() {
  if (handle_ != nullptr && client_ != nullptr) {
    client_->Close(handle_);
    handle_ = nullptr;
  }
  // As the PnP manager does: the children's REMOVE first (it may delete them, so from a copy).
  PDEVICE_OBJECT children[QEN_MAX_CHILDREN];
  const ULONG count = Fx()->childCount;
  for (ULONG i = 0; i < count; ++i)
    children[i] = Fx()->children[i];
  for (ULONG i = 0; i < count; ++i)
    SendPnp(children[i], IRP_MN_REMOVE_DEVICE);
  SendPnp(fdo_, IRP_MN_REMOVE_DEVICE);
  // Cleared so TearDown does not send a second removal.
  fdo_ = nullptr;
}

void UsbDriverTest::OpenInterface() {
  // The driver must have registered an interface name before a handle can be opened.
  ASSERT_NE(Fx()->interfaceName.Buffer, nullptr);
  handle_ = OpenInterfaceIn(*client_);
  ASSERT_NE(handle_, nullptr);
}

HANDLE UsbDriverTest::OpenInterfaceIn(ntemu::Process& process) {
  // Length is in bytes, so it is halved to get characters; a Length of 40 gives a 20-character
  // link.
  const std::u16string link(Fx()->interfaceName.Buffer, Fx()->interfaceName.Length / sizeof(WCHAR));
  HANDLE handle = nullptr;
  EXPECT_EQ(process.OpenDevice(link, &handle), STATUS_SUCCESS);
  return handle;
}

// The same request serves as input and output buffer. `information` is written only when the
// caller passes a pointer.
NTSTATUS UsbDriverTest::Control(ControlRequest& request, ULONG_PTR* information, ULONG code, ULONG inputLength,
                                ULONG outputLength) {
  ULONG_PTR info = 0xDEAD;
  const NTSTATUS status = client_->DeviceIoControl(handle_, code, &request, inputLength, &request, outputLength, &info);
  if (information != nullptr)
    *information = info;
  return status;
}

NTSTATUS UsbDriverTest::Command(ULONG requestClass, ULONG command, ControlRequest& request, ULONG_PTR* information) {
  request.requestClass = requestClass;
  request.command = command;
  return Control(request, information);
}

NTSTATUS UsbDriverTest::VersionAnswer() {
  ControlRequest request{};
  return Command(REQ_CLASS_INFO, INFO_GET_VERSION, request);
}

// The request is zeroed, so if the command fails the EXPECT records it and statusAddress stays 0,
// and the function returns null.
const StatusBlock* UsbDriverTest::StatusView() {
  ControlRequest map{};
  map.mapFlag = 1;
  EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, map), STATUS_SUCCESS);
  return reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(map.statusAddress));
}

// The driver writes the record through clientPointer into this local. If the command fails, the
// zeroed record is returned.
MixerSettings UsbDriverTest::CurrentSettings() {
  MixerSettings settings{};
  ControlRequest get{};
  get.clientPointer = reinterpret_cast<ULONG_PTR>(&settings);
  EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, get), STATUS_SUCCESS);
  return settings;
}

// The handle lives in the client's handle table, so it is resolved in the client's context. The
// reference is dropped at once, which leaves the pointer valid only while the client's handle
// stays open.
const KEVENT* UsbDriverTest::EventObject(HANDLE event) {
  PVOID object = nullptr;
  client_->RunInContext([&] {
    EXPECT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
  });
  if (object != nullptr)
    ObDereferenceObject(object);  // the client's handle keeps it
  return static_cast<const KEVENT*>(object);
}

// The driver returns a relations list through `information`. Each object's reference and the list
// itself are released here, so the returned pointers carry no reference.
std::vector<PDEVICE_OBJECT> UsbDriverTest::BusChildren() {
  const IrpResult answer = SendPnp(fdo_, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
    s->Parameters.QueryDeviceRelations.Type = BusRelations;
  });
  std::vector<PDEVICE_OBJECT> children;
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(answer.information);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  if (relations == nullptr)
    return children;
  for (ULONG i = 0; i < relations->Count; ++i) {
    children.push_back(relations->Objects[i]);
    ObDereferenceObject(relations->Objects[i]);
  }
  ExFreePool(relations);
  return children;
}

// A refused query-remove means the link is held. A granted one is cancelled straight away so the
// device stays usable for the rest of the test.
bool UsbDriverTest::LinkHeld() {
  if (SendPnp(fdo_, IRP_MN_QUERY_REMOVE_DEVICE).status != STATUS_SUCCESS)
    return true;
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
  return false;
}

std::string UsbDriverTest::DriverKeyPath() const { return testsupport::DriverKeyPath(testsupport::kMediaDriverKey); }

// The key is created here so the SetValue in StartWithStored has a key to write into.
void UsbDriverTest::InstallDriverKey() {
  testsupport::SetDriverValue("USB\\VID_1A2B&PID_0C01\\0001", testsupport::kMediaDriverKey);
  ntemu::Registry().CreateKey(DriverKeyPath());
}

}  // namespace qentest
