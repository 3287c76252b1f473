// The registry as programs see it: values written under HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE land in the machine's store (and its file), read back with the documented
// size rules.
#include <cstring>

#include "registry_store.h"
#include "win32_fixture.h"

namespace win32test {
namespace {

// The key path is created under each root the parameterised test runs on. The store path checked
// later repeats it under that root's storePath.
const std::u16string kSubKey = u"Software\\Ruvo\\Win32Test";

// One root under test: name labels the instantiated test, and root is the handle passed to the
// API.
struct RootCase {
  const char* name;
  HKEY root;
  std::string storePath;  // where the key lies in the machine's registry
};

class Registry : public Win32Machine, public ::testing::WithParamInterface<RootCase> {};

TEST_P(Registry, ValuesRoundTripAndPersistInTheMachinesStore) {
  const RootCase& c = GetParam();
  HKEY key = nullptr;
  DWORD disposition = 0;
  // Creates the key, or opens it, with full access; disposition is only checked at the second
  // create.
  ASSERT_EQ(RegCreateKeyExW(c.root, kSubKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  const std::u16string text = u"Kel";
  // The size counts the terminator: 3 characters plus 1, at 2 bytes each, give 8 bytes, which the
  // size query below must report.
  ASSERT_EQ(RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  const DWORD number = 48000;
  ASSERT_EQ(RegSetValueExW(key, u"Rate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  ASSERT_EQ(RegOpenKeyExW(c.root, kSubKey.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // With no buffer, the query only answers the type and the full size in bytes.
  ASSERT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 8u);
  WCHAR read[4] = {};
  // 4 bytes hold only half of the 8 needed, so the query fails with ERROR_MORE_DATA and sets small
  // to 8.
  DWORD small = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(read), &small), ERROR_MORE_DATA);
  EXPECT_EQ(small, 8u);
  // size still holds 8, exactly the 4 WCHARs of read, so the text and its terminator fit.
  ASSERT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(read), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(read), text);
  DWORD rate = 0, rateSize = sizeof rate;
  ASSERT_EQ(RegQueryValueExW(key, u"Rate", nullptr, &type, reinterpret_cast<BYTE*>(&rate), &rateSize), ERROR_SUCCESS);
  EXPECT_EQ(rate, number);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // The key was opened with KEY_READ only, so a write is refused even for a value that exists.
  EXPECT_EQ(RegSetValueExW(key, u"Rate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_ACCESS_DENIED)
      << "opened for reading";
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // The machine's store holds it, in its file too.
  const auto stored = ruvo::registry::Store::OpenFile(Machine().StateFolder() / ruvo::machine::Machine::kRegistryFile);
  const auto value = stored->GetValue(c.storePath + "\\Software\\Ruvo\\Win32Test", "Rate");
  ASSERT_TRUE(value.has_value()) << c.storePath;
  ASSERT_EQ(value->data.size(), sizeof number);
  EXPECT_EQ(std::memcmp(value->data.data(), &number, sizeof number), 0);

  // The key exists from the first create, so this create answers REG_OPENED_EXISTING_KEY.
  ASSERT_EQ(RegCreateKeyExW(c.root, kSubKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(RegDeleteValueW(key, u"Rate"), ERROR_SUCCESS);
  // A value already deleted is reported as ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteValueW(key, u"Rate"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A handle is invalid once it has been closed.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

// Runs the test once under HKEY_CURRENT_USER, stored under the user's name, and once under
// HKEY_LOCAL_MACHINE. Each instance is named by RootCase::name.
INSTANTIATE_TEST_SUITE_P(Roots, Registry,
                         ::testing::Values(RootCase{"current_user", HKEY_CURRENT_USER,
                                                    std::string("\\Registry\\User\\") + kUserName},
                                           RootCase{"local_machine", HKEY_LOCAL_MACHINE, "\\Registry\\Machine"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

class RegistryKeys : public Win32Machine {};

TEST_F(RegistryKeys, SubkeysEnumerateToNoMoreItemsAndMissingKeysAreNotFound) {
  HKEY parent = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Ruvo\\Enum", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent,
                            nullptr),
            ERROR_SUCCESS);
  // Two child keys are created under parent. Closing each child's handle leaves the key itself in
  // place.
  for (const char16_t* name : {u"First", u"Second"}) {
    HKEY child = nullptr;
    ASSERT_EQ(RegCreateKeyExW(parent, name, 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), ERROR_SUCCESS);
    RegCloseKey(child);
  }
  WCHAR name[16];
  DWORD length = 16;
  // Index 1 is the second child, "Second", and length comes back as its 6 characters without the
  // terminator.
  ASSERT_EQ(RegEnumKeyExW(parent, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Second");
  EXPECT_EQ(length, 6u);
  // 3 characters cannot hold the name at index 0 plus its terminator, so the call answers
  // ERROR_MORE_DATA.
  length = 3;
  EXPECT_EQ(RegEnumKeyExW(parent, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  length = 16;
  // With only two children, index 2 is past the end.
  EXPECT_EQ(RegEnumKeyExW(parent, 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(parent);

  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Ruvo\\Nowhere", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // The value is neither a root nor an open key, so the open fails with ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x7770), u"Software", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(win32emu::CurrentUserKeyPath(), std::string("\\Registry\\User\\") + kUserName);
}

}  // namespace
}  // namespace win32test
