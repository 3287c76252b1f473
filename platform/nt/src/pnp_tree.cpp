// The device tree: enumeration of bus relations, a new device's identification, driver and
// start, and the removal, stop and surprise-removal sequences, in the order Windows uses.
#include <algorithm>
#include <cstring>

#include "ntemu/registry.h"
#include "pnp_internal.h"
#include "registry_internal.h"

namespace ntemu::detail {
namespace {

std::vector<std::unique_ptr<DeviceNode>> g_nodes;
DeviceNode* g_root = nullptr;

std::string NameText(const DeviceNode& node) { return Narrow(node.instancePath); }
// For log lines: the text lives until the end of the full expression that logs it.
#define Name(node) NameText(node).c_str()

PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device) {
  while (device->DeviceObjectExtension->AttachedTo != nullptr)
    device = device->DeviceObjectExtension->AttachedTo;
  return device;
}

std::mutex g_filesLock;
std::map<PFILE_OBJECT, PDEVICE_OBJECT> g_openFiles;  // file -> physical device object of its stack
std::vector<DeviceNode*> g_missing;                  // gone, REMOVE not yet sent (children first)
std::atomic<size_t> g_missingCount{0};

size_t OpenFilesOn(const DeviceNode& node) {
  std::lock_guard<std::mutex> guard(g_filesLock);
  size_t count = 0;
  for (const auto& [file, pdo] : g_openFiles)
    count += pdo == node.pdo ? 1 : 0;
  return count;
}

std::u16string TakeString(ULONG_PTR information, bool multi, std::vector<std::u16string>* list) {
  auto* text = reinterpret_cast<const char16_t*>(information);
  std::u16string first;
  if (text == nullptr)
    return first;
  for (const char16_t* p = text; *p != 0; p += std::char_traits<char16_t>::length(p) + 1) {
    if (first.empty())
      first = p;
    if (list != nullptr)
      list->emplace_back(p);
    if (!multi)
      break;
  }
  ExFreePool(const_cast<char16_t*>(text));
  return first;
}

StackAnswer SendPnp(
    DeviceNode& node, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill = [](IO_STACK_LOCATION&) {}) {
  return SendToStack(node.pdo, IRP_MJ_PNP, minor, fill);
}

// REMOVE_DEVICE, from which on the bus driver may delete the physical device object.
void SendRemove(DeviceNode& node) {
  node.removeSent.store(true);
  SendPnp(node, IRP_MN_REMOVE_DEVICE);
}

bool QueryIds(DeviceNode& node) {
  auto query = [&](BUS_QUERY_ID_TYPE type) {
    return SendPnp(node, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION& s) { s.Parameters.QueryId.IdType = type; });
  };
  StackAnswer device = query(BusQueryDeviceID);
  node.deviceId = NT_SUCCESS(device.status) ? TakeString(device.information, false, nullptr) : u"";
  StackAnswer hardware = query(BusQueryHardwareIDs);
  if (NT_SUCCESS(hardware.status))
    TakeString(hardware.information, true, &node.hardwareIds);
  StackAnswer instance = query(BusQueryInstanceID);
  node.instanceId = NT_SUCCESS(instance.status) ? TakeString(instance.information, false, nullptr) : u"";
  if (node.deviceId.empty()) {
    PnpLog("PNP: device %p answers no device ID (0x%08X); left without a driver", static_cast<void*>(node.pdo),
           static_cast<unsigned>(device.status));
    return false;
  }
  node.instancePath = node.deviceId + u"\\" + node.instanceId;
  return true;
}

void QueryCapabilities(DeviceNode& node) {
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.Address = 0xFFFFFFFF;
  caps.UINumber = 0xFFFFFFFF;
  const StackAnswer answer = SendPnp(node, IRP_MN_QUERY_CAPABILITIES, [&caps](IO_STACK_LOCATION& s) {
    s.Parameters.DeviceCapabilities.Capabilities = &caps;
  });
  if (NT_SUCCESS(answer.status))
    node.capabilities = caps;
}

std::vector<uint8_t> MultiStringData(const std::vector<std::u16string>& list) {
  std::vector<uint8_t> data;
  auto put = [&data](char16_t c) {
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  };
  for (const auto& item : list) {
    for (char16_t c : item)
      put(c);
    put(0);
  }
  put(0);
  return data;
}

