// AddDevice: the function device above the USB device's physical device object.
#include "frame/extension.h"
#include "shared/shared.h"

NTSTATUS QenAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
  PDEVICE_OBJECT self = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &self);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  FunctionExtension* fx = QenFunction(self);
  fx->kind = QEN_KIND_FUNCTION;
  fx->self = self;
  fx->physicalDevice = physicalDevice;
  fx->driverObject = driver;
  IoInitializeRemoveLock(&fx->removeLock, 0, 0, 0);
  fx->pnpState = PNP_NOT_STARTED;

  status = IoRegisterDeviceInterface(physicalDevice, &GUID_RUVOKELM_INTERFACE, nullptr, &fx->interfaceName);
  if (NT_SUCCESS(status)) {
    fx->lowerDevice = IoAttachDeviceToDeviceStack(self, physicalDevice);
    if (fx->lowerDevice == nullptr) {
      status = STATUS_NO_SUCH_DEVICE;
    }
  }
  if (!NT_SUCCESS(status)) {
    goto undo;
  }

  self->Flags |= DO_POWER_PAGABLE;
  fx->systemPowerState = PowerSystemWorking;
  fx->devicePowerState = PowerDeviceD0;
  {
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(self, DevicePowerState, state);
  }
  self->Flags &= ~DO_DEVICE_INITIALIZING;
  return QenInitializeNotifyQueue(fx);

undo:
  if (fx->interfaceName.Buffer != nullptr) {
    RtlFreeUnicodeString(&fx->interfaceName);
  }
  if (fx->lowerDevice != nullptr) {
    IoDetachDevice(fx->lowerDevice);
  }
  IoDeleteDevice(self);
  return status;
}
