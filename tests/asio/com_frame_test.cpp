// The driver module's COM frame as a host meets it, on the standalone link (no machine: the frame
// needs none): the module loaded by class id through the COM library, its exports called through
// the loader, the factory's rules, aggregation, and when the module may go and really goes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "asio_host.h"
#include "win32emu/program.h"
#include "win32emu/standalone_link.h"

namespace asiotest {
namespace {

// {7A0C3D58-1F2E-4E6B-9C47-D5B8A0E13F92}: a class the module does not serve.
DEFINE_GUID(CLSID_Other, 0x7a0c3d58, 0x1f2e, 0x4e6b, 0x9c, 0x47, 0xd5, 0xb8, 0xa0, 0xe1, 0x3f, 0x92);

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowFn = HRESULT (*)();

template <typename F>
F Function(FARPROC proc) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

class ComFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    win32emu::Attach(win32emu::ConnectStandalone("asio-com-test", "tester"));
    const std::u16string module(RUVO_ASIO_MODULE, RUVO_ASIO_MODULE + std::char_traits<char>::length(RUVO_ASIO_MODULE));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{A45B5745-3C9D-4FFD-BCDE-10F29A329021}\\InprocServer32", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                             static_cast<DWORD>((module.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    module_ = LoadLibraryW(module.c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
    getClassObject_ = Function<GetClassObjectFn>(GetProcAddress(module_, "DllGetClassObject"));
    canUnloadNow_ = Function<CanUnloadNowFn>(GetProcAddress(module_, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject_, nullptr);
    ASSERT_NE(canUnloadNow_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr)
      FreeLibrary(module_);
    CoUninitialize();
    win32emu::Detach();
  }
  IClassFactory* Factory() {
    void* factory = nullptr;
    EXPECT_EQ(getClassObject_(CLSID_RuvoAsio, IID_IClassFactory, &factory), S_OK);
    return static_cast<IClassFactory*>(factory);
  }
  // Whether the module is mapped into the program (as the loader sees it).
  static bool ModuleLoaded() {
    void* handle = dlopen(RUVO_ASIO_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
      dlclose(handle);
    return handle != nullptr;
  }

  HMODULE module_ = nullptr;
  GetClassObjectFn getClassObject_ = nullptr;
  CanUnloadNowFn canUnloadNow_ = nullptr;
};

TEST_F(ComFrame, ClassObjectOnlyForItsClassAsUnknownOrFactory) {
  struct Case {
    const char* name;
    GUID clsid;
    GUID iid;
    HRESULT result;
  };
  const Case cases[] = {
      {"factory", CLSID_RuvoAsio, IID_IClassFactory, S_OK},
      {"unknown", CLSID_RuvoAsio, IID_IUnknown, S_OK},
      {"another class", CLSID_Other, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"the driver interface", CLSID_RuvoAsio, CLSID_RuvoAsio, E_NOINTERFACE},
      {"another class and interface", CLSID_Other, CLSID_Other, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(getClassObject_(c.clsid, c.iid, &object), c.result);
    if (c.result == S_OK) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 0u) << "handed out with one reference";
    } else if (c.result == E_NOINTERFACE) {
      EXPECT_EQ(object, reinterpret_cast<void*>(0x1)) << "the out pointer is left alone";
    }
  }
}

TEST_F(ComFrame, FactoryCountsReferencesAndLocks) {
  IClassFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->AddRef(), 2u);
  void* same = nullptr;
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &same), S_OK);
  EXPECT_EQ(same, static_cast<void*>(factory));
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->QueryInterface(CLSID_RuvoAsio, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(factory->Release(), 2u);
  EXPECT_EQ(factory->Release(), 1u);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(canUnloadNow_(), S_FALSE) << "locked";
  IClassFactory* again = Factory();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->LockServer(FALSE), S_OK);
  EXPECT_EQ(canUnloadNow_(), S_FALSE) << "a factory is held";
  EXPECT_EQ(again->Release(), 0u);
  EXPECT_EQ(canUnloadNow_(), S_OK);
}

TEST_F(ComFrame, AggregationOnlyAsUnknown) {
  IClassFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  IUnknown* outer = factory;  // any unknown will do as the outer object
  struct Case {
    const char* name;
    IUnknown* outer;
    GUID iid;
    HRESULT result;
  };
  const Case cases[] = {
      {"aggregated, the driver interface", outer, CLSID_RuvoAsio, E_NOINTERFACE},
      {"aggregated, another interface", outer, IID_IClassFactory, E_NOINTERFACE},
      {"aggregated, unknown", outer, IID_IUnknown, S_OK},
      {"alone, the driver interface", nullptr, CLSID_RuvoAsio, S_OK},
      {"alone, an interface it lacks", nullptr, IID_IClassFactory, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(c.outer, c.iid, &object), c.result);
    if (c.result != S_OK) {
      EXPECT_EQ(object, nullptr);
      continue;
    }
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "an object lives";
    auto* unknown = static_cast<IUnknown*>(object);
    if (c.outer != nullptr) {
      // The non-delegating unknown answers for the driver interface; that one's references go
      // to the outer object.
      void* driver = nullptr;
      ASSERT_EQ(unknown->QueryInterface(CLSID_RuvoAsio, &driver), S_OK);
      ASSERT_NE(driver, nullptr);
      EXPECT_EQ(static_cast<IASIO*>(driver)->getDriverVersion(), 2);
      EXPECT_EQ(static_cast<IASIO*>(driver)->Release(), 1u) << "the outer object's count";
      EXPECT_EQ(unknown->Release(), 0u);
    } else {
      EXPECT_EQ(static_cast<IASIO*>(object)->getDriverVersion(), 2);
      EXPECT_EQ(unknown->Release(), 0u);
    }
  }
  EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_RuvoAsio, nullptr), E_POINTER);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(canUnloadNow_(), S_OK);
}

TEST_F(ComFrame, ModuleGoesOnlyOnceNothingLives) {
  FreeLibrary(module_);
  module_ = nullptr;
  IASIO* driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_RuvoAsio, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ModuleLoaded());
  EXPECT_EQ(driver->Release(), 0u);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ModuleLoaded()) << "the factory and a lock are held";
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ModuleLoaded()) << "the factory is held";
  EXPECT_EQ(factory->Release(), 0u);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ModuleLoaded());
}

}  // namespace
}  // namespace asiotest
