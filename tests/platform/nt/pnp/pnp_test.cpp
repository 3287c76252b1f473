// The PnP manager, power manager and driver loader driving three test driver modules: a bus on
// the root bus that reports one device, a function driver on that device that creates a child
// (as the product's USB driver does), and a driver on the child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ntemu/kernel.h"
#include "ntemu/pnp.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"
#include "test_common.h"

namespace {

// Instance paths the tests look devices up by; the log lines below show that the root bus instance
// gets a "\0000" suffix on the hardware ID given to PlugRootDevice, and that the function device's
// parent is this bus instance.
const std::u16string kBus = u"ROOT\\RUVOTESTBUS\\0000";
const std::u16string kDevice = u"RUVOTEST\\DEV_0001\\1";
const std::u16string kChild = u"RUVOTEST\\CHILD_01\\0001";

// One record per interface notice, kept in the order the subscription callback received them, so
// tests can check arrival and removal order by index.
struct InterfaceEvent {
  bool arrival;
  // "child" when the notice is for the child interface class, "function" for every other class.
  std::string link;
  // Also false when FindDevice no longer finds the device, for example once it has been deleted.
  bool deviceStarted;  // the owning device's state when the notice came
};

class PnpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RUVO_KD_ECHO=1 prints the kernel debug log as it is written, to follow a boot or an unplug.
    ntemu::AttachRegistry(
        std::shared_ptr<ruvo::registry::Store>(ruvo::registry::Store::InMemory()));  // a fresh machine
    // The registry is attached before Boot, so each test starts its kernel on an empty in-memory
    // store.
    ntemu::KernelOptions options;
    // Only whether the variable exists matters; any value, even an empty one, turns the echo on.
    options.echoDebugLog = std::getenv("RUVO_KD_ECHO") != nullptr;
    kernel_ = ntemu::Kernel::Boot(options);
    ntemu::pnp::SetDriverFolder(RUVO_TEST_DRIVER_DIR);
    // Packages are installed before any device is plugged, so BringUp finds a driver for each
    // hardware ID; a device with no package stays in NoDriver, as the last test shows.
    Install(u"RuvoTestBus", "ruvo_pnp_test_bus", u"ROOT\\RUVOTESTBUS");
    Install(u"RuvoTestFunc", "ruvo_pnp_test_function", u"RUVOTEST\\DEV_0001");
    Install(u"RuvoTestChild", "ruvo_pnp_test_child", u"RUVOTEST\\CHILD_01");
    // The device lookup runs before the lock is taken, and lock_ guards only the push_back,
    // because Events() copies the same vector from the test thread under that lock.
    subscription_ = ntemu::SubscribeDeviceInterfaces([this](const ntemu::DeviceInterfaceChange& change) {
      const bool child = IsEqualGUID(change.interfaceClass, GUID_DEVINTERFACE_RUVO_TEST_CHILD);
      ntemu::pnp::DeviceInfo info{};
      const bool found = ntemu::pnp::FindDevice(child ? kChild : kDevice, &info);
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back({change.arrival, std::string(child ? "child" : "function"),
                         found && info.state == ntemu::pnp::DeviceState::Started});
    });
  }

  void TearDown() override {
    // Unsubscribes before the kernel goes, so the callback, which captures this, is detached
    // first.
    ntemu::UnsubscribeDeviceInterfaces(subscription_);
    kernel_.reset();
  }

  // ASSERT_EQ here returns only from Install, so a failed package does not stop SetUp from
  // installing the next one.
  static void Install(const std::u16string& service, const std::string& module, const std::u16string& hardwareId) {
    ASSERT_EQ(ntemu::pnp::InstallDriverPackage({service, module, {hardwareId}, GUID_RUVO_TEST_CLASS}), STATUS_SUCCESS);
  }

  // Root bus device, then the device on it: the whole tree.
  void BringUp() {
    // The first wait lets the bus driver load and start before its switch is set; SetPresent then
    // makes it report the device and waits again, so the whole tree up to the child has settled on
    // return.
    ntemu::pnp::PlugRootDevice(u"ROOT\\RUVOTESTBUS");
    ntemu::pnp::WaitUntilSettled();
    SetPresent(TRUE);
  }

  // Sets one of the switches a test driver module exports (RuvoTestBusSetPresent and the like).
  static void Switch(const char16_t* service, const char* symbol, BOOLEAN on) {
    // The cast assumes the exported switch takes one BOOLEAN. When the lookup returns null, the
    // ASSERT fails with the symbol name and returns without calling anything.
    auto set = reinterpret_cast<void (*)(BOOLEAN)>(ntemu::pnp::DriverModuleSymbol(service, symbol));
    ASSERT_NE(set, nullptr) << symbol;
    set(on);
  }

  // Setting the switch to FALSE makes the bus stop reporting the device, which is how the tests
  // cause a surprise removal.
  void SetPresent(BOOLEAN present) {
    Switch(u"RuvoTestBus", "RuvoTestBusSetPresent", present);
    ntemu::pnp::WaitUntilSettled();
  }

  // A device FindDevice cannot find is reported as Deleted, so tests treat "gone" and "deleted"
  // alike.
  static ntemu::pnp::DeviceState StateOf(const std::u16string& instance) {
    ntemu::pnp::DeviceInfo info{};
    return ntemu::pnp::FindDevice(instance, &info) ? info.state : ntemu::pnp::DeviceState::Deleted;
  }

  // Position of the first debug log line containing `text` at or after `from`; -1 if none.
  static long LineOf(const std::string& text, long from = 0) {
    // Indexes count from the last ClearDebugLog. Example: with entries "a", "b", "a", LineOf("a",
    // 1) skips index 0 and returns 2.
    const auto entries = ntemu::DebugLogEntries();
    for (size_t k = static_cast<size_t>(from); k < entries.size(); ++k) {
      if (entries[k].text.find(text) != std::string::npos)
        return static_cast<long>(k);
    }
    return -1;
  }

  // Each line appears, after the one before it.
  static void ExpectSequence(const std::vector<std::string>& lines) {
    // Lines need not be adjacent; other lines may sit between them. Example: for a log A, X, B,
    // the list {A, B} matches at 0 and 2, but {B, A} fails because A is searched from index 3.
    // Text listed twice therefore needs two separate log lines.
    long at = 0;
    for (const auto& line : lines) {
      const long found = LineOf(line, at);
      // On failure the whole log is printed, and the ASSERT returns from ExpectSequence only.
      ASSERT_GE(found, 0) << "missing after line " << at << ": " << line << "\n" << ntemu::DebugLogText();
      at = found + 1;
    }
  }

  // Counts lines, not occurrences, by substring, so "REMOVE_DEVICE" also counts lines with
  // QUERY_REMOVE_DEVICE or CANCEL_REMOVE_DEVICE.
  static size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& entry : ntemu::DebugLogEntries())
      n += entry.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Returns a copy taken under the lock, so the caller can index it while notices keep arriving.
  std::vector<InterfaceEvent> Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }

  std::unique_ptr<ntemu::Kernel> kernel_;
  // Zero until SetUp subscribes.
  uint64_t subscription_ = 0;
  std::mutex lock_;
  std::vector<InterfaceEvent> events_;
};