// The instance's Enum key: its hardware IDs, and when a driver is installed for it, the service
// and its software key under Control\Class\{class}\nnnn (kept from an earlier plug-in).
void WriteEnumKey(DeviceNode& node, const Binding* binding) {
  auto& store = ntemu::Registry();
  const std::string key = std::string(kEnumRoot) + "\\" + Narrow(node.instancePath);
  store.CreateKey(key);
  store.SetValue(key, "HardwareID", REG_MULTI_SZ, MultiStringData(node.hardwareIds));
  if (binding == nullptr)
    return;
  store.SetValue(key, "Service", REG_SZ, Utf16DataFromUtf8(Narrow(binding->service)));
  store.SetValue(key, "ClassGUID", REG_SZ, Utf16DataFromUtf8(binding->classGuid));
  if (store.GetValue(key, "Driver"))
    return;
  const std::string classKey = std::string(kClassRoot) + "\\" + binding->classGuid;
  const auto existing = store.SubKeys(classKey);
  char index[8];
  for (unsigned n = 0;; ++n) {
    std::snprintf(index, sizeof index, "%04u", n);
    if (std::find_if(existing.begin(), existing.end(), [&](const std::string& k) { return k == index; }) ==
        existing.end())
      break;
  }
  store.CreateKey(classKey + "\\" + index);
  store.SetValue(key, "Driver", REG_SZ, Utf16DataFromUtf8(binding->classGuid + "\\" + index));
}

void UnlinkFromParent(DeviceNode& node) {
  if (node.parent != nullptr)
    std::erase(node.parent->children, &node);
  node.parent = nullptr;
}

// The node is gone for good: its interfaces are disabled, its instance forgotten, and the
// manager's reference on the physical device object dropped.
void DeleteNode(DeviceNode& node) {
  PnpLog("PNP: delete %s", Name(node));
  for (DeviceNode* child : std::vector<DeviceNode*>(node.children))
    child->parent = nullptr;
  node.children.clear();
  UnlinkFromParent(node);
  ntemu::ForgetDeviceInstance(node.pdo);
  {
    // Files some caller keeps open past the end (a kernel shutdown) no longer count for anything.
    std::lock_guard<std::mutex> guard(g_filesLock);
    std::erase_if(g_openFiles, [&](const auto& entry) { return entry.second == node.pdo; });
  }
  SetNodeOfPdo(node.pdo, nullptr);
  ObDereferenceObject(node.pdo);
  node.pdo = nullptr;
  node.state = pnp::DeviceState::Deleted;
}

bool HasDriverStack(const DeviceNode& node) {
  // A failed START was followed by REMOVE: that stack's drivers are gone already.
  return node.state == pnp::DeviceState::Started || node.state == pnp::DeviceState::Stopped ||
         node.state == pnp::DeviceState::SurpriseRemoved;
}

NTSTATUS StartNode(DeviceNode& node) {
  // An empty raw and translated resource list: these devices claim no hardware resources.
  alignas(8) unsigned char emptyList[64] = {};
  auto* resources = reinterpret_cast<PCM_RESOURCE_LIST>(emptyList);
  PnpLog("PNP: start %s", Name(node));
  HoldInterfaceArrivals(node.pdo);
  const StackAnswer answer = SendPnp(node, IRP_MN_START_DEVICE, [resources](IO_STACK_LOCATION& s) {
    s.Parameters.StartDevice.AllocatedResources = resources;
    s.Parameters.StartDevice.AllocatedResourcesTranslated = resources;
  });
  const bool started = NT_SUCCESS(answer.status);
  if (started)
    node.state = pnp::DeviceState::Started;
  // Interfaces enabled during START become visible now that it has completed.
  ReleaseInterfaceArrivals(node.pdo, started);
  if (started) {
    PnpLog("PNP: started %s", Name(node));
  } else {
    node.state = pnp::DeviceState::StartFailed;
    PnpLog("PNP: start of %s failed (0x%08X); removing its drivers", Name(node), static_cast<unsigned>(answer.status));
    SendRemove(node);
    UnloadUnusedDrivers();
  }
  return answer.status;
}

bool AddDriver(DeviceNode& node, const std::u16string& service) {
  PDRIVER_OBJECT driver = LoadServiceDriver(service);
  if (driver == nullptr)
    return false;
  if (driver->DriverExtension->AddDevice == nullptr) {
    PnpLog("PNP: driver %s has no AddDevice", Narrow(service).c_str());
    return false;
  }
  PnpLog("PNP: add device %s to driver %s", Name(node), Narrow(service).c_str());
  NTSTATUS status;
  {
    DriverScope scope(driver);
    ContextScope context(SystemProcessObject(), KernelMode);
    status = driver->DriverExtension->AddDevice(driver, node.pdo);
  }
  if (!NT_SUCCESS(status)) {
    PnpLog("PNP: AddDevice of %s failed (0x%08X)", Name(node), static_cast<unsigned>(status));
    return false;
  }
  return true;
}

