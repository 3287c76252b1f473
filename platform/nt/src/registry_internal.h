// Registry helpers shared by the registry and device-interface sources of the kernel.
#pragma once

#include <string>
#include <vector>

#include "wdm.h"

namespace ntemu::detail {

// Boot and shutdown of the kernel's registry and device-interface state. The store itself
// outlives kernels; key objects, device instances, interfaces and subscriptions do not.
void RegistryInit();
void RegistryShutdown();
void DeviceInterfacesShutdown();

// A kernel handle to a store path, creating the key (and missing parents) when asked.
NTSTATUS OpenRegistryPath(const std::string& path, ACCESS_MASK access, bool create, PHANDLE handle);

// REG_SZ data (UTF-16LE, NUL-terminated) to and from UTF-8 text.
std::string Utf8FromUtf16Data(const std::vector<uint8_t>& data);
std::vector<uint8_t> Utf16DataFromUtf8(const std::string& text);

}  // namespace ntemu::detail
