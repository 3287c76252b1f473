// Reference-counted objects that can be aggregated, as the port class's conventions ask. An object
// answers every interface's IUnknown through its outer unknown: another object when it is
// aggregated, otherwise its own non-delegating unknown, an embedded InnerUnknown that answers for
// the object alone and keeps its count.
#pragma once

#include "portcls.h"

template <typename Owner>
class InnerUnknown final : public IUnknown {
 public:
  explicit InnerUnknown(Owner* ownerObject) : owner(ownerObject) {}
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
    return owner->NonDelegatingQueryInterface(iid, object);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return owner->NonDelegatingAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner->NonDelegatingRelease(); }

 private:
  Owner* owner;
};

// The three IUnknown methods every interface of an object forwards to its outer unknown, and the
// count its non-delegating unknown keeps; the last release destroys the object.
#define QEN_DELEGATING_UNKNOWN                                                                  \
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {                  \
    return outerUnknown->QueryInterface(iid, object);                                           \
  }                                                                                             \
  STDMETHODIMP_(ULONG) AddRef() override { return outerUnknown->AddRef(); }                     \
  STDMETHODIMP_(ULONG) Release() override { return outerUnknown->Release(); }                   \
  ULONG NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&references)); } \
  ULONG NonDelegatingRelease() {                                                                \
    const LONG left = InterlockedDecrement(&references);                                        \
    if (left == 0) {                                                                            \
      delete this;                                                                              \
    }                                                                                           \
    return static_cast<ULONG>(left);                                                            \
  }

// Hands out `object` as the answer of a QueryInterface, with a reference.
inline NTSTATUS QenAnswerInterface(PUNKNOWN object, PVOID* answer) {
  *answer = object;
  object->AddRef();
  return STATUS_SUCCESS;
}