// The services a REG_MULTI_SZ value of the instance's Enum key names, in order; none when the
// value is missing or of another type.
std::vector<std::u16string> ServicesNamedBy(const DeviceNode& node, const char* valueName) {
  std::vector<std::u16string> services;
  const std::string key = std::string(kEnumRoot) + "\\" + Narrow(node.instancePath);
  const auto value = ntemu::Registry().GetValue(key, valueName);
  if (!value || value->type != REG_MULTI_SZ)
    return services;
  std::u16string item;
  for (size_t at = 0; at + 1 < value->data.size(); at += 2) {
    const auto c = static_cast<char16_t>(value->data[at] | value->data[at + 1] << 8);
    if (c != 0) {
      item.push_back(c);
    } else if (item.empty()) {
      break;  // the empty string that ends the list
    } else {
      services.push_back(item);
      item.clear();
    }
  }
  return services;
}

// The function driver, then the device's upper filters ("UpperFilters" in its Enum key), each
// added on top of the stack in the order listed, as Windows builds a stack. When one fails to
// load or to add its device, the stack fails: the drivers already added get REMOVE.
bool AddDrivers(DeviceNode& node, const Binding& binding) {
  if (!AddDriver(node, binding.service))
    return false;
  for (const auto& filter : ServicesNamedBy(node, "UpperFilters")) {
    if (!AddDriver(node, filter)) {
      PnpLog("PNP: upper filter %s of %s failed; removing the drivers added", Narrow(filter).c_str(), Name(node));
      SendRemove(node);
      return false;
    }
  }
  return true;
}

// A physical device object a bus reported for the first time.
void SetUpNode(DeviceNode& node) {
  if (!QueryIds(node)) {
    node.state = pnp::DeviceState::NoDriver;
    return;
  }
  PnpLog("PNP: new device %s (parent %s)", Name(node), node.parent != nullptr ? Name(*node.parent) : "-");
  QueryCapabilities(node);
  node.deviceName = DeviceNameOf(node.pdo);
  if (node.deviceName.empty()) {
    VerifierFail("physical device object without a name (create it with FILE_AUTOGENERATED_DEVICE_NAME)",
                 Narrow(node.instancePath) + " device " + AddressText(node.pdo));
  }
  ntemu::SetDeviceInstance(node.pdo, node.instancePath, node.deviceName);
  Binding binding;
  const bool bound = FindBinding(node.hardwareIds, &binding);
  WriteEnumKey(node, bound ? &binding : nullptr);
  if (!bound) {
    node.state = pnp::DeviceState::NoDriver;
    PnpLog("PNP: no driver installed for %s", Name(node));
    return;
  }
  node.service = binding.service;
  if (!AddDrivers(node, binding)) {
    node.state = pnp::DeviceState::DriverFailed;
    UnloadUnusedDrivers();
    return;
  }
  if (!NT_SUCCESS(StartNode(node)))
    return;
  // After a first start: the whole stack's capabilities (the function driver learns its power
  // mapping here), the device's PnP state, then its children.
  QueryCapabilities(node);
  const StackAnswer state = SendPnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE);
  if (NT_SUCCESS(state.status) && state.information != 0) {
    PnpLog("PNP: %s reports device state 0x%lX", Name(node), static_cast<unsigned long>(state.information));
  }
  EnumerateDevice(node);
}

}  // namespace

DeviceNode* RootNode() { return g_root; }

void CheckPhysicalDeviceDeletion(PDEVICE_OBJECT device) {
  const DeviceNode* node = NodeOfPdo(device);
  if (node == nullptr || node->removeSent.load())
    return;
  VerifierFail("physical device object deleted before its IRP_MN_REMOVE_DEVICE",
               Narrow(node->instancePath) + " device " + AddressText(device) + " of " +
                   ToUtf8(FromUnicodeString(&device->DriverObject->DriverName)));
}

NTSTATUS CheckDeviceOpenable(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT bottom = device;
  while (bottom->DeviceObjectExtension->AttachedTo != nullptr)
    bottom = bottom->DeviceObjectExtension->AttachedTo;
  const DeviceNode* node = NodeOfPdo(bottom);
  if (node == nullptr)
    return STATUS_SUCCESS;
  const pnp::DeviceState state = node->state;
  return state == pnp::DeviceState::Started || state == pnp::DeviceState::Stopped ? STATUS_SUCCESS
                                                                                  : STATUS_NO_SUCH_DEVICE;
}

