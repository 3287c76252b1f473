// The machine on a manual clock: booting with a state folder, plugging the interface in (PnP
// loads and starts the USB driver), the bus running the device on machine time, and unplugging
// (the driver unloads, no request is left with the bus).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "machine.h"
#include "ntemu/registry.h"
#include "registry_store.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using ruvo::machine::Machine;
using ruvo::machine::MachineOptions;

// Narrows each UTF-16 code unit to one char. This gives the text back only for characters below
// 128.
std::string Utf8(const std::u16string& text) { return std::string(text.begin(), text.end()); }

class MachineTest : public ::testing::Test {
 protected:
  // Uses the manual clock, so machine time moves only through the test's Advance and Stall calls.
  // Every boot in a test shares the fixture's state folder.
  MachineOptions Options() const {
    MachineOptions options;
    options.clock = ntemu::ClockMode::Manual;
    options.stateFolder = state_.Path();
    return options;
  }

  // Failures are recorded with EXPECT, since gtest's ASSERT cannot be used in a function that
  // returns a value. Callers must still check the result for null.
  std::unique_ptr<Machine> BootAndPlug() {
    std::string error;
    auto machine = Machine::Boot(Options(), &error);
    EXPECT_NE(machine, nullptr) << error;
    if (machine != nullptr) {
      EXPECT_TRUE(machine->Plug(&error)) << error;
    }
    return machine;
  }

  testsupport::TempFolder state_{"ruvo-machine"};
};

TEST_F(MachineTest, PlugStartsTheDriverTheBusRunsTheDeviceUnplugUnloadsTheDriver) {
  auto machine = BootAndPlug();
  ASSERT_NE(machine, nullptr);
  const auto node = machine->InterfaceNode();
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->state, ntemu::pnp::DeviceState::Started);
  EXPECT_EQ(node->service, Machine::kUsbDriverService);
  EXPECT_EQ(node->pdo, machine->Pdo());
  EXPECT_TRUE(machine->DriverStarted());
  EXPECT_TRUE(machine->DriverLoaded());

  // After 20 ms of machine time, the device's nowNs must equal the clock's count, which the clock
  // reports in nanoseconds.
  machine->Clock().Advance(20ms);
  EXPECT_EQ(machine->Device().Counters().nowNs, static_cast<uint64_t>(machine->Clock().Now().count()))
      << "the bus moves the device's clock at every microframe";

  machine->Unplug();
  EXPECT_FALSE(machine->Plugged());
  EXPECT_FALSE(machine->InterfaceNode().has_value());
  EXPECT_FALSE(machine->DriverLoaded()) << "unloaded with its last device";
  // After an unplug, no isochronous request may be left with the bus.
  EXPECT_EQ(machine->Bus().Counters().isoOutstanding, 0u);

  std::string error;
  // Plugging in again must load and start the driver anew after it was unloaded.
  EXPECT_TRUE(machine->Plug(&error)) << "plugged in again: " << error;
  EXPECT_TRUE(machine->DriverStarted());
}

TEST_F(MachineTest, StateFolderKeepsTheRegistryAcrossBoots) {
  std::u16string instance;
  {
    auto machine = BootAndPlug();
    ASSERT_NE(machine, nullptr);
    instance = machine->InterfaceNode()->instancePath;
  }
  // The instance's registry key lies under kEnumRoot, joined to the instance path with a
  // backslash.
  const std::string key = std::string(ntemu::kEnumRoot) + "\\" + Utf8(instance);
  // Read from the file after the first machine was destroyed at the end of its block.
  const auto stored = ruvo::registry::Store::OpenFile(state_.Path() / Machine::kRegistryFile);
  EXPECT_TRUE(stored->KeyExists(key)) << key;

  auto again = BootAndPlug();
  ASSERT_NE(again, nullptr);
  // The second boot on the same folder must give the interface the same instance path it had
  // before.
  EXPECT_EQ(again->InterfaceNode()->instancePath, instance);
  EXPECT_TRUE(again->DriverStarted());
}

TEST_F(MachineTest, SecondInterfaceWithItsOwnSerialNumberIsADeviceOfItsOwn) {
  auto machine = BootAndPlug();
  ASSERT_NE(machine, nullptr);
  // A serial number already in use is refused with nullopt.
  EXPECT_FALSE(machine->AddInterface("RK-EMU-0001").has_value()) << "the first interface's serial number";
  const auto second = machine->AddInterface("RK-EMU-0002");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(machine->Plugged(*second));
  std::string error;
  ASSERT_TRUE(machine->Plug(*second, &error)) << error;

  const auto node = machine->InterfaceNode(*second);
  ASSERT_TRUE(node.has_value());
  // The instance path is the hardware id followed by a backslash and the serial number.
  EXPECT_EQ(node->instancePath, machine->HardwareId() + u"\\RK-EMU-0002");
  EXPECT_EQ(node->pdo, machine->Pdo(*second));
  // Index 0 is the first interface; each interface has its own PDO.
  EXPECT_NE(machine->Pdo(0), machine->Pdo(*second));
  EXPECT_TRUE(machine->DriverStarted(0));
  EXPECT_TRUE(machine->DriverStarted(*second));
  machine->Clock().Advance(20ms);
  // After 20 ms, a nonzero controlRequests count shows the driver started configuring the second
  // device.
  EXPECT_GT(machine->Device(*second).Counters().controlRequests, 0u) << "the driver configured it";

  // Unplugging one interface leaves the other's driver started. The module unloads only once both
  // are unplugged.
  machine->Unplug(0);
  EXPECT_FALSE(machine->InterfaceNode(0).has_value());
  EXPECT_TRUE(machine->DriverStarted(*second)) << "the other interface keeps its driver";
  machine->Unplug(*second);
  EXPECT_FALSE(machine->DriverLoaded());
}

TEST_F(MachineTest, BootWithoutTheDriverModuleSaysWhereItLooked) {
  testsupport::TempFolder empty{"ruvo-machine"};
  MachineOptions options = Options();
  // The driver folder points at an empty folder, so the boot fails, and its error must name both
  // the missing module and that folder.
  options.driverFolder = empty.Path();
  std::string error;
  EXPECT_EQ(Machine::Boot(options, &error), nullptr);
  EXPECT_NE(error.find("RuvoKelMDRV"), std::string::npos) << error;
  EXPECT_NE(error.find(empty.Path().string()), std::string::npos) << error;
}

TEST_F(MachineTest, SecondMachineIsRefusedWhileOneRuns) {
  std::string error;
  auto first = Machine::Boot(Options(), &error);
  ASSERT_NE(first, nullptr) << error;
  // The first machine is still alive here, so the second boot must fail.
  EXPECT_EQ(Machine::Boot(Options(), &error), nullptr);
  EXPECT_NE(error.find("already running"), std::string::npos) << error;
}

// The host held the clock's thread up for 30 ms, longer than the driver's queued requests and the
// device's buffer last together. When it catches up, each microframe and completion still happens
// at its own machine time, so the driver resubmits in time and the device never runs dry,
// however often the bus wakes.
class HostStall : public MachineTest, public ::testing::WithParamInterface<ruvo::usb::UsbBus::Pacing> {};

TEST_P(HostStall, CaughtUpClockLeavesTheDeviceWithoutUnderrun) {
  auto machine = BootAndPlug();
  ASSERT_NE(machine, nullptr);
  machine->Bus().SetPacing(GetParam());
  // The first second establishes streaming. endedEarly on endpoint 0x01 is taken as a baseline
  // after it.
  machine->Clock().Advance(1s);
  const auto streaming = machine->Device().Counters();
  ASSERT_GT(streaming.framesIn, 0u) << "the driver streams";
  const uint64_t endedEarly = machine->Bus().Endpoint(machine->Pdo(), 0x01).endedEarly;
  machine->Clock().Stall(30ms);
  machine->Clock().Advance(1s);
  const auto after = machine->Device().Counters();
  // The Advance after the stall must add more than 47000 frames, close to a second of playback.
  EXPECT_GT(after.framesIn, streaming.framesIn + 47000) << "a second more of playback";
  EXPECT_EQ(after.underruns, 0u);
  EXPECT_EQ(machine->Bus().Counters().latePackets, 0u);
  EXPECT_EQ(machine->Bus().Endpoint(machine->Pdo(), 0x01).endedEarly, endedEarly) << "no request given up";
}

// Runs the stall test once for each bus pacing.
INSTANTIATE_TEST_SUITE_P(Pacings, HostStall,
                         ::testing::Values(ruvo::usb::UsbBus::Pacing::EveryMicroframe,
                                           ruvo::usb::UsbBus::Pacing::AtCompletions),
                         [](const auto& param) {
                           // Names each instance for its pacing. Any value other than
                           // EveryMicroframe gets the name "AtCompletions".
                           return param.param == ruvo::usb::UsbBus::Pacing::EveryMicroframe ? "EveryMicroframe"
                                                                                            : "AtCompletions";
                         });

}  // namespace
