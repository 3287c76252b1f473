// Object manager and namespace hooks for other parts of the stand-in platform (registry keys,
// device interfaces, later the PnP manager): new object types, objects with handles, and
// symbolic links in the object namespace.
#pragma once

#include <string>

#include "wdm.h"

namespace ntemu {

using ObjectDeleteProcedure = void (*)(PVOID body);

// Types live as long as the kernel. `deleteProcedure` runs when an object's last reference goes.
POBJECT_TYPE CreateObjectType(const char* name, ObjectDeleteProcedure deleteProcedure);
const char* ObjectTypeName(POBJECT_TYPE type);
// A new zero-filled object of `bodySize` bytes with one reference, owned by the caller.
NTSTATUS CreateObject(POBJECT_TYPE type, size_t bodySize, PVOID* body);
// Enters `body` into the current process's handle table (or the kernel table for a kernel handle)
// with `access`; the handle takes its own reference.
NTSTATUS InsertHandle(PVOID body, ACCESS_MASK access, bool kernelHandle, HANDLE* handle);
LONG_PTR ObjectReferenceCount(PVOID body);

// Symbolic links: \??\Name -> \Device\Target. Names compare case-insensitively.
NTSTATUS CreateSymbolicLink(const std::u16string& link, const std::u16string& target);
NTSTATUS DeleteSymbolicLink(const std::u16string& link);
// Resolves a path to the named device and what follows its name ("" or "\rest").
NTSTATUS LookupDevice(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* remainder);

}  // namespace ntemu
