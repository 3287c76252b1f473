// StartDevice: the link to the USB driver, the adapter, its power management, the six endpoints
// (capture first, index 2 down to 0, then render likewise) and the private interface.
#include "adapter/adapter.h"

// Installs the endpoint of `index` with the descriptor's names for it, and hands the wave port's
// event tracing to the adapter for the streams.
static NTSTATUS InstallEndpointAt(PADAPTERCOMMON adapter, PIRP irp, EndpointDescriptor* descriptor, ULONG index) {
  *QenEndpointIndexCell(QenExtension(adapter->GetFunctionalDevice())) = index;
  NTSTATUS status = QenNameEndpoint(descriptor, index);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  PUNKNOWN topologyPort = nullptr;
  PUNKNOWN wavePort = nullptr;
  status = adapter->InstallEndpoint(irp, descriptor, &topologyPort, &wavePort);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  PPORTCLSETWHELPER helper = nullptr;
  if (NT_SUCCESS(wavePort->QueryInterface(IID_IPortClsEtwHelper, reinterpret_cast<PVOID*>(&helper)))) {
    adapter->SetTraceHelper(helper);
    helper->Release();
  }
  topologyPort->Release();
  wavePort->Release();
  return STATUS_SUCCESS;
}

static NTSTATUS InstallDirection(PADAPTERCOMMON adapter, PIRP irp, EndpointDescriptor* descriptor) {
  for (ULONG index = 3; index-- > 0;) {
    const NTSTATUS status = InstallEndpointAt(adapter, irp, descriptor, index);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  return STATUS_SUCCESS;
}

static NTSTATUS BuildAdapter(PDEVICE_OBJECT device, PIRP irp, PADAPTERCOMMON adapter) {
  NTSTATUS status = adapter->Initialize(device);
  if (NT_SUCCESS(status)) {
    status = PcRegisterAdapterPowerManagement(adapter, device);
  }
  if (NT_SUCCESS(status)) {
    status = InstallDirection(adapter, irp, QenCaptureEndpoint());
  }
  if (NT_SUCCESS(status)) {
    status = InstallDirection(adapter, irp, QenRenderEndpoint());
  }
  *QenEndpointIndexCell(QenExtension(device)) = 0;
  if (NT_SUCCESS(status) && g_controlInterface.Buffer != nullptr) {
    // After a stop it is still enabled (STATUS_OBJECT_NAME_EXISTS): that is a start all the same.
    status = IoSetDeviceInterfaceState(&g_controlInterface, TRUE);
    status = NT_SUCCESS(status) ? STATUS_SUCCESS : status;
  }
  return status;
}

NTSTATUS QenStartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(resources);
  AdapterExtension* extension = QenExtension(device);
  // Without the link the device still starts; its streams then refuse to open.
  if (!NT_SUCCESS(QenQueryWaveLink(device, &extension->link))) {
    RtlZeroMemory(&extension->link, sizeof(extension->link));
  }
  PUNKNOWN unknown = nullptr;
  NTSTATUS status = QenCreateAudioAdapter(&unknown, nullptr);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  PADAPTERCOMMON adapter = nullptr;
  status = unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
  if (NT_SUCCESS(status)) {
    status = BuildAdapter(device, irp, adapter);
    // Kept whatever the outcome: stop and removal release what was installed.
    QenStoreAdapter(extension, adapter);
    adapter->Release();
  }
  unknown->Release();
  return status;
}