void NoteFileOpened(PFILE_OBJECT file) {
  PDEVICE_OBJECT pdo = BottomOf(file->DeviceObject);
  if (NodeOfPdo(pdo) == nullptr)
    return;
  std::lock_guard<std::mutex> guard(g_filesLock);
  g_openFiles[file] = pdo;
}

void NoteFileClosed(PFILE_OBJECT file) {
  {
    std::lock_guard<std::mutex> guard(g_filesLock);
    if (g_openFiles.erase(file) == 0)
      return;
  }
  if (g_missingCount.load() > 0)
    PnpQueue().Post(FinishMissingRemovals);
}

std::string DeviceText(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT bottom = device;
  while (bottom->DeviceObjectExtension->AttachedTo != nullptr)
    bottom = bottom->DeviceObjectExtension->AttachedTo;
  if (const DeviceNode* node = NodeOfPdo(bottom))
    return Narrow(node->instancePath);
  return "device " + AddressText(device);
}

DeviceNode* NodeByInstance(const std::u16string& instancePath) {
  const std::u16string wanted = Upcase(instancePath);
  for (const auto& node : g_nodes) {
    if (node->state != pnp::DeviceState::Deleted && Upcase(node->instancePath) == wanted)
      return node.get();
  }
  return nullptr;
}

std::vector<DeviceNode*> SubtreePostorder(DeviceNode& node) {
  std::vector<DeviceNode*> order;
  for (DeviceNode* child : node.children) {
    auto below = SubtreePostorder(*child);
    order.insert(order.end(), below.begin(), below.end());
  }
  order.push_back(&node);
  return order;
}

std::vector<DeviceNode*> SubtreePreorder(DeviceNode& node) {
  auto order = SubtreePostorder(node);
  std::reverse(order.begin(), order.end());
  return order;
}

void CreateRootNode() {
  auto root = std::make_unique<DeviceNode>();
  root->pdo = CreateRootBus();
  ObReferenceObject(root->pdo);
  root->deviceId = u"HTREE\\ROOT";
  root->instanceId = u"0";
  root->instancePath = u"HTREE\\ROOT\\0";
  root->state = pnp::DeviceState::Started;
  SetNodeOfPdo(root->pdo, root.get());
  g_root = root.get();
  g_nodes.push_back(std::move(root));
}

// Devices gone from their bus (and everything below them): SURPRISE_REMOVAL to each started
// stack, children first, then REMOVE in the same order; the bus drivers delete the objects.
// Devices gone from their bus get REMOVE, children first, once nothing is open on them any more
// (Windows waits for the last handle to close after a surprise removal).
void FinishMissingRemovals() {
  bool removed = true;
  while (removed) {
    removed = false;
    for (auto it = g_missing.begin(); it != g_missing.end(); ++it) {
      DeviceNode* node = *it;
      if (!node->children.empty() || OpenFilesOn(*node) != 0)
        continue;
      PnpLog("PNP: remove %s", Name(*node));
      SendRemove(*node);
      DeleteNode(*node);
      g_missing.erase(it);
      g_missingCount.store(g_missing.size());
      removed = true;
      break;
    }
  }
  UnloadUnusedDrivers();
}

// Devices gone from their bus (and everything below them): SURPRISE_REMOVAL to each started
// stack, children first; REMOVE follows in the same order, each when its files are closed.
void RemoveMissing(DeviceNode& gone) {
  const auto order = SubtreePostorder(gone);
  for (DeviceNode* node : order) {
    if (node->missing)
      continue;
    if (node->state == pnp::DeviceState::Started || node->state == pnp::DeviceState::Stopped) {
      PnpLog("PNP: surprise removal %s", Name(*node));
      SendPnp(*node, IRP_MN_SURPRISE_REMOVAL);
      node->state = pnp::DeviceState::SurpriseRemoved;
    }
  }
  for (DeviceNode* node : order) {
    if (node->missing)
      continue;
    node->missing = true;
    if (const size_t open = OpenFilesOn(*node))
      PnpLog("PNP: %s has %zu file(s) open; its REMOVE waits for them", Name(*node), open);
    g_missing.push_back(node);
  }
  g_missingCount.store(g_missing.size());
  FinishMissingRemovals();
}

