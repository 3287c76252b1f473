// An in-process COM server written as for Windows: one class (the counter), its class factory,
// and the two exports COM calls. The module may go when no object and no server lock remain.
#include <atomic>
#include <new>

#include "test_server.h"

namespace {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

class Counter final : public ITestCounter {
 public:
  Counter() { ++g_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr)
      return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ITestCounter)) {
      *ppvObject = static_cast<ITestCounter*>(this);
      AddRef();
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long left = --references_;
    if (left == 0)
      delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Increment() override {
    ++value_;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE Value() override { return value_; }

 private:
  virtual ~Counter() { --g_objects; }

  std::atomic<long> references_{1};
  ULONG value_ = 0;
};

class Factory final : public IClassFactory {
 public:
  virtual ~Factory() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr)
      return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
      *ppvObject = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  // The factory lives as long as the module; its references keep nothing.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr)
      return E_POINTER;
    *ppvObject = nullptr;
    if (pUnkOuter != nullptr)
      return CLASS_E_NOAGGREGATION;
    auto* counter = new (std::nothrow) Counter();
    if (counter == nullptr)
      return E_OUTOFMEMORY;
    const HRESULT result = counter->QueryInterface(riid, ppvObject);
    counter->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
    if (fLock)
      ++g_locks;
    else
      --g_locks;
    return S_OK;
  }
};

Factory g_factory;

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID(rclsid, CLSID_RuvoTestCounter))
    return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow(void) { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }
