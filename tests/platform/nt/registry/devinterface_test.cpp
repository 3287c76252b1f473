// Device interfaces: the link name a client finds, opening the device through it (with the
// reference string arriving as the file name), the state rules, the registry entries user-mode
// enumeration reads, and arrival and removal notices to host listeners and kernel subscribers.
#include <gtest/gtest.h>

#include <vector>

#include "ntemu/process.h"
#include "pdo_driver.h"

using pdotest::Machine;

namespace {

DEFINE_GUID(kTestInterface, 0xb3ef9474, 0x7407, 0x4116, 0x95, 0x2c, 0xff, 0x92, 0x10, 0xaf, 0x14, 0x74);
const std::u16string kExpectedLink = u"\\??\\USB#VID_1A2B&PID_0C01#0001#{b3ef9474-7407-4116-952c-ff9210af1474}";

std::u16string Of(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

struct Heard {
  std::vector<std::pair<bool, std::u16string>> events;
};

NTSTATUS KernelCallback(PVOID notification, PVOID context) {
  auto* change = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notification);
  static_cast<Heard*>(context)->events.emplace_back(IsEqualGUID(change->Event, GUID_DEVICE_INTERFACE_ARRIVAL),
                                                    Of(*change->SymbolicLinkName));
  return STATUS_SUCCESS;
}

}  // namespace

TEST(DeviceInterface, EnabledInterfaceOpensTheDeviceWithItsReferenceString) {
  Machine machine;
  UNICODE_STRING plain{}, named{};
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, u"QENRUVOKELMPortClassRefName");
  ASSERT_EQ(IoRegisterDeviceInterface(machine.Pdo(), &kTestInterface, nullptr, &plain), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterDeviceInterface(machine.Pdo(), &kTestInterface, &reference, &named), STATUS_SUCCESS);
  EXPECT_EQ(Of(plain), kExpectedLink);
  EXPECT_EQ(Of(named), kExpectedLink + u"\\QENRUVOKELMPortClassRefName");

  ntemu::Process& client = machine.Kernel().CreateProcess("client");
  HANDLE handle = nullptr;
  EXPECT_EQ(client.OpenDevice(Of(plain), &handle), STATUS_OBJECT_NAME_NOT_FOUND) << "not enabled yet";
  ASSERT_EQ(IoSetDeviceInterfaceState(&named, TRUE), STATUS_SUCCESS);
  ASSERT_EQ(client.OpenDevice(Of(named), &handle), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(machine.Extension()->lastFileName)),
            u"\\QENRUVOKELMPortClassRefName");
  EXPECT_EQ(client.Close(handle), STATUS_SUCCESS);

  struct Case {
    const char* what;
    NTSTATUS got;
    NTSTATUS expected;
  };
  UNICODE_STRING unknown;
  RtlInitUnicodeString(&unknown, u"\\??\\USB#NOTHING#{b3ef9474-7407-4116-952c-ff9210af1474}");
  const Case cases[] = {
      {"enable an enabled interface", IoSetDeviceInterfaceState(&named, TRUE), STATUS_OBJECT_NAME_EXISTS},
      {"disable", IoSetDeviceInterfaceState(&named, FALSE), STATUS_SUCCESS},
      {"disable a disabled interface", IoSetDeviceInterfaceState(&named, FALSE), STATUS_OBJECT_NAME_NOT_FOUND},
      {"an unknown link", IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected) << c.what;
  }
  EXPECT_EQ(client.OpenDevice(Of(named), &handle), STATUS_OBJECT_NAME_NOT_FOUND) << "disabled: link gone";
  EXPECT_EQ(machine.Extension()->creates, 1);
  RtlFreeUnicodeString(&plain);
  RtlFreeUnicodeString(&named);
  machine.Kernel().DestroyProcess(client);
}

