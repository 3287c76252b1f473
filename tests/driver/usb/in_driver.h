// Runs test code inside a driver's dispatch routine. Kernel code that a test calls directly runs
// outside any driver, so the verifier takes the first request it sends while holding a mutex for
// the thread leaving the kernel with it. The WaveRT driver calls the link from its own dispatch
// routines; a test that plays it calls through here.
#pragma once

#include <functional>

#include "ntemu/kernel.h"

namespace qentest {

class InDriver {
 public:
  explicit InDriver(ntemu::Kernel& kernel);
  ~InDriver();
  InDriver(const InDriver&) = delete;
  InDriver& operator=(const InDriver&) = delete;

  // Runs `work` at PASSIVE_LEVEL in this driver's dispatch routine, and returns when it has.
  void Run(const std::function<void()>& work);

 private:
  ntemu::Kernel& kernel_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace qentest
