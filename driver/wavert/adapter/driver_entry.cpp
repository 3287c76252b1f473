// Driver entry and unload: the KMDF binding, the port class taking over the dispatch table, and
// this driver's four hooks over it.
#include "adapter/adapter.h"

// Set by WdfDriverCreate and cleared by Unbind.
WDFDRIVER g_frameworkDriver = nullptr;
UNICODE_STRING g_controlInterface = {0, 0, nullptr};

namespace {

// The port class's own unload, saved so DriverUnload can chain to it.
PDRIVER_UNLOAD g_portClassUnload = nullptr;
UNICODE_STRING g_registryPath = {0, 0, nullptr};

// WdfVersionBind writes the framework globals pointer through this address.
PWDF_COMPONENT_GLOBALS* BoundGlobals() { return reinterpret_cast<PWDF_COMPONENT_GLOBALS*>(&WdfDriverGlobals); }

VOID Unbind() {
  WdfVersionUnbind(nullptr, &WdfBindInfo, reinterpret_cast<PWDF_COMPONENT_GLOBALS>(WdfDriverGlobals));
  WdfDriverGlobals = nullptr;
  g_frameworkDriver = nullptr;
}

VOID FreeStrings() {
  if (g_registryPath.Buffer != nullptr) {
    ExFreePoolWithTag(g_registryPath.Buffer, QEN_TAG_STRING);
  }
  g_registryPath = UNICODE_STRING{0, 0, nullptr};
  if (g_controlInterface.Buffer != nullptr) {
    RtlFreeUnicodeString(&g_controlInterface);
  }
  g_controlInterface = UNICODE_STRING{0, 0, nullptr};
}

NTSTATUS CopyRegistryPath(PCUNICODE_STRING registryPath) {
  // One extra WCHAR is allocated and zeroed, so the copy is NUL-terminated. For example, a Length
  // of 100 bytes gives a 102-byte buffer whose last WCHAR is zero.
  const USHORT bytes = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
  auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, QEN_TAG_STRING));
  if (buffer == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(buffer, bytes);
  RtlCopyMemory(buffer, registryPath->Buffer, registryPath->Length);
  g_registryPath = UNICODE_STRING{registryPath->Length, bytes, buffer};
  return STATUS_SUCCESS;
}

NTSTATUS CreateFrameworkDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
  config.EvtDriverUnload = nullptr;
  // Keeps KMDF from taking over the dispatch table, which is left to the port class and this
  // driver's hooks.
  config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
  config.DriverPoolTag = QEN_TAG_FRAMEWORK;
  return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &g_frameworkDriver);
}

VOID DriverUnload(PDRIVER_OBJECT driver) {
  PAGED_CODE();
  QenPrint("RUVO KELM WDM MME [DriverUnload] >>>>>> \n");
  // The interface is disabled before FreeStrings frees its link. The port class unloads before the
  // framework is unbound last.
  if (g_controlInterface.Buffer != nullptr) {
    IoSetDeviceInterfaceState(&g_controlInterface, FALSE);
  }
  FreeStrings();
  if (g_portClassUnload != nullptr) {
    g_portClassUnload(driver);
  }
  Unbind();
}

}  // namespace

EXTERN_C RUVO_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  PAGED_CODE();
  // Binding comes first; if it fails there is nothing to undo.
  NTSTATUS status = WdfVersionBind(driver, registryPath, &WdfBindInfo, BoundGlobals());
  if (!NT_SUCCESS(status)) {
    return status;
  }
  QenPrint("[%s][WaveRT Built version - %s %s]----------------------------------\n", "RUVO KELM", __DATE__, __TIME__);
  status = CopyRegistryPath(registryPath);
  if (NT_SUCCESS(status)) {
    status = CreateFrameworkDriver(driver, registryPath);
  }
  if (NT_SUCCESS(status)) {
    // PcInitializeAdapterDriver fills MajorFunction and DriverUnload. The four hooks and the
    // unload below overwrite its entries, so they must come after it.
    status = PcInitializeAdapterDriver(driver, registryPath, QenAddDevice);
  }
  if (!NT_SUCCESS(status)) {
    goto cleanup;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = QenDispatchCreate;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = QenDispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = QenDispatchInternalControl;
  driver->MajorFunction[IRP_MJ_PNP] = QenDispatchPnp;
  g_portClassUnload = driver->DriverUnload;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;

// Reached after a successful bind, so the unbind and the freeing of any copied registry path run
// on every failure.
cleanup:
  Unbind();
  FreeStrings();
  return status;
}
