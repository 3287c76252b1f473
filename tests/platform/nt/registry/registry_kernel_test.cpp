// The kernel's registry functions: a device's driver key survives a restart of the machine, the
// value query answers by the buffer rules drivers rely on, and key creation and opening follow
// the Windows contract.
#include <gtest/gtest.h>

#include <vector>

#include "pdo_driver.h"
#include "support/driver_key.h"
#include "support/temp_folder.h"

using pdotest::Machine;

namespace {

UNICODE_STRING Text(const char16_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

// What installation leaves for the test device instance: the name of its driver key.
void InstallDriverKey() { testsupport::SetDriverValue("USB\\VID_1A2B&PID_0C01\\0001", testsupport::kMediaDriverKey); }

HANDLE OpenDriverKey(PDEVICE_OBJECT pdo) {
  HANDLE key = nullptr;
  // The access mask a driver commonly passes: standard rights only. Kernel callers are not
  // checked against it, so values can still be read and written.
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key), STATUS_SUCCESS);
  return key;
}

class StateFile : public ::testing::Test {
 protected:
  std::string File() const { return (folder_.Path() / "registry.json").string(); }
  testsupport::TempFolder folder_{"ruvo-ntreg"};
};

}  // namespace

TEST_F(StateFile, DriverKeyValueSurvivesAMachineRestart) {
  std::vector<uint8_t> settings(860);
  for (size_t i = 0; i < settings.size(); ++i) {
    settings[i] = static_cast<uint8_t>(i * 7);
  }
  UNICODE_STRING name = Text(u"MixerRUVOKELM213");
  {
    Machine machine(File());
    InstallDriverKey();
    HANDLE key = OpenDriverKey(machine.Pdo());
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, settings.data(), 860), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);
  }
  Machine machine(File());
  HANDLE key = OpenDriverKey(machine.Pdo());
  std::vector<uint8_t> buffer(952);
  ULONG resultLength = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(), 952, &resultLength), STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
  EXPECT_EQ(info->Type, static_cast<ULONG>(REG_BINARY));
  EXPECT_EQ(info->DataLength, 860u);
  EXPECT_EQ(info->NameLength, 16u * sizeof(WCHAR));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->Name), 16), u"MixerRUVOKELM213");
  EXPECT_GE(info->DataOffset, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) + info->NameLength);
  EXPECT_EQ(resultLength, info->DataOffset + 860);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + info->DataOffset, buffer.begin() + info->DataOffset + 860), settings);
  ZwClose(key);
}

TEST(RegistryKernel, QueryAnswersByTheBufferRules) {
  Machine machine;
  InstallDriverKey();
  HANDLE key = OpenDriverKey(machine.Pdo());
  UNICODE_STRING name = Text(u"Count");
  ULONG four = 4;
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &four, sizeof(four)), STATUS_SUCCESS);

  struct Case {
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG length;
    NTSTATUS status;
    ULONG required;
  };
  const ULONG partial = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
  const ULONG basic = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
  const Case cases[] = {
      {KeyValuePartialInformation, partial - 1, STATUS_BUFFER_TOO_SMALL, partial + 4},
      {KeyValuePartialInformation, partial + 2, STATUS_BUFFER_OVERFLOW, partial + 4},
      {KeyValuePartialInformation, partial + 4, STATUS_SUCCESS, partial + 4},
      {KeyValueBasicInformation, basic + 10, STATUS_SUCCESS, basic + 10},
      {KeyValueBasicInformation, basic + 9, STATUS_BUFFER_OVERFLOW, basic + 10},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer(64, 0xCC);
    ULONG required = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, c.cls, buffer.data(), c.length, &required), c.status)
        << "class " << c.cls << " length " << c.length;
    EXPECT_EQ(required, c.required) << "class " << c.cls << " length " << c.length;
    if (c.status != STATUS_BUFFER_TOO_SMALL) {
      EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data())->Type, static_cast<ULONG>(REG_DWORD))
          << "the fixed part is filled";
    }
    if (c.status == STATUS_SUCCESS && c.cls == KeyValuePartialInformation) {
      EXPECT_EQ(*reinterpret_cast<ULONG*>(buffer.data() + partial), 4u);
    }
  }
  UNICODE_STRING missing = Text(u"Missing");
  ULONG required = 0;
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer.data(), 64, &required),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

