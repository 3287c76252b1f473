#include "status_view.h"

#include "ntemu/trace.h"

namespace ruvo::machine {
namespace {

NTSTATUS MapStatus(ControlClient& client, uint32_t mapFlag, uint64_t* address) {
  ControlRequest request{};
  request.mapFlag = mapFlag;
  const NTSTATUS status = client.Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, request);
  *address = request.statusAddress;
  return status;
}

}  // namespace

std::unique_ptr<StatusView> StatusView::Open(ntemu::Kernel& kernel, std::string* error) {
  auto client = ControlClient::Open(kernel, "status-view", error);
  if (!client) {
    return nullptr;
  }
  std::unique_ptr<StatusView> view(new StatusView(std::move(client)));
  uint64_t address = 0;
  const NTSTATUS status = MapStatus(*view->client_, 1, &address);
  if (!NT_SUCCESS(status) || address == 0) {
    *error = "the driver did not map its status block (status " + ntemu::TraceStatusName(status) + ")";
    return nullptr;
  }
  view->block_ = reinterpret_cast<const volatile StatusBlock*>(static_cast<uintptr_t>(address));
  return view;
}

// The view is withdrawn before the client closes its handle and its process goes.
StatusView::~StatusView() {
  if (block_ != nullptr) {
    uint64_t unused = 0;
    MapStatus(*client_, 0, &unused);
  }
}

}  // namespace ruvo::machine
