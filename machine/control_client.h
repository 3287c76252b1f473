// A client program of the USB driver, as the panel and the ASIO driver are: a process of its own
// on the machine's kernel that opens the driver's device interface and sends it ControlRequest
// records with IOCTL_RUVO_CONTROL. Addresses in the records (a MixerSettings to read or write)
// are the client process's own memory. Close it before the interface is unplugged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "control_request.h"
#include "mixer_settings.h"
#include "wdm.h"

namespace ntemu {
class Kernel;
class Process;
}  // namespace ntemu

namespace ruvo::machine {

class ControlClient {
 public:
  // Null, with `error` saying why, when no driver interface is enabled or it does not open.
  static std::unique_ptr<ControlClient> Open(ntemu::Kernel& kernel, const std::string& processName, std::string* error);
  // Closes the handle, then the process goes (with whatever the driver mapped into it).
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends `request` as command (`requestClass`, `command`); the driver's answer is copied back
  // into it.
  NTSTATUS Command(uint32_t requestClass, uint32_t command, ControlRequest& request);
  // The settings record the driver holds, and a new one for it to check and apply (a new rate
  // included). The driver stores what it applied in its registry key.
  NTSTATUS GetSettings(MixerSettings* settings);
  NTSTATUS SetSettings(const MixerSettings& settings);
  // The period B in frames (the driver clamps it to 32..2048 and stores it).
  NTSTATUS SetBufferSize(uint32_t frames);

 private:
  ControlClient(ntemu::Kernel& kernel, ntemu::Process& process) : kernel_(kernel), process_(process) {}
  ntemu::Kernel& kernel_;
  ntemu::Process& process_;
  HANDLE handle_ = nullptr;
};

}  // namespace ruvo::machine
