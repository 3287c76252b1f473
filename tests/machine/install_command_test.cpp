// ruvokel-install on a state folder: it installs the product for the user named, uninstalls it
// again, and says what it did.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "installer.h"
#include "machine.h"
#include "registry_store.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace {

using RunResult = testsupport::ProgramRun;

// Runs the program named by RUVOKEL_INSTALL with the argument string and returns its exit code and
// output.
RunResult RunInstall(const std::string& arguments) { return testsupport::RunProgram(RUVOKEL_INSTALL, arguments); }

TEST(InstallCommand, InstallsForTheUserNamedAndUninstalls) {
  testsupport::TempFolder state{"ruvo-install"};
  const std::string folder = "--state " + state.Path().string() + " --user someone";
  // Uses the same user name as "--user someone", so PanelKey names the key the command writes for
  // that user.
  const ruvo::machine::InstallOptions someone{"someone"};
  struct Step {
    const char* arguments;
    const char* says;
    bool installed;
  };
  // Both steps share one state folder and run in this order: the uninstall undoes the install
  // before it, so reordering them breaks both expectations.
  for (const Step step : {Step{"", "installed on", true}, Step{"--uninstall", "uninstalled from", false}}) {
    const RunResult run = RunInstall(folder + " " + step.arguments);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(step.says), std::string::npos) << run.output;
    // Reopened from the file after each run, so it shows what that run left behind.
    const auto store = ruvo::registry::Store::OpenFile(state.Path() / ruvo::machine::Machine::kRegistryFile);
    EXPECT_EQ(store->GetValue(ruvo::machine::PanelKey(someone), "InstallationPath").has_value(), step.installed)
        << step.arguments;
    EXPECT_EQ(store->KeyExists(ruvo::machine::AsioDriverKey()), step.installed) << step.arguments;
  }
}

}  // namespace
