// The COM library as a host uses it: the test server created by its class id through the
// registry, reference counts, the failures a host sees, unloading when the server allows it, and
// GUIDs as text. On the standalone link (its registry is the program's own), so the 32-bit build
// runs it too with a 32-bit server.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_server.h"
#include "win32emu/program.h"
#include "win32emu/standalone_link.h"

namespace {

// {9D1E5F30-4B2A-4C8D-B7E6-0A3F21C94D85}: registered to the same module, which does not serve it.
DEFINE_GUID(CLSID_NotServed, 0x9d1e5f30, 0x4b2a, 0x4c8d, 0xb7, 0xe6, 0x0a, 0x3f, 0x21, 0xc9, 0x4d, 0x85);
// {2F6B8C14-7E90-4B3D-8A15-C4D0E9F7A261}: registered to a module that is not there.
DEFINE_GUID(CLSID_NoModule, 0x2f6b8c14, 0x7e90, 0x4b3d, 0x8a, 0x15, 0xc4, 0xd0, 0xe9, 0xf7, 0xa2, 0x61);
// {7A0C3D58-1F2E-4E6B-9C47-D5B8A0E13F92}: nowhere.
DEFINE_GUID(CLSID_Unregistered, 0x7a0c3d58, 0x1f2e, 0x4e6b, 0x9c, 0x47, 0xd5, 0xb8, 0xa0, 0xe1, 0x3f, 0x92);

// Widens each byte to one char16_t, which suits ASCII text such as the module paths.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string GuidText(const GUID& guid) {
  WCHAR text[RUVO_GUID_STRING_CHARS];
  // StringFromGUID2 returns the characters written, terminator included, which must fill the
  // buffer exactly; GuidsAsText shows that one character less gives 0.
  EXPECT_EQ(StringFromGUID2(&guid, text, RUVO_GUID_STRING_CHARS), RUVO_GUID_STRING_CHARS);
  return text;
}

