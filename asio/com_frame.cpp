// The frame's reference counting, class factory and the module's exports.
#include "com_frame.h"
#include "pipe_server.h"

#include <new>

namespace ruvo::asio {

// A function-local static, so the state is built on first use, whichever export or DllMain reaches
// it first.
ModuleState& Module() {
  static ModuleState state;
  return state;
}

CUnknown::CUnknown(const char* name, IUnknown* outer, HRESULT* result)
    : owner_(outer != nullptr ? outer : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))) {
  static_cast<void>(name);
  static_cast<void>(result);
}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr)
    return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown)) {
    *ppv = static_cast<INonDelegatingUnknown*>(this);
    NonDelegatingAddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
  const LONG count = ++references_;
  // Any count below 1 is reported as 1. Starting from 0, the first AddRef makes 1.
  return static_cast<ULONG>(count > 1 ? count : 1);
}

ULONG CUnknown::NonDelegatingRelease() {
  const LONG count = --references_;
  if (count == 0) {
    // Stable while it is taken down: a release from inside the destructor does not come back here.
    references_ = 1;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count > 1 ? count : 1);
}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory))
    return E_NOINTERFACE;
  *ppv = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG CClassFactory::AddRef() { return static_cast<ULONG>(++references_); }

ULONG CClassFactory::Release() {
  const LONG count = --references_;
  if (count == 0)
    delete this;
  return static_cast<ULONG>(count);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  // An aggregated object hands its non-delegating unknown to the outer object, nothing else.
  if (outer != nullptr && !IsEqualGUID(riid, IID_IUnknown))
    return E_NOINTERFACE;
  HRESULT result = S_OK;
  // The create routine may report failure in `result` while still returning an object; that object
  // is deleted here without ever having been counted.
  INonDelegatingUnknown* object = entry_->create(outer, &result);
  if (object == nullptr)
    return E_OUTOFMEMORY;
  if (FAILED(result)) {
    delete object;
    return result;
  }
  // An object the query did not hand out goes with the release.
  object->NonDelegatingAddRef();
  result = object->NonDelegatingQueryInterface(riid, ppv);
  object->NonDelegatingRelease();
  return result;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
  // DllCanUnloadNow refuses to unload while this count is above zero.
  if (lock)
    ++Module().serverLocks;
  else
    --Module().serverLocks;
  return S_OK;
}

}  // namespace ruvo::asio

using ruvo::asio::CClassFactory;
using ruvo::asio::kClassCount;
using ruvo::asio::kClassTable;
using ruvo::asio::Module;

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  static_cast<void>(reserved);
  if (reason == DLL_PROCESS_ATTACH) {
    // No thread attach or detach notifications arrive after this call.
    DisableThreadLibraryCalls(module);
    Module().module = module;
    for (int row = 0; row < kClassCount; ++row) {
      if (kClassTable[row].init != nullptr)
        kClassTable[row].init(TRUE, kClassTable[row].clsid);
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    ruvo::asio::StopPipeServer();
    for (int row = 0; row < kClassCount; ++row) {
      if (kClassTable[row].init != nullptr)
        kClassTable[row].init(FALSE, kClassTable[row].clsid);
    }
  }
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory))
    return E_NOINTERFACE;
  if (ppv == nullptr)
    return E_POINTER;
  for (int row = 0; row < kClassCount; ++row) {
    if (!IsEqualGUID(rclsid, *kClassTable[row].clsid))
      continue;
    // `*ppv` is written before the null check, so an allocation failure leaves the caller a null
    // pointer.
    auto* factory = new (std::nothrow) CClassFactory(&kClassTable[row]);
    *ppv = static_cast<IClassFactory*>(factory);
    if (factory == nullptr)
      return E_OUTOFMEMORY;
    // A new factory starts at 0 references; this AddRef is the caller's single reference.
    factory->AddRef();
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow(void) {
  // Live objects include every factory and driver object through CBaseObject, so a factory the
  // host holds without a lock also keeps the module loaded.
  if (Module().serverLocks > 0 || Module().liveObjects != 0)
    return S_FALSE;
  // Ended here, outside the loader's lock, so that the unload that follows finds no thread of ours.
  ruvo::asio::StopPipeServer();
  return S_OK;
}
