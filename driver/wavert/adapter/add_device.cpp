// AddDevice: the private interface on the physical device object (enabled at start) and the
// adapter device the port class makes.
#include "adapter/adapter.h"

// At most twelve subdevices: a topology and a wave subdevice per endpoint, three per direction.
constexpr ULONG QEN_MAX_SUBDEVICES = 12;

NTSTATUS QenAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
  PAGED_CODE();
  // One device per driver: a later device's interface replaces the link kept for the earlier one.
  if (g_controlInterface.Buffer != nullptr) {
    RtlFreeUnicodeString(&g_controlInterface);
  }
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, QEN_CONTROL_REFERENCE);
  if (!NT_SUCCESS(IoRegisterDeviceInterface(physicalDevice, &GUID_DEVINTERFACE_WAVE_CONTROL, &reference,
                                            &g_controlInterface))) {
    g_controlInterface = UNICODE_STRING{0, 0, nullptr};  // the device works without it
  }
  // The port class zero-fills the extension: no link, no adapter, a free adapter lock.
  return PcAddAdapterDevice(driver, physicalDevice, QenStartDevice, QEN_MAX_SUBDEVICES, QEN_EXTENSION_SIZE);
}