class Com : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registry writes go to the standalone program's own registry.
    win32emu::Attach(win32emu::ConnectStandalone("com-test", "tester"));
    // Per test, the counter class and CLSID_NotServed point at the test server module, and
    // CLSID_NoModule at a path that does not exist.
    Register(CLSID_RuvoTestCounter, Wide(COM_TEST_SERVER));
    Register(CLSID_NotServed, Wide(COM_TEST_SERVER));
    Register(CLSID_NoModule, u"/nowhere/NoSuchServer.dll");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    // Balances SetUp's CoInitialize; a test that adds calls balances them itself.
    CoUninitialize();
    win32emu::Detach();
  }
  // HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32, as a server's registration writes it.
  static void Register(const GUID& clsid, const std::u16string& module) {
    const std::u16string key = u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32";
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    // The byte count includes the terminator: a 10-character path is 22 bytes.
    ASSERT_EQ(RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                             static_cast<DWORD>((module.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  // Whether the server module is mapped into the program now (seen from outside, as the loader
  // sees it).
  static bool ServerLoaded() {
    // RTLD_NOLOAD only looks for an existing mapping; dlclose drops the reference that dlopen then
    // added, so the check itself keeps nothing loaded.
    void* handle = dlopen(COM_TEST_SERVER, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
      dlclose(handle);
    return handle != nullptr;
  }
};

TEST_F(Com, CreatesTheRegisteredServerByClassIdAndCountsReferences) {
  // SetUp already initialised this thread, so this returns S_FALSE and is matched by the
  // CoUninitialize at the end.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "again on this thread";
  ITestCounter* counter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_RuvoTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->Increment(), S_OK);
  EXPECT_EQ(counter->Increment(), S_OK);
  EXPECT_EQ(counter->Value(), 2u);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(counter)) << "one identity";
  // References so far: 1 from creation and 1 from QueryInterface, so AddRef gives 3.
  EXPECT_EQ(counter->AddRef(), 3u);
  EXPECT_EQ(counter->Release(), 2u);
  EXPECT_EQ(unknown->Release(), 1u);
  // The last reference goes, so the count reaches 0.
  EXPECT_EQ(counter->Release(), 0u);
  CoUninitialize();
}

TEST_F(Com, WhatAHostSeesWhenCreationFails) {
  struct Case {
    const char* name;
    GUID clsid;
    bool outer;
    DWORD context;
    GUID iid;
    HRESULT result;
  };
  // A live object, used as the outer unknown only in the aggregation case.
  IUnknown* outer = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_RuvoTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer)),
            S_OK);
  const Case cases[] = {
      {"unregistered class", CLSID_Unregistered, false, CLSCTX_INPROC_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"an interface it lacks", CLSID_RuvoTestCounter, false, CLSCTX_INPROC_SERVER, IID_IClassFactory, E_NOINTERFACE},
      {"aggregation", CLSID_RuvoTestCounter, true, CLSCTX_INPROC_SERVER, IID_IUnknown, CLASS_E_NOAGGREGATION},
      {"a local server", CLSID_RuvoTestCounter, false, CLSCTX_LOCAL_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"a class the module does not serve", CLSID_NotServed, false, CLSCTX_INPROC_SERVER, IID_IUnknown,
       CLASS_E_CLASSNOTAVAILABLE},
      {"a module that is not there", CLSID_NoModule, false, CLSCTX_ALL, IID_IUnknown,
       HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Non-null beforehand, so the check below proves that a failing call writes null to the out
    // pointer.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer ? outer : nullptr, c.context, c.iid, &object), c.result);
    EXPECT_EQ(object, nullptr);
  }
  // A null out pointer fails with E_POINTER before anything is created.
  EXPECT_EQ(CoCreateInstance(CLSID_RuvoTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
  outer->Release();
}

TEST_F(Com, AThreadMustBeInitialisedInOneModel) {
  std::thread other([] {
    void* object = nullptr;
    // A new thread has no COM model until it initialises one.
    EXPECT_EQ(CoCreateInstance(CLSID_RuvoTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Once the thread is multithreaded, asking for an apartment is a mode change.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
  });
  other.join();
  // The main thread is apartment-threaded from SetUp, so asking for multithreaded fails; a failed
  // call needs no CoUninitialize.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
}

TEST_F(Com, TheServerIsUnloadedOnlyWhenItAllowsIt) {
  EXPECT_FALSE(ServerLoaded());
  ITestCounter* counter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_RuvoTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_RuvoTestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // The lock keeps the module loaded after both the factory and the object are released.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  EXPECT_TRUE(ServerLoaded());
  // CoFreeUnusedLibraries asks each loaded server whether it may unload; here one object is still
  // alive.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ServerLoaded()) << "an object lives";
  counter->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ServerLoaded()) << "the server is locked";
  ASSERT_EQ(CoGetClassObject(CLSID_RuvoTestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
  CoFreeUnusedLibraries();
  // No object and no lock remain, so the server agrees and is unmapped.
  EXPECT_FALSE(ServerLoaded());
  // Loaded again on demand; the program's last CoUninitialize unloads it whatever it says.
  ASSERT_EQ(CoCreateInstance(CLSID_RuvoTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  // A fresh object after reloading starts at 0.
  EXPECT_EQ(counter->Value(), 0u);
  EXPECT_EQ(counter->Release(), 0u);
  EXPECT_TRUE(ServerLoaded());
  // This balances SetUp's init. As the last one, it unloads the server even though the server was
  // never asked.
  CoUninitialize();
  EXPECT_FALSE(ServerLoaded());
  ASSERT_EQ(CoInitialize(nullptr), S_OK);  // for TearDown
}

TEST_F(Com, GuidsAsText) {
  EXPECT_EQ(GuidText(CLSID_RuvoTestCounter), u"{5C7A1E22-8F3B-4D61-A0C4-19E6B2D7F318}");
  WCHAR small[RUVO_GUID_STRING_CHARS - 1];
  // One character short of the full text and terminator, the call writes nothing and returns 0.
  EXPECT_EQ(StringFromGUID2(&CLSID_RuvoTestCounter, small, RUVO_GUID_STRING_CHARS - 1), 0);
  struct Case {
    const char16_t* text;
    HRESULT clsidResult;
    HRESULT iidResult;
  };
  // Letter case does not matter. Without braces CLSIDFromString treats the text as a ProgID, which
  // is unregistered at this point; IIDFromString just rejects it. A short group, a trailing
  // character, a wrong separator or a non-hex digit are all rejected.
  const Case cases[] = {
      {u"{5C7A1E22-8F3B-4D61-A0C4-19E6B2D7F318}", NOERROR, S_OK},
      {u"{5c7a1e22-8f3b-4d61-a0c4-19e6b2d7f318}", NOERROR, S_OK},
      {u"5C7A1E22-8F3B-4D61-A0C4-19E6B2D7F318", CO_E_CLASSSTRING, E_INVALIDARG},  // no braces: a ProgID
      {u"{5C7A1E22-8F3B-4D61-A0C4-19E6B2D7F31}", CO_E_CLASSSTRING, E_INVALIDARG},
      {u"{5C7A1E22-8F3B-4D61-A0C4-19E6B2D7F318}x", CO_E_CLASSSTRING, E_INVALIDARG},
      {u"{5C7A1E22+8F3B-4D61-A0C4-19E6B2D7F318}", CO_E_CLASSSTRING, E_INVALIDARG},
      {u"{5C7A1E22-8F3B-4D61-A0C4-19E6B2D7G318}", CO_E_CLASSSTRING, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    CLSID clsid{};
    IID iid{};
    EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.clsidResult);
    EXPECT_EQ(IIDFromString(c.text, &iid), c.iidResult);
    if (c.clsidResult == NOERROR) {
      EXPECT_TRUE(IsEqualGUID(clsid, CLSID_RuvoTestCounter));
      // Parsed as an IID, the same text gives the same bits.
      EXPECT_TRUE(IsEqualGUID(iid, CLSID_RuvoTestCounter));
    }
  }
  CLSID clsid = CLSID_RuvoTestCounter;
  // A null string is accepted and yields GUID_NULL, overwriting the value set before.
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), NOERROR);
  EXPECT_TRUE(IsEqualGUID(clsid, GUID_NULL));
  // A ProgID names its class under HKEY_CLASSES_ROOT.
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Ruvo.TestCounter\\CLSID", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  const std::u16string text = GuidText(CLSID_RuvoTestCounter);
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // Now registered, the unbraced name resolves through HKEY_CLASSES_ROOT\Ruvo.TestCounter\CLSID.
  EXPECT_EQ(CLSIDFromString(u"Ruvo.TestCounter", &clsid), NOERROR);
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_RuvoTestCounter));
}

}  // namespace
