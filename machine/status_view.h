// The USB driver's status block as a client program sees it: a process of its own opens the
// driver's device interface and asks for a view of the block (as the panel does), which it reads
// while the machine runs. Close it before the interface is unplugged.
#pragma once

#include <memory>
#include <string>

#include "control_client.h"
#include "status_block.h"

namespace ruvo::machine {

class StatusView {
 public:
  // Null, with `error` saying why, when no driver interface is enabled or the mapping fails.
  static std::unique_ptr<StatusView> Open(ntemu::Kernel& kernel, std::string* error);
  ~StatusView();
  StatusView(const StatusView&) = delete;
  StatusView& operator=(const StatusView&) = delete;

  // The driver writes it at any time; copy what you read.
  const volatile StatusBlock& Block() const { return *block_; }

 private:
  explicit StatusView(std::unique_ptr<ControlClient> client) : client_(std::move(client)) {}
  std::unique_ptr<ControlClient> client_;
  const volatile StatusBlock* block_ = nullptr;
};

}  // namespace ruvo::machine