TEST(RegistryKernel, CreateOpenAndTheirErrors) {
  Machine machine;
  ntemu::Registry().CreateKey("\\Registry\\Machine\\Software");
  UNICODE_STRING vendor = Text(u"\\Registry\\Machine\\Software\\QEN");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &vendor, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  ULONG disposition = 0;
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  HANDLE again = nullptr;
  ASSERT_EQ(ZwCreateKey(&again, KEY_READ, &attributes, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ZwClose(again);

  // Relative to an open key.
  UNICODE_STRING child = Text(u"Ruvo Kel");
  InitializeObjectAttributes(&attributes, &child, OBJ_KERNEL_HANDLE, key, nullptr);
  HANDLE childKey = nullptr;
  ASSERT_EQ(ZwCreateKey(&childKey, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(ntemu::Registry().KeyExists("\\Registry\\Machine\\Software\\QEN\\Ruvo Kel"));

  struct Case {
    const char* what;
    NTSTATUS got;
    NTSTATUS expected;
  };
  UNICODE_STRING deep = Text(u"\\Registry\\Machine\\Software\\Nowhere\\Deeper");
  UNICODE_STRING relative = Text(u"Software\\QEN");
  UNICODE_STRING absent = Text(u"\\Registry\\Machine\\Software\\Absent");
  OBJECT_ATTRIBUTES deepAttributes, relativeAttributes, absentAttributes;
  InitializeObjectAttributes(&deepAttributes, &deep, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  InitializeObjectAttributes(&relativeAttributes, &relative, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  InitializeObjectAttributes(&absentAttributes, &absent, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE unused = nullptr;
  UNICODE_STRING valueName = Text(u"v");
  ULONG one = 1;
  const Case cases[] = {
      {"create below a missing parent", ZwCreateKey(&unused, KEY_ALL_ACCESS, &deepAttributes, 0, nullptr, 0, nullptr),
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"relative name without a root", ZwOpenKey(&unused, KEY_READ, &relativeAttributes), STATUS_OBJECT_NAME_INVALID},
      {"open a missing key", ZwOpenKey(&unused, KEY_READ, &absentAttributes), STATUS_OBJECT_NAME_NOT_FOUND},
      {"delete a key with subkeys", ZwDeleteKey(key), STATUS_CANNOT_DELETE},
      {"delete the leaf", ZwDeleteKey(childKey), STATUS_SUCCESS},
      {"write through a deleted key", ZwSetValueKey(childKey, &valueName, 0, REG_DWORD, &one, sizeof one),
       STATUS_KEY_DELETED},
      {"a handle that is no key",
       ZwSetValueKey(reinterpret_cast<HANDLE>(0x7777), &valueName, 0, REG_DWORD, &one, sizeof one),
       STATUS_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected) << c.what;
  }
  ZwClose(childKey);
  ZwClose(key);
}

TEST(RegistryKernel, DeviceKeysNeedAPhysicalDeviceObjectAndAnInstalledDriver) {
  Machine machine;
  HANDLE key = nullptr;
  EXPECT_EQ(IoOpenDeviceRegistryKey(machine.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
            STATUS_OBJECT_NAME_NOT_FOUND)
      << "no driver installed yet";
  ASSERT_EQ(IoOpenDeviceRegistryKey(machine.Pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
  ZwClose(key);
  EXPECT_TRUE(
      ntemu::Registry().KeyExists(std::string(ntemu::kEnumRoot) + "\\USB\\VID_1A2B&PID_0C01\\0001\\Device Parameters"));

  PDEVICE_OBJECT other = nullptr;
  ASSERT_EQ(IoCreateDevice(machine.Driver(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_SUCCESS);
  EXPECT_EQ(IoOpenDeviceRegistryKey(other, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(IoOpenDeviceRegistryKey(machine.Pdo(), PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &key),
            STATUS_INVALID_PARAMETER);
  IoDeleteDevice(other);
}
