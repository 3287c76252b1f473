// The product's installation on a machine's registry: what hosts, COM and the ASIO driver read is
// there after Install; installing again, or after an uninstall, leaves the store as one install
// does; Uninstall takes away every value it wrote and nothing that other software shares; and a
// machine installs the product at the first boot of a new state folder only, and runs without the
// WaveRT driver when told to.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "installer.h"
#include "machine.h"
#include "ntemu/pnp.h"
#include "ntemu/registry.h"
#include "registry_store.h"
#include "support/temp_folder.h"

namespace {

using ruvo::registry::Store;
using namespace ruvo::machine;

constexpr const char* kUser = "tester";
const InstallOptions kOptions{kUser};

// Every key below \Registry in creation order, with its values: two stores with the same text
// hold the same keys and values, created in the same order.
std::string Dump(const Store& store, const std::string& key = "\\Registry") {
  std::string text = key + "\n";
  for (const auto& value : store.Values(key)) {
    text += "  " + value.name + " type " + std::to_string(value.type) + " bytes";
    for (uint8_t byte : value.data)
      text += " " + std::to_string(byte);
    text += "\n";
  }
  for (const auto& subkey : store.SubKeys(key))
    text += Dump(store, key + "\\" + subkey);
  return text;
}

size_t ValueCount(const Store& store, const std::string& key = "\\Registry") {
  size_t count = store.Values(key).size();
  for (const auto& subkey : store.SubKeys(key))
    count += ValueCount(store, key + "\\" + subkey);
  return count;
}

std::string StringValue(const Store& store, const std::string& key, const std::string& name) {
  const auto value = store.GetValue(key, name);
  if (!value || value->type != ruvo::registry::kString)
    return "<missing>";
  std::string text;
  for (size_t at = 0; at + 1 < value->data.size() && value->data[at] != 0; at += 2)
    text.push_back(static_cast<char>(value->data[at]));
  return text;
}

// Each test on a registry of its own, as a new machine has it.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override { ntemu::AttachRegistry(store_); }
  void TearDown() override { ntemu::AttachRegistry(nullptr); }

  std::shared_ptr<Store> store_{Store::InMemory()};
};

TEST_F(Installer, WritesWhatComHostsTheAsioDriverAndPlugAndPlayRead) {
  ASSERT_TRUE(Install(kOptions));
  const std::string binding = "\\Registry\\Machine\\System\\DriverDatabase\\DeviceIds\\USB\\VID_1209&PID_4B52";
  struct Expected {
    std::string key, name, value;
  };
  const Expected expected[] = {
      {AsioClassKey() + "\\InprocServer32", "", kAsioModulePath},
      {AsioClassKey() + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {"\\Registry\\Machine\\SOFTWARE\\ASIO\\Ruvo ASIO DRIVER", "CLSID", "{A45B5745-3C9D-4FFD-BCDE-10F29A329021}"},
      {"\\Registry\\Machine\\SOFTWARE\\ASIO\\Ruvo ASIO DRIVER", "Description", "Ruvo ASIO DRIVER"},
      {"\\Registry\\User\\tester\\Software\\QEN\\RUVOKEL_USB", "InstallationPath", kPanelFolder},
      {"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\RuvoKelMDRV", "ImagePath", "RuvoKelMDRV"},
      {binding, "Service", "RuvoKelMDRV"},
      {"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\RuvoKelMWdmRt", "ImagePath", "RuvoKelMWdmRt"},
      {"\\Registry\\Machine\\System\\DriverDatabase\\DeviceIds\\QEN\\RUVOKELM_01", "Service", "RuvoKelMWdmRt"},
  };
  for (const auto& e : expected)
    EXPECT_EQ(StringValue(*store_, e.key, e.name), e.value) << e.key << " " << e.name;
}

TEST_F(Installer, InstallingAgainOrAfterAnUninstallLeavesTheStoreAsOneInstall) {
  ASSERT_TRUE(Install(kOptions));
  const std::string once = Dump(*store_);
  struct Case {
    const char* name;
    const char* steps;  // i: install, u: uninstall, after a fresh install
  };
  for (const Case c : {Case{"install again", "i"}, Case{"uninstall, install", "ui"}, Case{"uninstall twice", "uui"}}) {
    store_ = std::shared_ptr<Store>(Store::InMemory());
    ntemu::AttachRegistry(store_);
    ASSERT_TRUE(Install(kOptions));
    for (const char* step = c.steps; *step != '\0'; ++step)
      ASSERT_TRUE(*step == 'i' ? Install(kOptions) : Uninstall(kOptions)) << c.name;
    EXPECT_EQ(Dump(*store_), once) << c.name;
  }
}

TEST_F(Installer, UninstallTakesEveryValueItWroteAndLeavesOtherDriversEntries) {
  const std::string other = "\\Registry\\Machine\\Software\\ASIO\\Other Driver";
  store_->CreateKey(other);
  store_->SetValue(other, "CLSID", ruvo::registry::kString, {'x', 0, 0, 0});
  ASSERT_TRUE(Install(kOptions));
  ASSERT_TRUE(Uninstall(kOptions));
  EXPECT_EQ(ValueCount(*store_), 1u) << Dump(*store_);
  EXPECT_EQ(StringValue(*store_, other, "CLSID"), "x");
  EXPECT_FALSE(store_->KeyExists(AsioDriverKey()));
  EXPECT_FALSE(store_->KeyExists(AsioClassKey()));
  EXPECT_FALSE(store_->KeyExists(PanelKey(kOptions)));
}

TEST(MachineInstall, FirstBootOfANewStateFolderInstallsALaterBootDoesNot) {
  testsupport::TempFolder state{"ruvo-install"};
  MachineOptions options;
  options.clock = ntemu::ClockMode::Manual;
  options.stateFolder = state.Path();
  std::string error;
  {
    auto machine = Machine::Boot(options, &error);
    ASSERT_NE(machine, nullptr) << error;
    EXPECT_TRUE(ntemu::Registry().KeyExists(AsioDriverKey()));
    EXPECT_TRUE(machine->Plug(&error)) << error;
  }
  // Taken off the machine while it is down: the next boot leaves it off.
  ntemu::AttachRegistry(Store::OpenFile(state.Path() / Machine::kRegistryFile));
  ASSERT_TRUE(Uninstall());
  ntemu::AttachRegistry(nullptr);

  auto machine = Machine::Boot(options, &error);
  ASSERT_NE(machine, nullptr) << error;
  EXPECT_FALSE(ntemu::Registry().KeyExists(AsioDriverKey()));
  EXPECT_FALSE(machine->Plug(&error));
  EXPECT_NE(error.find("no driver bound"), std::string::npos) << error;
}

TEST(MachineInstall, ABootWithoutTheWaveRtDriverTakesItsPackageOffUntilABootWithIt) {
  testsupport::TempFolder state{"ruvo-install"};
  const std::string service = std::string(ntemu::kServicesRoot) + "\\RuvoKelMWdmRt";
  std::string error;
  for (const bool wavert : {false, true, false}) {
    MachineOptions options;
    options.clock = ntemu::ClockMode::Manual;
    options.stateFolder = state.Path();
    options.wavert = wavert;
    auto machine = Machine::Boot(options, &error);
    ASSERT_NE(machine, nullptr) << error;
    EXPECT_EQ(ntemu::Registry().KeyExists(service), wavert);
    ASSERT_TRUE(machine->Plug(&error)) << error;
    EXPECT_EQ(ntemu::pnp::DriverLoaded(u"RuvoKelMWdmRt"), wavert);
  }
}

}  // namespace