void EnumerateDevice(DeviceNode& node) {
  if (node.state != pnp::DeviceState::Started)
    return;
  const StackAnswer answer = SendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS, [](IO_STACK_LOCATION& s) {
    s.Parameters.QueryDeviceRelations.Type = BusRelations;
  });
  if (!NT_SUCCESS(answer.status)) {
    if (answer.status != STATUS_NOT_SUPPORTED) {
      PnpLog("PNP: bus relations of %s failed (0x%08X)", Name(node), static_cast<unsigned>(answer.status));
    }
    return;
  }
  std::vector<PDEVICE_OBJECT> reported;
  if (auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(answer.information)) {
    reported.assign(relations->Objects, relations->Objects + relations->Count);
    ExFreePool(relations);
  }
  std::vector<DeviceNode*> added;
  for (PDEVICE_OBJECT pdo : reported) {
    DeviceNode* known = NodeOfPdo(pdo);
    if (known != nullptr) {
      ObDereferenceObject(pdo);  // the manager holds its own reference already
      continue;
    }
    auto child = std::make_unique<DeviceNode>();
    child->pdo = pdo;  // keeps the reference the bus driver handed over
    child->parent = &node;
    SetNodeOfPdo(pdo, child.get());
    node.children.push_back(child.get());
    added.push_back(child.get());
    g_nodes.push_back(std::move(child));
  }
  for (DeviceNode* child : std::vector<DeviceNode*>(node.children)) {
    if (child->missing || std::find(reported.begin(), reported.end(), child->pdo) != reported.end())
      continue;
    PnpLog("PNP: %s is gone from %s", Name(*child), Name(node));
    RemoveMissing(*child);
  }
  for (DeviceNode* child : added)
    SetUpNode(*child);
}

NTSTATUS QueryRemoveSubtree(DeviceNode& target) {
  if (target.state == pnp::DeviceState::Removed || target.missing)
    return STATUS_INVALID_DEVICE_STATE;
  // Files still open on the subtree veto the removal before any driver is asked.
  for (DeviceNode* node : SubtreePostorder(target)) {
    if (const size_t open = OpenFilesOn(*node)) {
      PnpLog("PNP: query remove of %s vetoed: %zu file(s) open on %s", Name(target), open, Name(*node));
      return STATUS_DEVICE_BUSY;
    }
  }
  std::vector<DeviceNode*> order;
  for (DeviceNode* node : SubtreePostorder(target)) {
    if (HasDriverStack(*node))
      order.push_back(node);
  }
  std::vector<DeviceNode*> asked;
  for (DeviceNode* node : order) {
    PnpLog("PNP: query remove %s", Name(*node));
    const StackAnswer answer = SendPnp(*node, IRP_MN_QUERY_REMOVE_DEVICE);
    asked.push_back(node);
    if (!NT_SUCCESS(answer.status)) {
      PnpLog("PNP: query remove of %s refused (0x%08X)", Name(*node), static_cast<unsigned>(answer.status));
      for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
        PnpLog("PNP: cancel remove %s", Name(**it));
        SendPnp(**it, IRP_MN_CANCEL_REMOVE_DEVICE);
      }
      return answer.status;
    }
  }
  for (DeviceNode* node : SubtreePostorder(target)) {
    PnpLog("PNP: remove %s", Name(*node));
    SendRemove(*node);
    if (node == &target) {
      node->state = pnp::DeviceState::Removed;  // still on its bus; its children went with its driver
    } else {
      DeleteNode(*node);
    }
  }
  UnloadUnusedDrivers();
  return STATUS_SUCCESS;
}

NTSTATUS StopAndRestart(DeviceNode& node) {
  if (node.state != pnp::DeviceState::Started)
    return STATUS_INVALID_DEVICE_STATE;
  PnpLog("PNP: query stop %s", Name(node));
  const StackAnswer query = SendPnp(node, IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(query.status)) {
    PnpLog("PNP: query stop of %s refused (0x%08X)", Name(node), static_cast<unsigned>(query.status));
    PnpLog("PNP: cancel stop %s", Name(node));
    SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE);
    return query.status;
  }
  PnpLog("PNP: stop %s", Name(node));
  SendPnp(node, IRP_MN_STOP_DEVICE);
  node.state = pnp::DeviceState::Stopped;
  const NTSTATUS status = StartNode(node);
  if (NT_SUCCESS(status))
    EnumerateDevice(node);
  return status;
}

void RemoveEverything() {
  if (g_root == nullptr)
    return;
  for (DeviceNode* node : SubtreePostorder(*g_root)) {
    if (node == g_root)
      continue;
    if (node->state != pnp::DeviceState::Removed) {
      PnpLog("PNP: remove %s", Name(*node));
      SendRemove(*node);
    }
    DeleteNode(*node);
  }
  g_missing.clear();
  g_missingCount.store(0);
  UnloadAllDrivers();
}

void ForgetRootNode() {
  if (g_root == nullptr)
    return;
  SetNodeOfPdo(g_root->pdo, nullptr);
  ObDereferenceObject(g_root->pdo);
  g_root = nullptr;
  g_nodes.clear();
}

}  // namespace ntemu::detail