TEST(DeviceInterface, RegistryTellsUserModeWhatIsThereAndWhatIsLinked) {
  Machine machine;
  UNICODE_STRING link{};
  ASSERT_EQ(IoRegisterDeviceInterface(machine.Pdo(), &kTestInterface, nullptr, &link), STATUS_SUCCESS);
  const std::string interfaceKey = std::string(ntemu::kDeviceClassesRoot) +
                                   "\\{b3ef9474-7407-4116-952c-ff9210af1474}\\##?#USB#VID_1A2B&PID_0C01#0001#"
                                   "{b3ef9474-7407-4116-952c-ff9210af1474}";
  const auto symbolic = ntemu::Registry().GetValue(interfaceKey + "\\#", "SymbolicLink");
  ASSERT_TRUE(symbolic);
  std::u16string text;
  for (size_t i = 0; i + 1 < symbolic->data.size(); i += 2) {
    text.push_back(static_cast<char16_t>(symbolic->data[i] | symbolic->data[i + 1] << 8));
  }
  EXPECT_EQ(text, std::u16string(u"\\\\?\\USB#VID_1A2B&PID_0C01#0001#{b3ef9474-7407-4116-952c-ff9210af1474}") + u'\0');

  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(kTestInterface).empty());
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(kTestInterface), std::vector<std::u16string>{kExpectedLink});
  const auto linked = ntemu::Registry().GetValue(interfaceKey + "\\#\\Control", "Linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->data[0], 1);
  RtlFreeUnicodeString(&link);
}

TEST(DeviceInterface, ArrivalAndRemovalReachListenersAndSubscribers) {
  Machine machine;
  UNICODE_STRING link{};
  ASSERT_EQ(IoRegisterDeviceInterface(machine.Pdo(), &kTestInterface, nullptr, &link), STATUS_SUCCESS);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);

  std::vector<std::pair<bool, std::u16string>> host;
  const uint64_t subscription = ntemu::SubscribeDeviceInterfaces(
      [&](const ntemu::DeviceInterfaceChange& change) { host.emplace_back(change.arrival, change.symbolicLink); });
  Heard kernel;
  PVOID entry = nullptr;
  GUID cls = kTestInterface;
  ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                           PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, &cls,
                                           machine.Driver(), KernelCallback, &kernel, &entry),
            STATUS_SUCCESS);
  ASSERT_EQ(kernel.events.size(), 1u) << "the interface that exists is announced at once";
  EXPECT_TRUE(kernel.events[0].first);

  ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  ASSERT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_SUCCESS);
  ntemu::ForgetDeviceInstance(machine.Pdo());  // the device goes: its interface is disabled
  ntemu::UnsubscribeDeviceInterfaces(subscription);

  const std::vector<std::pair<bool, std::u16string>> expectedHost = {
      {false, kExpectedLink}, {true, kExpectedLink}, {false, kExpectedLink}};
  EXPECT_EQ(host, expectedHost);
  const std::vector<std::pair<bool, std::u16string>> expectedKernel = {
      {true, kExpectedLink}, {false, kExpectedLink}, {true, kExpectedLink}};
  EXPECT_EQ(kernel.events, expectedKernel) << "nothing after unregistering";
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(kTestInterface).empty());
  RtlFreeUnicodeString(&link);
}

TEST(DeviceInterface, OnlyPhysicalDeviceObjectsCarryInterfaces) {
  Machine machine;
  PDEVICE_OBJECT other = nullptr;
  ASSERT_EQ(IoCreateDevice(machine.Driver(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_SUCCESS);
  UNICODE_STRING link{};
  EXPECT_EQ(IoRegisterDeviceInterface(other, &kTestInterface, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
  UNICODE_STRING bad;
  RtlInitUnicodeString(&bad, u"a\\b");
  EXPECT_EQ(IoRegisterDeviceInterface(machine.Pdo(), &kTestInterface, &bad, &link), STATUS_INVALID_PARAMETER);
  IoDeleteDevice(other);
}
