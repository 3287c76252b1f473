// The kernel's COM conventions as the port class headers write them: interfaces are structures of
// pure virtual methods (laid out as a table of functions taking the object first), every method
// returns NTSTATUS unless it says otherwise, and QueryInterface answers STATUS_INVALID_PARAMETER
// for an interface an object lacks.
#pragma once

#include "ks.h"

#define STDMETHODCALLTYPE
#define STDMETHOD(method)        virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP             NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type)      type STDMETHODCALLTYPE
#define PURE                     = 0
#define THIS_
#define THIS                                 void
#define DECLARE_INTERFACE(iface)             struct iface
#define DECLARE_INTERFACE_(iface, baseiface) struct iface : public baseiface

// First line of every interface body: a protected, non-virtual destructor, as an interface is
// never destroyed through itself (the object behind it releases itself), and so that classes that
// implement it are not warned about a public non-virtual one.
#define RUVO_COM_INTERFACE(iface) \
 protected:                       \
  ~iface() = default;             \
                                  \
 public:

typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
typedef GUID CLSID;

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

DECLARE_INTERFACE(IUnknown) {
  RUVO_COM_INTERFACE(IUnknown)
  STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
  STDMETHOD_(ULONG, AddRef)(THIS) PURE;
  STDMETHOD_(ULONG, Release)(THIS) PURE;
};
typedef IUnknown* PUNKNOWN;