// Checks the binding order: the bus enumerates, the new device is identified, its driver is loaded
// and entered before AddDevice, and START passes the function driver and then the bus PDO before
// "started" is logged. Only then does the function driver report the child, which binds the same
// way.
TEST_F(PnpTest, WholeTreeComesUpByBindingInWindowsOrder) {
  BringUp();
  using ntemu::pnp::DeviceState;
  EXPECT_EQ(StateOf(kBus), DeviceState::Started);
  EXPECT_EQ(StateOf(kDevice), DeviceState::Started);
  EXPECT_EQ(StateOf(kChild), DeviceState::Started);
  ntemu::pnp::DeviceInfo child{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(kChild, &child));
  EXPECT_EQ(child.parentInstancePath, kDevice);
  EXPECT_EQ(child.service, u"RuvoTestChild");

  ExpectSequence({"TESTBUS: FDO QUERY_DEVICE_RELATIONS",
                  "TESTBUS: PDO QUERY_ID",
                  "PNP: new device RUVOTEST\\DEV_0001\\1 (parent ROOT\\RUVOTESTBUS\\0000)",
                  "TESTBUS: PDO QUERY_CAPABILITIES",
                  "PNP: load driver RuvoTestFunc",
                  "TESTFUNC: DriverEntry",
                  "PNP: add device RUVOTEST\\DEV_0001\\1 to driver RuvoTestFunc",
                  "TESTFUNC: AddDevice",
                  "PNP: start RUVOTEST\\DEV_0001\\1",
                  "TESTFUNC: FDO START_DEVICE",
                  "TESTBUS: PDO START_DEVICE",
                  "PNP: started RUVOTEST\\DEV_0001\\1",
                  "TESTFUNC: FDO QUERY_CAPABILITIES",
                  "TESTBUS: PDO QUERY_CAPABILITIES",
                  "TESTFUNC: FDO QUERY_PNP_DEVICE_STATE",
                  "TESTFUNC: FDO QUERY_DEVICE_RELATIONS",
                  "TESTFUNC: child QUERY_ID",
                  "PNP: new device RUVOTEST\\CHILD_01\\0001 (parent RUVOTEST\\DEV_0001\\1)",
                  "PNP: load driver RuvoTestChild",
                  "TESTCHILD: AddDevice",
                  "TESTCHILD: FDO START_DEVICE",
                  "PNP: started RUVOTEST\\CHILD_01\\0001"});

  // Interfaces enabled, and announced only once their device's START had completed.
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_FUNCTION).size(), 1u);
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_CHILD).size(), 1u);
  const auto events = Events();
  // Exactly two notices: the function's first, because the child exists only after its parent
  // started and reported it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].link, "function");
  EXPECT_EQ(events[1].link, "child");
  for (const auto& e : events)
    EXPECT_TRUE(e.arrival && e.deviceStarted) << e.link;

  // A program opens the child through its interface.
  ntemu::Process& app = kernel_->CreateProcess("app");
  HANDLE handle = nullptr;
  // at(0) is reached only after the EXPECT above has checked for one enabled child interface.
  ASSERT_EQ(app.OpenDevice(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_CHILD).at(0), &handle),
            STATUS_SUCCESS);
  EXPECT_EQ(app.Close(handle), STATUS_SUCCESS);
}

TEST_F(PnpTest, InstanceKeysNameServiceAndSoftwareKey) {
  BringUp();
  ntemu::pnp::DeviceInfo device{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(kDevice, &device));
  // The device's Enum key holds Service and Driver; Driver names the software key that
  // IoOpenDeviceRegistryKey opens for PLUGPLAY_REGKEY_DRIVER.
  const std::string enumKey = std::string(ntemu::kEnumRoot) + "\\RUVOTEST\\DEV_0001\\1";
  const auto service = ntemu::Registry().GetValue(enumKey, "Service");
  const auto driver = ntemu::Registry().GetValue(enumKey, "Driver");
  ASSERT_TRUE(service && driver);
  EXPECT_EQ(service->type, static_cast<uint32_t>(REG_SZ));
  HANDLE key = nullptr;
  EXPECT_EQ(IoOpenDeviceRegistryKey(device.pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  // Closed only when the open succeeded and set the handle.
  if (key != nullptr)
    ZwClose(key);
  // The child gets its own software key.
  const auto childDriver =
      ntemu::Registry().GetValue(std::string(ntemu::kEnumRoot) + "\\RUVOTEST\\CHILD_01\\0001", "Driver");
  ASSERT_TRUE(childDriver);
  // The raw Driver data must differ, so the child and its parent do not share one software key.
  EXPECT_NE(childDriver->data, driver->data);
}

TEST_F(PnpTest, ChildQueryInterfaceReachesParentsHandlingOfTheChild) {
  // Two queries from the child: the first is answered with 42, as the child logs; the second
  // travels down the parent's stack to the bus PDO, and the child logs the status it preset,
  // unchanged.
  BringUp();
  // The link type is answered by the function driver's child dispatch; another type goes on to
  // the parent's stack, where nobody answers it and it keeps its preset status.
  ExpectSequence({"TESTCHILD: FDO START_DEVICE", "TESTCHILD: FDO QUERY_INTERFACE",
                  "TESTFUNC: child QUERY_INTERFACE link", "TESTCHILD: link interface answered 42",
                  "TESTCHILD: FDO QUERY_INTERFACE", "TESTFUNC: child QUERY_INTERFACE other, to the parent",
                  "TESTFUNC: FDO QUERY_INTERFACE", "TESTBUS: PDO QUERY_INTERFACE",
                  "TESTCHILD: unanswered interface 0xC00000BB"});
}

TEST_F(PnpTest, RefusedQueryRemoveCancelsAndLeavesEverythingStarted) {
  BringUp();
  // Cleared so the sequence and counts below see only the query-remove traffic.
  ntemu::ClearDebugLog();
  // The child's driver holds the parent's link interface, so the function driver refuses.
  EXPECT_EQ(ntemu::pnp::QueryRemoveDevice(kDevice), STATUS_UNSUCCESSFUL);
  // Query remove goes to the child first, then the parent; after the parent refuses, cancels go
  // the other way, parent first, then child.
  ExpectSequence({"PNP: query remove RUVOTEST\\CHILD_01\\0001", "TESTCHILD: FDO QUERY_REMOVE_DEVICE",
                  "PNP: query remove RUVOTEST\\DEV_0001\\1", "TESTFUNC: FDO refuses QUERY_REMOVE_DEVICE",
                  "PNP: cancel remove RUVOTEST\\DEV_0001\\1", "TESTFUNC: FDO CANCEL_REMOVE_DEVICE",
                  "PNP: cancel remove RUVOTEST\\CHILD_01\\0001", "TESTCHILD: FDO CANCEL_REMOVE_DEVICE"});
  // Every QUERY_ or CANCEL_ line is also counted by the first term, so the difference is the
  // number of plain REMOVE_DEVICE lines and cannot wrap. Example: 2 query and 2 cancel lines give
  // 4 - 2 - 2 = 0.
  EXPECT_EQ(Count("REMOVE_DEVICE") - Count("QUERY_REMOVE_DEVICE") - Count("CANCEL_REMOVE_DEVICE"), 0u);
  using ntemu::pnp::DeviceState;
  EXPECT_EQ(StateOf(kDevice), DeviceState::Started);
  EXPECT_EQ(StateOf(kChild), DeviceState::Started);
  EXPECT_TRUE(ntemu::pnp::DriverLoaded(u"RuvoTestFunc"));
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_FUNCTION).size(), 1u);
}

TEST_F(PnpTest, QueryRemoveOfChildThenParentRemovesAndUnloads) {
  BringUp();
  using ntemu::pnp::DeviceState;
  // A successful query remove of the child removes it and unloads its driver, whose only device it
  // was.
  ASSERT_EQ(ntemu::pnp::QueryRemoveDevice(kChild), STATUS_SUCCESS);
  EXPECT_EQ(StateOf(kChild), DeviceState::Removed);
  // A second query on a removed device and a query on an unknown path each get their own status.
  EXPECT_EQ(ntemu::pnp::QueryRemoveDevice(kChild), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(ntemu::pnp::QueryRemoveDevice(u"RUVOTEST\\NOSUCH\\1"), STATUS_NO_SUCH_DEVICE);
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestChild"));
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_CHILD).empty());
  EXPECT_EQ(StateOf(kDevice), DeviceState::Started);

  // The child's REMOVE gave the interface back: now the parent goes too, and its child with it.
  ASSERT_EQ(ntemu::pnp::QueryRemoveDevice(kDevice), STATUS_SUCCESS);
  EXPECT_EQ(StateOf(kDevice), DeviceState::Removed);
  // Already removed, the child is deleted along with its parent; the bus driver stays loaded
  // because the bus device remains.
  EXPECT_EQ(StateOf(kChild), DeviceState::Deleted);
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestFunc"));
  EXPECT_TRUE(ntemu::pnp::DriverLoaded(u"RuvoTestBus"));
  ExpectSequence({"PNP: remove RUVOTEST\\DEV_0001\\1", "TESTFUNC: FDO REMOVE_DEVICE", "PNP: unload driver RuvoTestFunc",
                  "TESTFUNC: DriverUnload"});
}

TEST_F(PnpTest, SurpriseRemovalTearsDownChildThenParentAndUnloadsBoth) {
  BringUp();
  // Cleared so that the sequence and the DriverEntry count below see only the unplug and the
  // re-plug.
  ntemu::ClearDebugLog();
  SetPresent(FALSE);
  // Surprise removal goes from the leaf upward, then the REMOVEs go in the same order and end at
  // the bus PDO.
  ExpectSequence({"PNP: RUVOTEST\\DEV_0001\\1 is gone from ROOT\\RUVOTESTBUS\\0000",
                  "PNP: surprise removal RUVOTEST\\CHILD_01\\0001", "TESTCHILD: FDO SURPRISE_REMOVAL",
                  "PNP: surprise removal RUVOTEST\\DEV_0001\\1", "TESTFUNC: FDO SURPRISE_REMOVAL",
                  "PNP: remove RUVOTEST\\CHILD_01\\0001", "TESTCHILD: FDO REMOVE_DEVICE",
                  "PNP: remove RUVOTEST\\DEV_0001\\1", "TESTFUNC: FDO REMOVE_DEVICE", "TESTBUS: PDO REMOVE_DEVICE"});
  EXPECT_GE(LineOf("PNP: unload driver RuvoTestChild"), 0);
  EXPECT_GE(LineOf("PNP: unload driver RuvoTestFunc"), 0);
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestChild"));
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestFunc"));
  EXPECT_EQ(StateOf(kDevice), ntemu::pnp::DeviceState::Deleted);
  EXPECT_EQ(StateOf(kChild), ntemu::pnp::DeviceState::Deleted);
  const auto events = Events();
  // Two arrivals from BringUp, then two removals from the unplug.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[2].arrival);
  EXPECT_FALSE(events[3].arrival);

  // Plugged in again, the tree comes back with freshly loaded modules.
  SetPresent(TRUE);
  EXPECT_EQ(StateOf(kChild), ntemu::pnp::DeviceState::Started);
  // The log was cleared before the unplug, so this single DriverEntry line comes from the re-plug
  // and shows the function module was loaded anew.
  EXPECT_EQ(Count("TESTFUNC: DriverEntry"), 1u);
}

TEST_F(PnpTest, SurpriseRemovedDeviceGetsItsRemoveWhenTheLastFileCloses) {
  BringUp();
  ntemu::Process& app = kernel_->CreateProcess("app");
  HANDLE handle = nullptr;
  ASSERT_EQ(app.OpenDevice(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_CHILD).at(0), &handle),
            STATUS_SUCCESS);
  // An open handle on the child holds back its REMOVE, and the parent's REMOVE waits for the
  // child's.
  SetPresent(FALSE);
  // Surprise removal went down the subtree; REMOVE waits for the program's handle, and the
  // parent's waits for its child's.
  EXPECT_EQ(StateOf(kChild), ntemu::pnp::DeviceState::SurpriseRemoved);
  EXPECT_EQ(StateOf(kDevice), ntemu::pnp::DeviceState::SurpriseRemoved);
  EXPECT_GE(LineOf("TESTFUNC: FDO SURPRISE_REMOVAL"), 0);
  EXPECT_EQ(Count("TESTCHILD: FDO REMOVE_DEVICE"), 0u);
  EXPECT_EQ(Count("TESTFUNC: FDO REMOVE_DEVICE"), 0u);
  EXPECT_TRUE(ntemu::pnp::DriverLoaded(u"RuvoTestChild"));
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_CHILD).empty());  // gone at surprise removal

  EXPECT_EQ(app.Close(handle), STATUS_SUCCESS);
  // Waits for the PnP work set off by the close before checking that both REMOVEs ran, child
  // first, and both modules unloaded.
  ntemu::pnp::WaitUntilSettled();
  ExpectSequence({"TESTCHILD: FDO REMOVE_DEVICE", "TESTFUNC: FDO REMOVE_DEVICE"});
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestChild"));
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestFunc"));
  EXPECT_EQ(StateOf(kDevice), ntemu::pnp::DeviceState::Deleted);
}

TEST_F(PnpTest, OpenFileVetoesQueryRemoveBeforeAnyDriverIsAsked) {
  BringUp();
  ntemu::Process& app = kernel_->CreateProcess("app");
  HANDLE handle = nullptr;
  ASSERT_EQ(app.OpenDevice(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_CHILD).at(0), &handle),
            STATUS_SUCCESS);
  // Cleared after the open so that the count sees only what this query remove sent.
  ntemu::ClearDebugLog();
  // The open handle makes the query fail with STATUS_DEVICE_BUSY before any driver receives
  // QUERY_REMOVE_DEVICE, and the child stays started.
  EXPECT_EQ(ntemu::pnp::QueryRemoveDevice(kChild), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Count("QUERY_REMOVE_DEVICE"), 0u);
  EXPECT_EQ(StateOf(kChild), ntemu::pnp::DeviceState::Started);
  EXPECT_EQ(app.Close(handle), STATUS_SUCCESS);
  EXPECT_EQ(ntemu::pnp::QueryRemoveDevice(kChild), STATUS_SUCCESS);
}

TEST_F(PnpTest, FailedStartIsFollowedByRemoveAndShowsNoInterface) {
  // The value is written before BringUp, so it is already under the child's Device Parameters when
  // its driver starts.
  const std::string parameters = std::string(ntemu::kEnumRoot) + "\\RUVOTEST\\CHILD_01\\0001\\Device Parameters";
  ntemu::Registry().CreateKey(parameters);
  // The REG_DWORD 1 is stored as four little-endian bytes.
  ntemu::Registry().SetValue(parameters, "FailStart", REG_DWORD, {1, 0, 0, 0});
  BringUp();
  // A failed START is followed by REMOVE and an unload, but the device stays known (FindDevice
  // still finds it) in StartFailed, while its parent remains started.
  EXPECT_EQ(StateOf(kChild), ntemu::pnp::DeviceState::StartFailed);
  EXPECT_EQ(StateOf(kDevice), ntemu::pnp::DeviceState::Started);
  ExpectSequence({"TESTCHILD: FDO START_DEVICE", "PNP: start of RUVOTEST\\CHILD_01\\0001 failed (0xC00000A3)",
                  "TESTCHILD: FDO REMOVE_DEVICE", "PNP: unload driver RuvoTestChild"});
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestChild"));
  // Nobody opens a device whose START failed, not even by its name.
  ntemu::pnp::DeviceInfo child{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(kChild, &child));
  HANDLE handle = nullptr;
  // Opening by the device name is also refused with STATUS_NO_SUCH_DEVICE.
  EXPECT_EQ(kernel_->CreateProcess("app").OpenDevice(child.deviceName, &handle), STATUS_NO_SUCH_DEVICE);
  // The interface it enabled during the failed START was never announced nor linked.
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_CHILD).empty());
  const auto events = Events();
  // Only the function's arrival was announced.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].link, "function");
}

TEST_F(PnpTest, UnplugOfTheBusTakesItsWholeSubtree) {
  BringUp();
  ntemu::pnp::UnplugRootDevice(kBus);
  ntemu::pnp::WaitUntilSettled();
  // Unplugging the root device surprise-removes the subtree from the leaf to the bus, then removes
  // it in the same order.
  ExpectSequence({"PNP: surprise removal RUVOTEST\\CHILD_01\\0001", "PNP: surprise removal RUVOTEST\\DEV_0001\\1",
                  "PNP: surprise removal ROOT\\RUVOTESTBUS\\0000", "PNP: remove RUVOTEST\\CHILD_01\\0001",
                  "PNP: remove RUVOTEST\\DEV_0001\\1", "PNP: remove ROOT\\RUVOTESTBUS\\0000"});
  for (const char16_t* service : {u"RuvoTestBus", u"RuvoTestFunc", u"RuvoTestChild"}) {
    EXPECT_FALSE(ntemu::pnp::DriverLoaded(service));
  }
  const auto devices = ntemu::pnp::Devices();
  // Only the root of the device tree is left, and no test module stays loaded.
  ASSERT_EQ(devices.size(), 1u);  // the root alone
  EXPECT_EQ(devices[0].instancePath, u"HTREE\\ROOT\\0");
}

TEST_F(PnpTest, UnloadWithPoolLeftIsReportedByTheVerifier) {
  // Threadsafe death tests re-run the test binary up to this statement and match the regex against
  // what the dying process writes to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BringUp();
        Switch(u"RuvoTestFunc", "RuvoTestFunctionLeakOnRemove", TRUE);
        SetPresent(FALSE);
      },
      "pool.*RuvoTestFunc.*Tlek");
}

TEST_F(PnpTest, ChildDeletedBeforeItsRemoveIsReportedByTheVerifier) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BringUp();
        Switch(u"RuvoTestFunc", "RuvoTestFunctionDeleteChildEarly", TRUE);
        SetPresent(FALSE);
      },
      "physical device object deleted before its IRP_MN_REMOVE_DEVICE.*RUVOTEST.CHILD_01");
}

TEST_F(PnpTest, UnnamedPhysicalDeviceObjectIsReportedByTheVerifier) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ntemu::pnp::PlugRootDevice(u"ROOT\\RUVOTESTBUS");
        ntemu::pnp::WaitUntilSettled();
        Switch(u"RuvoTestBus", "RuvoTestBusUnnamedChild", TRUE);
        SetPresent(TRUE);
      },
      "physical device object without a name.*RUVOTEST.DEV_0001");
}

TEST_F(PnpTest, SleepAndResumeGoLeavesFirstDownAndParentsFirstUp) {
  BringUp();
  // Cleared so the sequence starts with the sleep.
  ntemu::ClearDebugLog();
  ASSERT_EQ(ntemu::pnp::Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  // The query and the set each go to the child, the device and then the bus, leaves first; the
  // function driver's device power request finishes before the next stack is asked.
  ExpectSequence({"POWER: S3 query RUVOTEST\\CHILD_01\\0001", "POWER: S3 query RUVOTEST\\DEV_0001\\1",
                  "TESTFUNC: device power query D3 completed 0x00000000", "POWER: S3 query ROOT\\RUVOTESTBUS\\0000",
                  "POWER: S3 set RUVOTEST\\CHILD_01\\0001", "POWER: S3 set RUVOTEST\\DEV_0001\\1",
                  "TESTFUNC: FDO device power D3", "TESTFUNC: device power set D3 completed 0x00000000",
                  "POWER: S3 set ROOT\\RUVOTESTBUS\\0000", "POWER: system in S3"});
  // The bus recorded its device's new state with PoSetPowerState, which answers the previous one.
  ntemu::pnp::DeviceInfo device{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(kDevice, &device));
  EXPECT_GE(LineOf("POWER: RUVOTEST\\DEV_0001\\1 now D3"), 0);
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  // PoSetPowerState returns the previous state: the first call gets the D3 the bus recorded at
  // sleep, and the second gets the D2 the first call just set.
  EXPECT_EQ(PoSetPowerState(device.pdo, DevicePowerState, d2).DeviceState, PowerDeviceD3);
  EXPECT_EQ(PoSetPowerState(device.pdo, DevicePowerState, d2).DeviceState, PowerDeviceD2);
  ntemu::ClearDebugLog();
  ASSERT_EQ(ntemu::pnp::Resume(), STATUS_SUCCESS);
  // Resume sets the bus first and the child last.
  ExpectSequence({"POWER: S0 set ROOT\\RUVOTESTBUS\\0000", "POWER: S0 set RUVOTEST\\DEV_0001\\1",
                  "TESTFUNC: FDO device power D0", "TESTFUNC: device power set D0 completed 0x00000000",
                  "POWER: S0 set RUVOTEST\\CHILD_01\\0001", "POWER: system in S0"});
  // No log line contains "failed" during the resume.
  EXPECT_EQ(Count("failed"), 0u) << ntemu::DebugLogText();
  // A Resume while already in S0 is rejected.
  EXPECT_EQ(ntemu::pnp::Resume(), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(PnpTest, RefusedSleepQueryKeepsTheSystemWorking) {
  BringUp();
  Switch(u"RuvoTestFunc", "RuvoTestFunctionRefuseSleep", TRUE);
  ntemu::ClearDebugLog();
  // The function driver refuses, so the bus is never queried, no stack gets the S4 set, and the
  // two stacks that were asked get S0 back, device first.
  EXPECT_EQ(ntemu::pnp::Sleep(PowerSystemHibernate), STATUS_UNSUCCESSFUL);
  // The stacks already asked hear that the system stays in S0; none was asked to hibernate.
  ExpectSequence({"POWER: S4 query RUVOTEST\\CHILD_01\\0001", "POWER: S4 query RUVOTEST\\DEV_0001\\1",
                  "TESTFUNC: FDO refuses QUERY_POWER", "POWER: S0 set RUVOTEST\\DEV_0001\\1",
                  "POWER: S0 set RUVOTEST\\CHILD_01\\0001"});
  EXPECT_EQ(Count("POWER: S4 set"), 0u);
  EXPECT_EQ(Count("POWER: S4 query ROOT"), 0u);
  EXPECT_EQ(ntemu::pnp::Resume(), STATUS_INVALID_DEVICE_STATE);  // never left S0
}

// What programs hear (the Win32 stand-in's WM_POWERBROADCAST): the sleep before any stack is
// asked, the resume once every stack works again, and the failure when a stack refuses.
struct PowerNoticeCase {
  // Names the case in SCOPED_TRACE.
  const char* name;
  // Value for the function driver's sleep-refusal switch.
  bool refuse;
  // Log lines expected in this order, others between them allowed.
  std::vector<std::string> sequence;
};

TEST_F(PnpTest, ProgramsHearSleepBeforeTheStacksAndResumeAfterThem) {
  const PowerNoticeCase cases[] = {
      {"accepted",
       false,
       {"PROGRAMS: suspending", "POWER: S3 query RUVOTEST\\CHILD_01\\0001", "POWER: system in S3",
        "POWER: system in S0", "PROGRAMS: resumed"}},
      {"refused",
       true,
       {"PROGRAMS: suspending", "TESTFUNC: FDO refuses QUERY_POWER", "POWER: S0 set RUVOTEST\\CHILD_01\\0001",
        "PROGRAMS: sleep failed"}},
  };
  BringUp();
  // The event's integer value picks the name to log, so a log line shows which notice a program
  // received.
  const uint64_t subscription = ntemu::pnp::SubscribeSystemPower([](ntemu::pnp::SystemPowerEvent event) {
    const char* const names[] = {"PROGRAMS: suspending", "PROGRAMS: resumed", "PROGRAMS: sleep failed"};
    ntemu::AppendUserDebugOutput("listener", names[static_cast<int>(event)]);
  });
  for (const PowerNoticeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set each round, so the accepted case runs with refusal off.
    Switch(u"RuvoTestFunc", "RuvoTestFunctionRefuseSleep", c.refuse ? TRUE : FALSE);
    ntemu::ClearDebugLog();
    // Resume is called only when sleep succeeded; a refused sleep leaves the system in S0.
    if (ntemu::pnp::Sleep(PowerSystemSleeping3) == STATUS_SUCCESS) {
      ASSERT_EQ(ntemu::pnp::Resume(), STATUS_SUCCESS);
    }
    ExpectSequence(c.sequence);
    // Since the log is cleared each round, exactly one suspending notice and exactly one outcome
    // notice show up per case.
    EXPECT_EQ(Count("PROGRAMS: suspending"), 1u);
    EXPECT_EQ(Count("PROGRAMS: resumed") + Count("PROGRAMS: sleep failed"), 1u);
  }
  ntemu::pnp::UnsubscribeSystemPower(subscription);
  // The switch is turned off again so the sleep below is accepted, and no PROGRAMS line may follow
  // the unsubscribe.
  Switch(u"RuvoTestFunc", "RuvoTestFunctionRefuseSleep", FALSE);
  ntemu::ClearDebugLog();
  ASSERT_EQ(ntemu::pnp::Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(ntemu::pnp::Resume(), STATUS_SUCCESS);
  EXPECT_EQ(Count("PROGRAMS:"), 0u) << "no notice after unsubscribing";
}

struct PowerDone {
  // Guards the fields below, which RecordPowerDone writes and the test reads.
  std::mutex lock;
  bool called = false;
  // STATUS_PENDING until the completion callback stores the IRP's final status.
  NTSTATUS status = STATUS_PENDING;
  UCHAR minor = 0;
};

// Power completion callback: records the minor function and the final status under the lock,
// through the PowerDone passed as context.
void RecordPowerDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK ioStatus) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(state);
  auto* done = static_cast<PowerDone*>(context);
  std::lock_guard<std::mutex> guard(done->lock);
  done->called = true;
  done->status = ioStatus->Status;
  done->minor = minor;
}

TEST_F(PnpTest, DevicePowerRequestAskedForAtDispatchLevelReachesTheStackAtPassive) {
  BringUp();
  ntemu::pnp::DeviceInfo device{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(kDevice, &device));
  PowerDone done;
  NTSTATUS status = STATUS_SUCCESS;
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  // Requested at dispatch level, the IRP is not sent at once: the call returns STATUS_PENDING, and
  // the function driver logs the D2 request at IRQL 0.
  ntemu::RunAtDispatchLevel(
      [&] { status = PoRequestPowerIrp(device.pdo, IRP_MN_SET_POWER, d2, RecordPowerDone, &done, nullptr); });
  EXPECT_EQ(status, STATUS_PENDING);
  // Waits for the request to be processed before reading the log and the completion record.
  ntemu::pnp::WaitUntilSettled();
  EXPECT_GE(LineOf("TESTFUNC: FDO device power D2 at IRQL 0"), 0);
  std::lock_guard<std::mutex> guard(done.lock);
  EXPECT_TRUE(done.called);
  EXPECT_EQ(done.status, STATUS_SUCCESS);
  EXPECT_EQ(done.minor, IRP_MN_SET_POWER);
  // A WAIT_WAKE request is rejected with STATUS_INVALID_PARAMETER_2.
  EXPECT_EQ(PoRequestPowerIrp(device.pdo, IRP_MN_WAIT_WAKE, d2, RecordPowerDone, &done, nullptr),
            STATUS_INVALID_PARAMETER_2);
}

TEST_F(PnpTest, StopAndRestartOrCancelWhenRefused) {
  BringUp();
  ntemu::ClearDebugLog();
  // The function driver refuses QUERY_STOP, so the stop is cancelled, no STOP_DEVICE is sent and
  // the device stays started.
  EXPECT_EQ(ntemu::pnp::StopAndRestartDevice(kDevice), STATUS_UNSUCCESSFUL);
  ExpectSequence({"PNP: query stop RUVOTEST\\DEV_0001\\1", "TESTFUNC: FDO refuses QUERY_STOP_DEVICE",
                  "PNP: cancel stop RUVOTEST\\DEV_0001\\1", "TESTFUNC: FDO CANCEL_STOP_DEVICE"});
  EXPECT_EQ(Count("TESTFUNC: FDO STOP_DEVICE"), 0u);
  EXPECT_EQ(StateOf(kDevice), ntemu::pnp::DeviceState::Started);

  ntemu::ClearDebugLog();
  // The child accepts, so it is stopped and started again.
  EXPECT_EQ(ntemu::pnp::StopAndRestartDevice(kChild), STATUS_SUCCESS);
  ExpectSequence({"TESTCHILD: FDO QUERY_STOP_DEVICE", "TESTCHILD: FDO STOP_DEVICE", "TESTCHILD: FDO START_DEVICE",
                  "PNP: started RUVOTEST\\CHILD_01\\0001"});
  EXPECT_EQ(StateOf(kChild), ntemu::pnp::DeviceState::Started);
  const auto events = Events();
  // Two arrivals from BringUp, then the removal at STOP and the arrival after START, with the
  // child started by then.
  ASSERT_EQ(events.size(), 4u);  // the child's interface went away at STOP and came back after START
  EXPECT_FALSE(events[2].arrival);
  EXPECT_TRUE(events[3].arrival && events[3].deviceStarted);
}

// The device's Enum key names upper filters: each is added on top of the function driver in the
// order listed, so requests reach the last one first, and each goes with the device.
class UpperFilters : public PnpTest {
 protected:
  void SetUp() override {
    PnpTest::SetUp();
    // Both filter services use one module, so its log lines tell them apart by driver name.
    for (const char16_t* service : {u"RuvoTestFilterA", u"RuvoTestFilterB"})
      ASSERT_EQ(ntemu::pnp::InstallFilterDriver(service, "ruvo_pnp_test_filter"), STATUS_SUCCESS);
  }

  // Builds a REG_MULTI_SZ in UTF-16LE: each name ends with a zero character, and one more zero
  // ends the list. Example: {u"A", u"B"} gives the 10 bytes 41 00 00 00 42 00 00 00 00 00.
  static void SetUpperFilters(const std::vector<std::u16string>& services) {
    std::vector<uint8_t> data;
    auto put = [&data](char16_t c) {
      data.push_back(static_cast<uint8_t>(c & 0xFF));
      data.push_back(static_cast<uint8_t>(c >> 8));
    };
    for (const auto& service : services) {
      for (char16_t c : service)
        put(c);
      put(0);
    }
    put(0);
    const std::string key = std::string(ntemu::kEnumRoot) + "\\RUVOTEST\\DEV_0001\\1";
    // The key is created before SetValue and written before BringUp, so the filters are listed
    // when the device is added.
    ntemu::Registry().CreateKey(key);
    ntemu::Registry().SetValue(key, "UpperFilters", REG_MULTI_SZ, data);
  }
};

TEST_F(UpperFilters, AreAddedAboveTheFunctionDriverInOrderAndGoWithTheDevice) {
  SetUpperFilters({u"RuvoTestFilterA", u"RuvoTestFilterB"});
  BringUp();
  EXPECT_EQ(StateOf(kDevice), ntemu::pnp::DeviceState::Started);
  // AddDevice runs for the function driver, then A, then B; START reaches B first, then A, the
  // function driver and the bus PDO.
  ExpectSequence({"PNP: add device RUVOTEST\\DEV_0001\\1 to driver RuvoTestFunc", "TESTFUNC: AddDevice",
                  "PNP: add device RUVOTEST\\DEV_0001\\1 to driver RuvoTestFilterA",
                  "TESTFILTER \\Driver\\RuvoTestFilterA: AddDevice",
                  "PNP: add device RUVOTEST\\DEV_0001\\1 to driver RuvoTestFilterB",
                  "TESTFILTER \\Driver\\RuvoTestFilterB: AddDevice", "PNP: start RUVOTEST\\DEV_0001\\1",
                  "TESTFILTER \\Driver\\RuvoTestFilterB: START_DEVICE",
                  "TESTFILTER \\Driver\\RuvoTestFilterA: START_DEVICE", "TESTFUNC: FDO START_DEVICE",
                  "TESTBUS: PDO START_DEVICE"});

  SetPresent(FALSE);
  // REMOVE passes B, A and then the function driver, and both filter modules are unloaded with the
  // device.
  ExpectSequence({"PNP: remove RUVOTEST\\DEV_0001\\1", "TESTFILTER \\Driver\\RuvoTestFilterB: REMOVE_DEVICE",
                  "TESTFILTER \\Driver\\RuvoTestFilterA: REMOVE_DEVICE", "TESTFUNC: FDO REMOVE_DEVICE"});
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestFilterA"));
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestFilterB"));
}

TEST_F(UpperFilters, FilterThatDoesNotLoadFailsTheStack) {
  SetUpperFilters({u"RuvoTestFilterA", u"RuvoTestNoSuchFilter"});
  BringUp();
  EXPECT_EQ(StateOf(kDevice), ntemu::pnp::DeviceState::DriverFailed);
  // Filter A is added before the missing service fails to load; A and the function driver then get
  // REMOVE, no START is sent, and the device ends in DriverFailed with its drivers unloaded.
  ExpectSequence({"TESTFILTER \\Driver\\RuvoTestFilterA: AddDevice",
                  "PNP: service RuvoTestNoSuchFilter has no ImagePath",
                  "TESTFILTER \\Driver\\RuvoTestFilterA: REMOVE_DEVICE", "TESTFUNC: FDO REMOVE_DEVICE"});
  EXPECT_EQ(LineOf("PNP: start RUVOTEST\\DEV_0001\\1"), -1) << "no START for a failed stack";
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestFunc"));
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestFilterA"));
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_RUVO_TEST_FUNCTION).empty());
}

TEST_F(PnpTest, DeviceWithoutInstalledDriverStaysWithoutOne) {
  // Returns the instance path created for the hardware ID, which the checks and the unplug below
  // use.
  const auto path = ntemu::pnp::PlugRootDevice(u"ROOT\\NOTINSTALLED");
  ntemu::pnp::WaitUntilSettled();
  // With no package for the ID, the device stays in NoDriver and is deleted once unplugged.
  EXPECT_EQ(StateOf(path), ntemu::pnp::DeviceState::NoDriver);
  EXPECT_GE(LineOf("PNP: no driver installed for ROOT\\NOTINSTALLED\\0000"), 0);
  ntemu::pnp::UnplugRootDevice(path);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_EQ(StateOf(path), ntemu::pnp::DeviceState::Deleted);
}

}  // namespace
