// A machine booted once per test suite on a manual clock, with two emulated interfaces
// (RK-EMU-0001 and RK-EMU-0002) that each test plugs in as it needs them, the recorder filter
// (recorder/recorder.h) above the USB driver where it asks for it, and per test a program
// attached through the in-process link, as the deliverables that use the layer will be.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control_request.h"
#include "machine.h"
#include "operations/operation_cases.h"
#include "recorder/recorder.h"
#include "support/temp_folder.h"
#include "win32emu/in_process_link.h"
#include "win32emu/program.h"
#include "windows.h"

namespace devicelinktest {

// What sits above the USB driver on a plugged interface, and how it answers.
struct Filter {
  bool recorder = true;
  ULONG versionAnswer = kPassVersion;
  bool answerOffsets = false;
  bool waveControl = false;
};

class DeviceLinkMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;  // the program ends, then every interface is unplugged

  static ruvo::machine::Machine& Machine() { return *machine_; }
  static const std::filesystem::path& StateFolder() { return state_->Path(); }
  // Plugs interface 0 or 1 in with this filter (its settings take effect at plug-in).
  static void PlugWith(size_t index, const Filter& filter = {});
  // What the recorders kept since the last call.
  static std::vector<RECORDER_ENTRY> TakeEntries();
  // The records of the kept IOCTL_RUVO_CONTROL requests on one device (any device: null).
  static std::vector<ControlRequest> ControlRecords(const std::vector<RECORDER_ENTRY>& entries,
                                                    PDEVICE_OBJECT pdo = nullptr);
  // Creates minus cleanups of the USB driver's interface on a device: handles left open.
  static int OpenFiles(const std::vector<RECORDER_ENTRY>& entries, PDEVICE_OBJECT pdo);

 private:
  static std::unique_ptr<testsupport::TempFolder> state_;
  static std::unique_ptr<ruvo::machine::Machine> machine_;
};

// The bytes of a record, for messages: "+0x0C: 01 00 00 00" per differing u32.
std::string RecordDifferences(const ControlRequest& actual, const ControlRequest& expected);

}  // namespace devicelinktest
