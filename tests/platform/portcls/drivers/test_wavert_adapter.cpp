// The adapter: DriverEntry binds to KMDF and hands the driver to the port class; StartDevice makes
// the framework device, registers the adapter's power management and installs the two
// subdevices with their bridge connection; the PnP hook deletes the framework device before the
// port class takes the device down.
#include "test_wavert_objects.h"
#include "wdf.h"

namespace {

struct AdapterExtension {
  UCHAR portClass[PORT_CLASS_DEVICE_EXTENSION_SIZE];
  WDFDEVICE frameworkDevice;
};

WDFDRIVER g_frameworkDriver = nullptr;
PDEVICE_OBJECT g_device = nullptr;
PDRIVER_UNLOAD g_portClassUnload = nullptr;
DEVICE_POWER_STATE g_powerState = PowerDeviceD0;

AdapterExtension* ExtensionOf(PDEVICE_OBJECT device) { return static_cast<AdapterExtension*>(device->DeviceExtension); }

class Adapter final : public IAdapterPowerManagement, public PoolObject {
 public:
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
      *object = static_cast<IAdapterPowerManagement*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  TEST_IMPLEMENT_REFCOUNT;

  STDMETHODIMP_(VOID) PowerChangeState(POWER_STATE NewState) override { g_powerState = NewState.DeviceState; }
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
};

// A port of `portClass` driven by a new miniport, initialised and registered as `name`.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources, PUNKNOWN adapter, PCWSTR name,
                          REFCLSID portClass, NTSTATUS (*createMiniport)(PUNKNOWN*), PPORT* port) {
  *port = nullptr;
  PUNKNOWN miniport = nullptr;
  NTSTATUS status = PcNewPort(port, portClass);
  if (NT_SUCCESS(status))
    status = createMiniport(&miniport);
  if (NT_SUCCESS(status))
    status = (*port)->Init(device, irp, miniport, adapter, resources);
  if (NT_SUCCESS(status))
    status = PcRegisterSubdevice(device, const_cast<PWSTR>(name), *port);
  if (miniport != nullptr)
    miniport->Release();
  if (!NT_SUCCESS(status) && *port != nullptr) {
    (*port)->Release();
    *port = nullptr;
  }
  return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
  PAGED_CODE();
  g_device = device;
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = PcGetPhysicalDeviceObject(device, &pdo);
  if (NT_SUCCESS(status)) {
    status = WdfDeviceMiniportCreate(g_frameworkDriver, WDF_NO_OBJECT_ATTRIBUTES, device, nullptr, nullptr,
                                     &ExtensionOf(device)->frameworkDevice);
  }
  if (!NT_SUCCESS(status))
    return status;
  auto* adapter = new (NonPagedPoolNx, kTestTag) Adapter;
  if (adapter == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  PPORT topology = nullptr;
  PPORT wave = nullptr;
  status = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), device);
  if (NT_SUCCESS(status)) {
    status = InstallSubdevice(device, irp, resources, adapter, RUVO_WSTR("TopologySpeaker"), CLSID_PortTopology,
                              CreateTopologyMiniport, &topology);
  }
  if (NT_SUCCESS(status)) {
    status = InstallSubdevice(device, irp, resources, adapter, RUVO_WSTR("WaveSpeaker"), CLSID_PortWaveRT,
                              CreateWaveMiniport, &wave);
  }
  if (NT_SUCCESS(status))
    status = PcRegisterPhysicalConnection(device, wave, 1, topology, 0);
  // The port class keeps what it registered; the adapter's own references go.
  if (topology != nullptr)
    topology->Release();
  if (wave != nullptr)
    wave->Release();
  adapter->Release();
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PAGED_CODE();
  return PcAddAdapterDevice(driver, pdo, StartDevice, 2, sizeof(AdapterExtension));
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  AdapterExtension* extension = ExtensionOf(device);
  if ((minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_REMOVE_DEVICE) && extension->frameworkDevice != nullptr) {
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(extension->frameworkDevice));
    extension->frameworkDevice = nullptr;
  }
  return PcDispatchIrp(device, irp);
}

void DriverUnload(PDRIVER_OBJECT driver) {
  g_portClassUnload(driver);
  WdfVersionUnbind(nullptr, &WdfBindInfo, reinterpret_cast<PWDF_COMPONENT_GLOBALS>(WdfDriverGlobals));
}

}  // namespace

RUVO_TEST_EXPORT ULONG RuvoTestWaveRtPowerState() { return g_powerState; }

// An adapter that keeps its pointer in a slot of the port class's part of the extension.
void WriteIntoPortClassExtension() { static_cast<PVOID*>(g_device->DeviceExtension)[5] = g_device; }

RUVO_TEST_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  g_misbehaviour = kBehave;
  g_positionStep = 0;
  g_powerState = PowerDeviceD0;
  NTSTATUS status =
      WdfVersionBind(driver, registryPath, &WdfBindInfo, reinterpret_cast<PWDF_COMPONENT_GLOBALS*>(&WdfDriverGlobals));
  if (!NT_SUCCESS(status))
    return status;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
  config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
  config.DriverPoolTag = kTestTag;
  status = WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &g_frameworkDriver);
  if (NT_SUCCESS(status))
    status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
  if (!NT_SUCCESS(status)) {
    WdfVersionUnbind(registryPath, &WdfBindInfo, reinterpret_cast<PWDF_COMPONENT_GLOBALS>(WdfDriverGlobals));
    return status;
  }
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  g_portClassUnload = driver->DriverUnload;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
