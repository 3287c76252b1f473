// A minimal WDM driver whose devices stand in for physical device objects: it answers create,
// cleanup and close, and remembers the file name of the last create.
#pragma once

#include <memory>
#include <string>

#include "ntemu/kernel.h"
#include "ntemu/registry.h"

namespace pdotest {

struct PdoExtension {
  LONG creates;
  WCHAR lastFileName[64];
};

// Boots a kernel with a store kept in `registryFile` (in memory when empty), loads the driver and
// makes one named device registered as device instance `instancePath`.
class Machine {
 public:
  explicit Machine(const std::string& registryFile = "",
                   const std::u16string& instancePath = u"USB\\VID_1A2B&PID_0C01\\0001");
  ~Machine();

  PDEVICE_OBJECT Pdo() const { return pdo_; }
  PdoExtension* Extension() const { return static_cast<PdoExtension*>(pdo_->DeviceExtension); }
  ntemu::Kernel& Kernel() { return *kernel_; }
  // Runs kernel code as the test driver would: PASSIVE_LEVEL, the system process.
  PDRIVER_OBJECT Driver() const { return driver_; }

  static constexpr const char16_t* kDeviceName = u"\\Device\\TestPdo1";

 private:
  std::unique_ptr<ntemu::Kernel> kernel_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
};

}  // namespace pdotest
