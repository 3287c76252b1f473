// The set itself: enumeration and the version check that decides which interfaces are kept,
// the slot mapping of device indexes, closing.
#include <memory>
#include <new>

#include "device_set.h"
#include "record.h"
#include "setupapi.h"

namespace ruvo::devicelink {

namespace {

struct DeviceInfoListCloser {
  void operator()(HDEVINFO list) const { SetupDiDestroyDeviceInfoList(list); }
};
using DeviceInfoList = std::unique_ptr<void, DeviceInfoListCloser>;

// The device path of one enumerated interface, in a buffer of the size the detail call asks
// for; null when it cannot be read. The record's size field holds the size of its fixed part
// as this build lays it out: SetupDi refuses any other value.
std::unique_ptr<BYTE[]> ReadDetail(HDEVINFO list, SP_DEVICE_INTERFACE_DATA& data) {
  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &required, nullptr);
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
    return nullptr;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[required]);
  if (buffer == nullptr)
    return nullptr;
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(list, &data, detail, required, nullptr, nullptr))
    return nullptr;
  return buffer;
}

}  // namespace

DeviceSet::DeviceSet() { handles_.fill(INVALID_HANDLE_VALUE); }

DeviceSet::~DeviceSet() { CloseDevices(); }

HANDLE DeviceSet::Handle(int slot) const {
  return slot >= 0 && slot < kMaxDevices ? handles_[static_cast<size_t>(slot)] : INVALID_HANDLE_VALUE;
}

int DeviceSet::OpenDevices(const GUID& interfaceClass) {
  if (count_ != 0)
    return count_;
  current_ = 0;
  HDEVINFO found = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (found == INVALID_HANDLE_VALUE)
    return 0;
  const DeviceInfoList list(found);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  // A full set takes no more: the slots are all in use.
  for (DWORD member = 0;
       count_ < kMaxDevices && SetupDiEnumDeviceInterfaces(list.get(), nullptr, &interfaceClass, member, &data);
       ++member) {
    const std::unique_ptr<BYTE[]> detail = ReadDetail(list.get(), data);
    if (detail == nullptr)
      break;
    const auto* path = reinterpret_cast<const SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.get())->DevicePath;
    HANDLE& slot = handles_[static_cast<size_t>(current_)];
    slot = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
    if (slot == INVALID_HANDLE_VALUE)
      continue;
    // An old or foreign driver leaves the preset fields as they were.
    ControlRequest request = detail::NewRequest(REQ_CLASS_INFO, INFO_GET_VERSION);
    request.mapFlag = 0xFF;
    request.clientPointer = 0xFF;
    if (Send(request) && request.mapFlag == 1 && request.clientPointer == 1) {
      ++count_;
      ++current_;
    } else {
      CloseHandle(slot);
      slot = INVALID_HANDLE_VALUE;
    }
  }
  return count_;
}

void DeviceSet::SelectDevice(int index) { current_ = index >= 0 && index < count_ ? count_ - 1 - index : count_ - 1; }

void DeviceSet::CloseDevices() {
  for (int index = 0; index < count_; ++index) {
    SelectDevice(index);
    HANDLE& slot = handles_[static_cast<size_t>(current_)];
    CloseHandle(slot);
    slot = INVALID_HANDLE_VALUE;
  }
  count_ = 0;
  current_ = 0;
}

bool DeviceSet::Send(ControlRequest& request) {
  DWORD bytes = 0;
  return DeviceIoControl(Handle(current_), IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                         &bytes, nullptr) != FALSE;
}

}  // namespace ruvo::devicelink
