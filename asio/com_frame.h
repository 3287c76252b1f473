// The COM server frame of the module: the class table, the counts that decide whether the module
// may unload, the reference-counting base of the driver object and the class factory.
//
// The driver object is reached by the host through two tables: its interface (IASIO, whose
// IUnknown methods forward to the owner) and its non-delegating unknown (INonDelegatingUnknown),
// which holds the object's own reference count. Unaggregated, the owner is the non-delegating
// unknown itself, seen as an IUnknown: the first three slots of both tables line up.
#pragma once

#include <atomic>

#include "objbase.h"

namespace ruvo::asio {

struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
  virtual ~INonDelegatingUnknown() = default;
};

// Module-wide state: what DllCanUnloadNow looks at, and the handle DllMain was given.
struct ModuleState {
  std::atomic<LONG> liveObjects{0};
  std::atomic<LONG> serverLocks{0};
  HINSTANCE module = nullptr;
};
ModuleState& Module();

// Counts itself among the module's live objects for as long as it exists.
class CBaseObject {
 public:
  CBaseObject() { ++Module().liveObjects; }
  ~CBaseObject() { --Module().liveObjects; }
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  // The name is for diagnostics of the frame's callers and is not kept.
  CUnknown(const char* name, IUnknown* outer, HRESULT* result);

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

 protected:
  IUnknown* Owner() const { return owner_; }

 private:
  IUnknown* owner_;
  std::atomic<LONG> references_{0};
};

using CreateRoutine = INonDelegatingUnknown* (*)(IUnknown* outer, HRESULT* result);
using InitRoutine = void (*)(BOOL attach, const CLSID* clsid);

struct ClassTableEntry {
  const WCHAR* name;
  const CLSID* clsid;
  CreateRoutine create;
  InitRoutine init;  // optional
};

// The module's classes: one row, the driver object.
extern const ClassTableEntry kClassTable[];
extern const int kClassCount;

// A factory is counted among the live objects too: a host may hold one without a server lock,
// and the module must not unload under it.
class CClassFactory final : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const ClassTableEntry* entry) : entry_(entry) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  ~CClassFactory() = default;

  const ClassTableEntry* entry_;
  std::atomic<LONG> references_{0};
};

}  // namespace ruvo::asio
